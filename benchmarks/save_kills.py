"""Saves killed part way: a forked child saves one model over and over and
is killed with SIGKILL at a random moment, again and again.  Prints how many
files other than the target the folder held after the kills (none is
wanted) and whether the target loaded after every kill."""
import argparse
import os
import random
import signal
import tempfile
import time

import morvane


def save_until_killed(model, target, ready):
    os.write(ready, b"r")
    while True:
        model.save(target)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--kills", type=int, default=400)
    parser.add_argument("--latest", type=float, default=0.05, help="latest kill after the child starts, seconds")
    arguments = parser.parse_args()

    model = morvane.Model(30, 30, size=250)
    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "model.mrv")
        model.save(target)
        size = os.path.getsize(target)
        most_left = 0
        unreadable = 0
        for _ in range(arguments.kills):
            ready, announce = os.pipe()
            child = os.fork()
            if child == 0:
                os.close(ready)
                save_until_killed(model, target, announce)
            os.close(announce)
            os.read(ready, 1)
            os.close(ready)
            time.sleep(random.uniform(0.0, arguments.latest))
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            most_left = max(most_left, len(os.listdir(folder)) - 1)
            try:
                morvane.load(target)
            except (OSError, ValueError):
                unreadable += 1
        left = [name for name in os.listdir(folder) if name != "model.mrv"]
        left_bytes = sum(os.path.getsize(os.path.join(folder, name)) for name in left)
    print(f"{arguments.kills} kills during saves of a {size}-byte model file")
    print(f"files left beside the target at the end: {len(left)} ({left_bytes} bytes)")
    print(f"most files beside the target after any kill: {most_left}")
    print(f"kills after which the target did not load: {unreadable}")


if __name__ == "__main__":
    main()
