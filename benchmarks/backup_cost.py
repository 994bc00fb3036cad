"""What a backup per epoch costs: the time of an epoch with and without
BackupAndRestore, the time of taking the run's state and writing it, and
the backup's size, at several population sizes.

    python benchmarks/backup_cost.py [--pops 100 10000] [--repeats 5] [--optimizer beta]

Regression on 1,000 samples of 8 inputs, one batch per epoch, a model of 12
nodes; medians over the repeats. With Beta the backup holds its search
instead of a population.
"""
import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import morvane
from morvane.callbacks import BackupAndRestore, Callback


class Timer(Callback):
    """Notes when each epoch ends, and how long taking and writing the
    state took when a backup is due."""

    def __init__(self, backup_dir=None):
        super().__init__()
        self.ends = []
        self.backup_seconds = []
        self.size = 0
        self.path = os.path.join(backup_dir, "probe.bin") if backup_dir else None

    def on_epoch_end(self, epoch, logs=None):
        if self.path is not None:
            start = time.perf_counter()
            data = self.model._run_state()
            morvane._core.write_file_atomically(self.path, data)
            self.backup_seconds.append(time.perf_counter() - start)
            self.size = len(data)
        self.ends.append(time.perf_counter())


def epoch_seconds(ends):
    return statistics.median(b - a for a, b in zip(ends, ends[1:]))


def measure(pop_size, epochs, with_backup, optimizer):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1000, 8))
    y = np.tanh(x[:, :1] - x[:, 1:2])
    morvane.set_random_seed(1)
    model = morvane.Model(8, 1, size=12)
    model.compile(loss="mse", optimizer=optimizer)
    with tempfile.TemporaryDirectory() as folder:
        timer = Timer(folder if with_backup else None)
        callbacks = [timer] + ([BackupAndRestore(folder)] if with_backup else [])
        model.evolve(x, y, pop_size=pop_size, epochs=epochs, verbose=0, callbacks=callbacks)
    return epoch_seconds(timer.ends), (statistics.median(timer.backup_seconds) if with_backup else 0.0), timer.size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pops", type=int, nargs="+", default=[100, 10_000])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--optimizer", choices=["alpha", "beta"], default="alpha")
    arguments = parser.parse_args()
    print("| pop | epoch without backup | epoch with BackupAndRestore | taking + writing one state | backup size |")
    print("|---|---|---|---|---|")
    for pop in arguments.pops:
        epochs = max(4, min(40, 400_000 // (pop * 100)))
        plain = [measure(pop, epochs, False, arguments.optimizer)[0] for _ in range(arguments.repeats)]
        backed = [measure(pop, epochs, True, arguments.optimizer) for _ in range(arguments.repeats)]
        # With the timer's own probe write and the callback's, an epoch with
        # a backup writes twice: its share is the probe's time.
        print(f"| {pop:,} | {statistics.median(plain) * 1e3:.2f} ms | "
              f"{statistics.median(b[0] - b[1] for b in backed) * 1e3:.2f} ms | "
              f"{statistics.median(b[1] for b in backed) * 1e3:.2f} ms | {backed[0][2] / 1e6:.2f} MB |")


if __name__ == "__main__":
    main()
