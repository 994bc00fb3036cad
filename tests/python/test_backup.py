"""BackupAndRestore within one process: a run stopped by an exception
carries on from its backup to the uninterrupted result; backups that do
not fit the call are refused without changing anything; the backup's life
(deleted at a normal end, kept otherwise, written every save_freq epochs);
and model.population during on_epoch_end; for both optimizers."""
import os

import numpy as np
import pytest

import morvane
from morvane.callbacks import BackupAndRestore, Callback, CSVLogger, LambdaCallback
from morvane.optimizers import Beta

EPOCHS = 6


class Stop(Exception):
    pass


def stop_at(epoch):
    def check(current, logs):
        if current == epoch:
            raise Stop()
    return LambdaCallback(on_epoch_end=check)


def dataset(recurrent):
    rng = np.random.default_rng(2)
    if recurrent:
        x = rng.normal(size=(6, 5, 2))
        return x, np.cumsum(x[:, :, :1], axis=1) * 0.3
    x = rng.normal(size=(40, 2))
    return x, x[:, :1] * 0.5 - x[:, 1:] * 0.25


def fitness(genomes):
    probe = np.linspace(-1.0, 1.0, 8).reshape(4, 2)
    return [float(np.sum(genome.predict(probe) ** 2)) for genome in genomes]


def new_model(recurrent=False, loss="mse", optimizer="alpha"):
    morvane.set_random_seed(21)
    model = morvane.Model(2, 1, size=5, recurrent=recurrent)
    model.compile(loss=loss, metrics=["mae"], monitors=["size"], optimizer=optimizer)
    return model


def train(model, kind, callbacks, pop_size=12, epochs=EPOCHS):
    if kind == "func_evolve":
        return model.func_evolve(fitness, pop_size=pop_size, epochs=epochs, verbose=0,
                                 validation_func=lambda genome: fitness([genome])[0], callbacks=callbacks)
    x, y = dataset(kind == "recurrent")
    batch_size = {"one_batch": -1, "batches": 15, "recurrent": 2}[kind]
    return model.evolve(x, y, pop_size=pop_size, batch_size=batch_size, epochs=epochs, verbose=0,
                        validation_data=(x[:3], y[:3]), callbacks=callbacks)


def final_state(model, kind, callbacks):
    seen = {}

    def keep(epoch, logs):
        seen["population"] = [genome.get_connections() for genome in model.population]

    history = train(model, kind, callbacks + [LambdaCallback(on_epoch_end=keep)])
    return history, model.get_nodes(), model.get_connections(), seen["population"]


@pytest.mark.parametrize("optimizer", ["alpha", "beta", Beta(biases=False)], ids=["alpha", "beta", "beta_held_biases"])
@pytest.mark.parametrize("kind", ["one_batch", "batches", "recurrent", "func_evolve"])
def test_a_stopped_run_carries_on_to_the_uninterrupted_result(tmp_path, kind, optimizer):
    def model():
        return new_model(recurrent=kind == "recurrent", optimizer=optimizer)
    expected = final_state(model(), kind, [])
    for stop in (1, 3):
        with pytest.raises(Stop):
            train(model(), kind, [BackupAndRestore(tmp_path), stop_at(stop)])
        assert (tmp_path / BackupAndRestore.FILE_NAME).exists()
    assert final_state(model(), kind, [BackupAndRestore(tmp_path)]) == expected
    assert not tmp_path.exists()


@pytest.mark.parametrize("optimizer", ["alpha", "beta"])
def test_a_resumed_run_starts_with_the_epoch_after_the_backup(tmp_path, optimizer):
    with pytest.raises(Stop):
        train(new_model(optimizer=optimizer), "batches", [BackupAndRestore(tmp_path), stop_at(2)])
    begun = []
    history = train(new_model(optimizer=optimizer), "batches", [BackupAndRestore(tmp_path),
                                             LambdaCallback(on_epoch_begin=lambda epoch, logs: begun.append(epoch))])
    assert begun == [3, 4, 5]
    assert all(len(values) == EPOCHS for values in history.values())


@pytest.mark.parametrize("recurrent, step", [(False, 1.0), (True, 0.5)])
def test_a_backup_with_the_step_the_automatic_one_chooses_carries_on(tmp_path, recurrent, step):
    # Backups written before the step was chosen by the network's kind hold
    # the step outright; the same step chosen automatically resumes them.
    kind = "recurrent" if recurrent else "batches"
    expected = final_state(new_model(recurrent, optimizer=Beta(step_size=step)), kind, [])
    with pytest.raises(Stop):
        train(new_model(recurrent, optimizer=Beta(step_size=step)), kind, [BackupAndRestore(tmp_path), stop_at(2)])
    assert final_state(new_model(recurrent, optimizer=Beta()), kind, [BackupAndRestore(tmp_path)]) == expected


