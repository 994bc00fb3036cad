"""A seeded run killed with SIGKILL at random moments, during an epoch or
during the backup's own write, and resumed as often as it takes, ends with
the same network, history and population as the run never interrupted."""
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

import pytest

CHILD = pathlib.Path(__file__).with_name("resume_child.py")
RANDOM_KILLS = 3


def start(scenario, optimizer, threads, out_dir, backup_dir=None, kill_in_write=None):
    environment = dict(os.environ)
    environment.pop("MORVANE_TEST_KILL_IN_WRITE", None)
    if kill_in_write is not None:
        environment["MORVANE_TEST_KILL_IN_WRITE"] = str(kill_in_write)
    arguments = [sys.executable, str(CHILD), scenario, optimizer, str(threads), str(out_dir)]
    if backup_dir is not None:
        arguments.append(str(backup_dir))
    child = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    assert child.stdout.readline() == b"training\n", child.stderr.read().decode()
    return child


def finish(child):
    _, errors = child.communicate(timeout=120)
    return child.returncode, errors.decode()


def results(out_dir):
    return [(out_dir / name).read_bytes() for name in ("model.mrv", "history.json", "population.json")]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("scenario", ["one_batch", "batches", "recurrent", "func_evolve"])
@pytest.mark.parametrize("optimizer", ["alpha", "beta"])
def test_killed_run_resumes_to_the_uninterrupted_result(tmp_path, optimizer, scenario, threads):
    reference_dir = tmp_path / "reference"
    reference_dir.mkdir()
    child = start(scenario, optimizer, threads, reference_dir)
    began = time.monotonic()
    assert finish(child)[0] == 0
    training_time = time.monotonic() - began

    out_dir = tmp_path / "resumed"
    out_dir.mkdir()
    backup_dir = tmp_path / "backup"
    draw = random.Random()
    random_kills = 0
    killed_in_write = False
    # Random kills until a backup has been written, at least RANDOM_KILLS of
    # them; then one inside a backup's write; then restarts as often as it
    # takes.
    for _ in range(40):
        has_backup = (backup_dir / "run.mrvbackup").exists()
        child = start(scenario, optimizer, threads, out_dir, backup_dir,
                      kill_in_write=0.003 if has_backup and random_kills >= RANDOM_KILLS and not killed_in_write
                      else None)
        if random_kills < RANDOM_KILLS or not has_backup:
            random_kills += 1
            time.sleep(draw.uniform(0.0, 0.8 * training_time))
            child.send_signal(signal.SIGKILL)
        elif not killed_in_write:
            killed_in_write = True
        returncode, errors = finish(child)
        if returncode == 0 and killed_in_write:
            break
        assert returncode in (0, -signal.SIGKILL), errors
    assert returncode == 0
    assert results(out_dir) == results(reference_dir)
    assert not backup_dir.exists()
