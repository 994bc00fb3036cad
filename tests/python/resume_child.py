"""One seeded training run, killed and resumed by test_resume_kill.py.

    python resume_child.py SCENARIO OPTIMIZER THREADS OUT_DIR [BACKUP_DIR]

With BACKUP_DIR the run backs up every epoch there (and carries on from a
backup it finds); without, it runs uninterrupted. At a normal end it writes
the model's '.mrv' bytes, the history and the final population to OUT_DIR.
With MORVANE_TEST_KILL_IN_WRITE set (seconds), a timer started as each
backup write begins sends the process SIGKILL after a random delay below
that value, so that some kills land inside the write itself.
"""
import json
import os
import random
import signal
import sys
import threading

import numpy as np

import morvane
from morvane import callbacks

# Beta needs more epochs to change its layout and restart its strategy.
EPOCHS = {"alpha": 12, "beta": 40}


def data(recurrent):
    rng = np.random.default_rng(3)
    if recurrent:
        x = rng.normal(size=(6, 8, 2))
        y = np.cumsum(x[:, :, :1], axis=1) * 0.3
    else:
        x = rng.normal(size=(120, 3))
        y = np.tanh(x @ np.array([[0.5], [-1.0], [0.25]]))
    return x, y


def fitness(genomes):
    probe = np.linspace(-1.0, 1.0, 12).reshape(4, 3)
    return [float(np.sum((genome.predict(probe) - 0.5) ** 2)) for genome in genomes]


def train(scenario, model, cbs, epochs):
    if scenario == "func_evolve":
        return model.func_evolve(fitness, pop_size=30, epochs=epochs, verbose=0,
                                 validation_func=lambda genome: fitness([genome])[0], callbacks=cbs)
    recurrent = scenario == "recurrent"
    x, y = data(recurrent)
    batch_size = -1 if scenario == "one_batch" else (2 if recurrent else 25)
    return model.evolve(x[1:], y[1:], pop_size=30, batch_size=batch_size, epochs=epochs, verbose=0,
                        validation_data=(x[:2], y[:2]), callbacks=cbs)


def kill_during_writes(limit):
    write = callbacks._core.write_file_atomically

    def write_then_die(path, data):
        threading.Timer(random.uniform(0.0, limit), os.kill, (os.getpid(), signal.SIGKILL)).start()
        write(path, data)

    callbacks._core.write_file_atomically = write_then_die


def write_whole(path, text):
    with open(path + ".part", "w") as file:
        file.write(text)
    os.replace(path + ".part", path)


def main():
    scenario, optimizer, threads, out_dir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    backup_dir = sys.argv[5] if len(sys.argv) > 5 else None
    if os.environ.get("MORVANE_TEST_KILL_IN_WRITE"):
        kill_during_writes(float(os.environ["MORVANE_TEST_KILL_IN_WRITE"]))
    morvane.set_num_threads(threads)
    morvane.set_random_seed(11)
    model = morvane.Model(3 if scenario != "recurrent" else 2, 1, size=6, recurrent=scenario == "recurrent")
    model.compile(loss="mse", metrics=["mae"], monitors=["size"], optimizer=optimizer)

    # Written before the last epoch's backup: a run resumed from that
    # backup has no epoch left to show its population.
    def keep_population(epoch, logs):
        if epoch == EPOCHS[optimizer] - 1:
            population = [[genome.get_nodes(), genome.get_connections()] for genome in model.population]
            write_whole(os.path.join(out_dir, "population.json"), json.dumps(population))

    cbs = [callbacks.LambdaCallback(on_epoch_end=keep_population)]
    if backup_dir is not None:
        cbs.append(callbacks.BackupAndRestore(backup_dir))
    # The parent times its kills from here.
    print("training", flush=True)
    history = train(scenario, model, cbs, EPOCHS[optimizer])
    model.save(os.path.join(out_dir, "model.mrv"))
    write_whole(os.path.join(out_dir, "history.json"), json.dumps(history))


if __name__ == "__main__":
    main()