def test_a_finished_backup_returns_the_whole_history_without_training(tmp_path):
    first = train(new_model(), "batches", [BackupAndRestore(tmp_path, delete_checkpoint=False)])
    assert (tmp_path / BackupAndRestore.FILE_NAME).exists()
    ended = []
    again = train(new_model(), "batches", [BackupAndRestore(tmp_path, delete_checkpoint=False),
                                           LambdaCallback(on_epoch_begin=lambda epoch, logs: ended.append(epoch),
                                                          on_train_end=lambda logs: ended.append(logs))])
    assert again == first
    assert ended == [{key: values[-1] for key, values in first.items()}]


def damage(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x10
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("change, reason", [
    (dict(pop_size=10), "pop_size 12, and this call has pop_size 10"),
    (dict(loss="mae"), "loss and metrics mse,mae, and this call has loss and metrics mae,mae"),
    (dict(kind="func_evolve"), "call evolve, and this call has call func_evolve"),
    (dict(kind="one_batch"), "batch_size 15, and this call has batch_size 40"),
    (dict(damage=damage), "damaged (its checksum does not match)"),
    (dict(damage=lambda path: path.write_bytes(path.read_bytes()[:-9])), "damaged"),
    (dict(damage=lambda path: path.write_bytes(b"notes")), "not a morvane backup"),
    (dict(optimizer="beta"), "optimizer morvane.optimizers.Alpha, and this call has optimizer "
                             "morvane.optimizers.Beta"),
    (dict(saved_with=Beta(), optimizer="alpha"), "optimizer morvane.optimizers.Beta, and this call has optimizer "
                                                 "morvane.optimizers.Alpha"),
    (dict(saved_with=Beta(step_size=0.5), optimizer=Beta(population=8)),
     "optimizer Beta(step_size=0.5, population=None, structure=True), and this call has "
     "Beta(step_size=None, population=8, structure=True)"),
    (dict(saved_with=Beta(step_size=0.5), optimizer=Beta()),
     "optimizer Beta(step_size=0.5, population=None, structure=True), and this call has "
     "Beta(step_size=None, population=None, structure=True)"),
    (dict(saved_with=Beta(), optimizer=Beta(structure=False)), "structure=True), and this call has "
                                                               "Beta(step_size=None, population=None, structure=False)"),
    (dict(saved_with=Beta(weight_decay=0.1), optimizer=Beta()),
     "structure=True, weight_decay=0.1), and this call has Beta(step_size=None, population=None, structure=True)"),
    (dict(saved_with=Beta(biases=False), optimizer=Beta()),
     "structure=True, biases=False), and this call has Beta(step_size=None, population=None, structure=True)"),
    (dict(saved_with=Beta(), optimizer=Beta(), damage=damage), "damaged (its checksum does not match)"),
])
def test_a_backup_that_does_not_fit_is_refused_and_nothing_changes(tmp_path, change, reason):
    backup = tmp_path / "backup"
    with pytest.raises(Stop):
        train(new_model(optimizer=change.get("saved_with", "alpha")), "batches", [BackupAndRestore(backup), stop_at(1)])
    if "damage" in change:
        change["damage"](backup / BackupAndRestore.FILE_NAME)
    saved = (backup / BackupAndRestore.FILE_NAME).read_bytes()
    log = tmp_path / "log.csv"
    log.write_text("kept\n")
    model = new_model(loss=change.get("loss", "mse"), optimizer=change.get("optimizer", "alpha"))
    before = model.get_connections()
    with pytest.raises(ValueError, match="Delete the folder") as refused:
        train(model, change.get("kind", "batches"), [CSVLogger(log), BackupAndRestore(backup)],
              pop_size=change.get("pop_size", 12))
    assert reason in str(refused.value)
    assert str(backup) in str(refused.value)
    assert (backup / BackupAndRestore.FILE_NAME).read_bytes() == saved
    assert log.read_text() == "kept\n"
    assert model.get_connections() == before


def test_a_backup_for_another_model_shape_is_refused(tmp_path):
    with pytest.raises(Stop):
        train(new_model(), "batches", [BackupAndRestore(tmp_path), stop_at(0)])
    model = morvane.Model(2, 1, size=5, recurrent=True)
    model.compile(loss="mse", metrics=["mae"], monitors=["size"])
    x = np.zeros((4, 5, 2))
    with pytest.raises(ValueError, match="recurrent False, and this call has recurrent True"):
        model.evolve(x, x[:, :, :1], pop_size=12, batch_size=15, epochs=2, verbose=0, callbacks=[BackupAndRestore(tmp_path)])


@pytest.mark.parametrize("ending", [Stop, KeyboardInterrupt])
def test_a_run_ended_by_an_exception_keeps_its_backup(tmp_path, ending):
    def interrupt(epoch, logs):
        if epoch == 2:
            raise ending()
    with pytest.raises(ending):
        train(new_model(), "batches", [BackupAndRestore(tmp_path), LambdaCallback(on_epoch_end=interrupt)])
    assert (tmp_path / BackupAndRestore.FILE_NAME).exists()


@pytest.mark.parametrize("delete, kept", [(True, False), (False, True)])
def test_a_normal_end_deletes_the_backup_unless_asked_to_keep_it(tmp_path, delete, kept):
    folder = tmp_path / "backup"
    train(new_model(), "one_batch", [BackupAndRestore(folder, delete_checkpoint=delete)], epochs=2)
    assert (folder / BackupAndRestore.FILE_NAME).exists() == kept


def test_a_folder_with_other_files_stays(tmp_path):
    (tmp_path / "notes.txt").write_text("mine")
    train(new_model(), "one_batch", [BackupAndRestore(tmp_path)], epochs=2)
    assert os.listdir(tmp_path) == ["notes.txt"]


def test_save_freq_counts_epochs(tmp_path):
    sizes = []

    def note(epoch, logs):
        path = tmp_path / BackupAndRestore.FILE_NAME
        sizes.append(path.stat().st_mtime_ns if path.exists() else None)

    train(new_model(), "batches", [BackupAndRestore(tmp_path, save_freq=2, delete_checkpoint=False),
                                   LambdaCallback(on_epoch_end=note)], epochs=5)
    # Written at the end of epochs 1 and 3 (counted from 0), before the
    # hook that follows it.
    assert sizes[0] is None and sizes[1] is not None and sizes[2] == sizes[1] and sizes[3] != sizes[2]
    assert sizes[4] == sizes[3]


@pytest.mark.parametrize("arguments", [dict(backup_dir=""), dict(backup_dir="b", save_freq=0),
                                       dict(backup_dir="b", save_freq="batch"), dict(backup_dir="b", save_freq=True)])
def test_bad_arguments_are_refused(arguments):
    with pytest.raises(ValueError):
        BackupAndRestore(**arguments)


class PopulationReader(Callback):
    def __init__(self):
        super().__init__()
        self.populations = []

    def on_epoch_end(self, epoch, logs=None):
        self.populations.append(self.model.population)


@pytest.mark.parametrize("kind", ["batches", "func_evolve"])
def test_population_is_readable_during_on_epoch_end_only(kind):
    model = new_model()
    reader = PopulationReader()
    train(model, kind, [reader], pop_size=7, epochs=2)
    assert [len(population) for population in reader.populations] == [7, 7]
    assert all(isinstance(genome, morvane.Genome) for genome in reader.populations[0])
    # The best network of the last epoch is one of its members.
    assert model.get_connections() in [genome.get_connections() for genome in reader.populations[-1]]
    with pytest.raises(AttributeError, match="only while a callback's on_epoch_end runs"):
        model.population
    with pytest.raises(RuntimeError, match="only while a callback's on_epoch_end runs"):
        model._run_state()


def test_changing_the_population_copies_leaves_the_run_alone():
    expected = train(new_model(), "batches", [])
    blank = morvane.Genome(2, 1).__reduce__()[2]

    def scramble(epoch, logs):
        for genome in model.population:
            genome.__setstate__(blank)

    model = new_model()
    assert train(model, "batches", [LambdaCallback(on_epoch_end=scramble)]) == expected


def layout(genome):
    return [node for node, _ in genome.get_nodes()], [(a, b) for a, b, _ in genome.get_connections()]


def test_beta_population_is_the_last_generation_its_function_scored():
    handed = []

    def scored(genomes):
        handed.append([genome.get_connections() for genome in genomes])
        return fitness(genomes)

    model = new_model(optimizer="beta")
    reader = PopulationReader()
    model.func_evolve(scored, pop_size=12, epochs=3, verbose=0, callbacks=[reader])
    assert [genome.get_connections() for genome in reader.populations[-1]] == handed[-1]
    assert len(reader.populations) == 3 and all(reader.populations)


def test_beta_population_is_one_layout_no_better_than_the_best():
    model = new_model(optimizer="beta")
    x, y = dataset(False)
    seen = []

    def keep(epoch, logs):
        population = model.population
        losses = [float(np.mean((genome.predict(x) - y) ** 2)) for genome in population]
        seen.append((logs["loss"], losses, {str(layout(genome)) for genome in population}))

    model.evolve(x, y, pop_size=12, epochs=4, verbose=0, callbacks=[LambdaCallback(on_epoch_end=keep)])
    for best, losses, layouts in seen:
        assert len(layouts) == 1
        assert best <= min(losses) * (1 + 1e-12)
