"""Resident memory across 100,000 calls of predict, get_nodes and
get_connections: the figures stay flat when no reference leaks."""
import resource
import time

import numpy as np

import morvane


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main(rounds=100_000):
    model = morvane.Model(3, 2, size=8)
    x = np.ones((4, 3))
    start = time.perf_counter()
    for i in range(rounds + 1):
        if i % 20_000 == 0:
            print(f"after {i:>7} rounds: {resident_kib()} KiB resident")
        model.predict(x)
        model.get_nodes()
        model.get_connections()
    print(f"{rounds / (time.perf_counter() - start):.0f} rounds per second")


if __name__ == "__main__":
    main()
