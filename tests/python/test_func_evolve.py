"""Model.func_evolve: the genomes the fitness function receives, how its
scores are read and ranked, the history, the progress lines, refusals, and
a model left unchanged by any failure."""
import re
import weakref

import numpy as np
import pytest

import morvane


def snapshot(model):
    return (model.size, model.inputs, model.outputs, model.recurrent, model.get_nodes(), model.get_connections())


def zeros(genomes):
    return np.zeros(len(genomes))


def mse_against(x, y):
    def fitness(genomes):
        return np.array([np.mean((genome.predict(x) - y) ** 2) for genome in genomes])

    return fitness


@pytest.mark.parametrize(
    "make, pop_size",
    [
        (lambda: morvane.Model(2, 1), 10),
        (lambda: morvane.Model(3, 2, size=7, recurrent=True), 3),
    ],
    ids=["feed-forward", "recurrent"],
)
def test_fitness_function_receives_2n_genomes_of_the_model(make, pop_size):
    model = make()
    received = []

    def fitness(genomes):
        assert type(genomes) is list
        received.append(genomes)
        return np.zeros(len(genomes))

    history = model.func_evolve(fitness, pop_size=pop_size, epochs=2, verbose=0)
    assert history == {"loss": [0.0, 0.0]}
    assert [len(genomes) for genomes in received] == [2 * pop_size] * 2
    for genome in received[0] + received[1]:
        assert type(genome) is morvane.Genome
        assert (genome.inputs, genome.outputs, genome.recurrent) == (model.inputs, model.outputs, model.recurrent)
    # Genomes kept by the user stay usable after the call.
    assert received[0][0].predict(np.zeros(model.inputs)).shape == (model.outputs,)


def genome_view(genome, x):
    return genome.get_nodes(), genome.get_connections(), genome.predict(x).tobytes()


@pytest.mark.parametrize("recurrent", [False, True])
def test_genomes_kept_by_the_user_never_change_and_results_repeat(recurrent):
    """The genomes of one call may be refilled for the next, but only those
    that nothing but the old list holds: genomes kept one by one, a whole
    list kept, and genomes behind a weak reference keep what they had."""
    x = np.linspace(-1.0, 1.0, 12).reshape(4, 3)

    def run(keep):
        morvane.set_random_seed(5)
        model = morvane.Model(3, 1, size=6, recurrent=recurrent)
        kept, seen = [], []

        def fitness(genomes):
            seen.append([genome_view(genome, x) for genome in genomes])
            keep(genomes, kept, len(seen))
            return np.array([np.mean(genome.predict(x) ** 2) for genome in genomes])

        history = model.func_evolve(fitness, pop_size=6, epochs=8, verbose=0)
        return history, seen, kept

    def keep_nothing(genomes, kept, call):
        pass

    def keep_some(genomes, kept, call):
        # A genome behind a weak reference dies with the list that held it,
        # or, if refilled, would live on as one of the genomes of this call.
        for _, _, _, reference in kept:
            if reference is not None:
                assert reference() is None or all(reference() is not g for g in genomes)
        kept.extend((call, i, genomes[i], None) for i in (0, 5, 11))
        kept.append((call, 3, None, weakref.ref(genomes[3])))
        if call == 2:
            kept.append((call, None, genomes, None))

    plain_history, plain_seen, _ = run(keep_nothing)
    history, seen, kept = run(keep_some)
    assert history == plain_history and seen == plain_seen
    for call, i, genome, _ in kept:
        if i is None:
            assert [genome_view(g, x)[:2] for g in genome] == [view[:2] for view in seen[call - 1]]
        elif genome is not None:
            assert genome_view(genome, x)[:2] == seen[call - 1][i][:2]


def test_scores_rank_by_column_zero_only():
    model = morvane.Model(2, 1)

    def fitness(genomes):
        first = np.random.default_rng().permutation(len(genomes)) + 0.5
        return np.column_stack([first, -first, np.random.default_rng().normal(size=len(genomes))])

    # The strictly lowest first score always survives the tournaments.
    assert model.func_evolve(fitness, pop_size=6, epochs=4, verbose=0)["loss"] == [0.5] * 4


@pytest.mark.parametrize("dtype", [np.int64, np.int8, np.uint16, np.float32, bool])
def test_any_numeric_scores_work_like_doubles(dtype):
    model = morvane.Model(2, 1)

    def fitness(genomes):
        return (np.arange(len(genomes))[::-1] % 2).astype(dtype)

    history = model.func_evolve(fitness, pop_size=4, epochs=2, verbose=0)
    assert history["loss"] == [0.0, 0.0]
    assert all(type(value) is float for value in history["loss"])


def test_a_list_of_scores_is_accepted():
    model = morvane.Model(2, 1)
    history = model.func_evolve(lambda genomes: [3] * len(genomes), pop_size=2, epochs=1, verbose=0)
    assert history == {"loss": [3.0]}


def test_validation_loss_follows_loss_and_scores_the_best_network():
    model = morvane.Model(2, 1)
    x = np.random.default_rng().normal(size=(8, 2))
    validated = []

    def validation(genome):
        assert type(genome) is morvane.Genome
        validated.append(genome.predict(x))
        return np.float32(0.125)

    history = model.func_evolve(zeros, pop_size=3, epochs=3, verbose=0, validation_func=validation)
    assert list(history) == ["loss", "val_loss"]
    assert history["val_loss"] == [0.125] * 3
    # The model ends with the last best network, the one last validated.
    np.testing.assert_array_equal(model.predict(x), validated[-1])


def test_monitors_add_the_size_of_the_best_network():
    model = morvane.Model(2, 1, size=4)
    if not hasattr(model, "compile"):
        pytest.skip("compile is not built in")
    model.compile(monitors=["size"])
    history = model.func_evolve(zeros, pop_size=3, epochs=2, verbose=0, validation_func=lambda genome: 1)
    assert list(history) == ["loss", "val_loss", "size"]
    assert all(type(size) is int and size >= 3 for size in history["size"])
    assert history["size"][-1] == model.size


def test_epochs_zero_returns_empty_lists_and_keeps_the_network():
    model = morvane.Model(2, 1, size=5)
    before = snapshot(model)
    calls = []
    history = model.func_evolve(lambda g: calls.append(g), pop_size=5, epochs=0, validation_func=len)
    assert history == {"loss": [], "val_loss": []}
    assert calls == []
    assert snapshot(model) == before


def test_all_nan_epoch_keeps_the_previous_best_and_records_nan():
    model = morvane.Model(2, 1)
    epoch = []

    def fitness(genomes):
        epoch.append(None)
        if len(epoch) == 2:
            return np.full(len(genomes), np.nan)
        return np.arange(len(genomes), dtype=float) + 1.0

    history = model.func_evolve(fitness, pop_size=3, epochs=3, verbose=0)
    assert history["loss"][0] == 1.0
    assert np.isnan(history["loss"][1])
    assert history["loss"][2] == 1.0


def test_func_evolve_optimises_a_curve_fit():
    x = np.linspace(-1.0, 1.0, 21).reshape(-1, 1)
    y = 0.5 + 0.3 * x
    fitness = mse_against(x, y)
    model = morvane.Model(1, 1)
    history = model.func_evolve(fitness, pop_size=30, epochs=40, verbose=0)
    losses = history["loss"]
    # Parents are candidates again, and the strictly best one always
    # survives: the best score can never get worse.
    assert all(later <= earlier for earlier, later in zip(losses, losses[1:]))
    assert losses[-1] < 0.5 * losses[0] or losses[-1] < 1e-3
    # The model holds the best network of the last epoch.
    assert np.mean((model.predict(x) - y) ** 2) == losses[-1]
    assert model.size == len(model.get_nodes())


def test_progress_lines_are_exact(capfd):
    model = morvane.Model(2, 1)
    capfd.readouterr()
    model.func_evolve(lambda g: np.full(len(g), 0.25), pop_size=2, epochs=3, validation_func=lambda g: -0.5)
    model.func_evolve(zeros, pop_size=2, epochs=2, verbose=0)
    output = re.sub(r" - (\d+ms|\d+s|\d+:\d\d(:\d\d)?) - ", " - <time> - ", capfd.readouterr().out)
    assert output == "".join(
        f"\rEpoch {e}/3 - <time> - loss: 0.250000 - val_loss: -0.500000\n" for e in (1, 2, 3)
    )


class Stop(Exception):
    pass


def raise_at_epoch(epoch, error):
    calls = []

    def fitness(genomes):
        calls.append(None)
        if len(calls) == epoch:
            raise error
        return np.arange(len(genomes))[::-1]

    return fitness


def stop_in_validation(genome):
    raise Stop


@pytest.mark.parametrize(
    "train_func, validation_func, error",
    [
        (raise_at_epoch(3, Stop()), None, Stop),
        (raise_at_epoch(3, KeyboardInterrupt()), None, KeyboardInterrupt),
        (zeros, stop_in_validation, Stop),
        (zeros, lambda genome: "not a number", TypeError),
        (lambda genomes: np.zeros(len(genomes) - 1), None, ValueError),
        (lambda genomes: np.zeros(len(genomes) + 1), None, ValueError),
        (lambda genomes: np.zeros((len(genomes), 0)), None, ValueError),
        (lambda genomes: np.zeros((len(genomes), 1, 1)), None, ValueError),
        (lambda genomes: 0.0, None, ValueError),
        (lambda genomes: None, None, ValueError),
        (lambda genomes: ["x"] * len(genomes), None, ValueError),
        (lambda genomes: np.zeros(len(genomes), dtype=complex), None, TypeError),
    ],
    ids=[
        "fitness raises at epoch 3",
        "interrupt at epoch 3",
        "validation raises",
        "validation not a number",
        "one score too few",
        "one score too many",
        "no columns",
        "rank 3",
        "scalar",
        "None",
        "strings",
        "complex",
    ],
)
def test_failures_propagate_and_leave_the_model_unchanged(train_func, validation_func, error):
    model = morvane.Model(2, 1, size=4)
    before = snapshot(model)
    with pytest.raises(error):
        model.func_evolve(train_func, pop_size=4, epochs=5, verbose=0, validation_func=validation_func)
    assert snapshot(model) == before


def test_wrong_row_count_names_the_expected_count():
    with pytest.raises(ValueError, match=r"\(8,\) or \(8, k\).*\(7,\)"):
        morvane.Model(2, 1).func_evolve(lambda g: np.zeros(7), pop_size=4, epochs=1, verbose=0)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"train_func": zeros, "pop_size": 0}, ValueError, "pop_size"),
        ({"train_func": zeros, "pop_size": -3}, ValueError, "pop_size"),
        ({"train_func": zeros, "epochs": -1}, ValueError, "epochs"),
        ({"train_func": 5}, TypeError, "train_func"),
        ({"train_func": zeros, "validation_func": 5}, TypeError, "validation_func"),
        ({"train_func": zeros, "pop_size": "10"}, TypeError, "integer"),
        ({"train_func": zeros, "verbose": 1.5}, TypeError, "integer"),
        ({"train_func": zeros, "batch_size": 3}, TypeError, "batch_size"),
        ({}, TypeError, "train_func"),
    ],
)
def test_bad_arguments_are_refused_before_any_work(arguments, error, message):
    model = morvane.Model(2, 1)
    before = snapshot(model)
    with pytest.raises(error, match=message):
        model.func_evolve(**arguments)
    assert snapshot(model) == before


def test_argument_parser_messages_read_like_those_of_evolve():
    # Both handlers use the parser with an unnamed format, so its messages
    # speak of "this function" alike.
    model = morvane.Model(2, 1)
    model.compile(loss="mse")
    for call in (lambda: model.evolve(np.zeros((2, 2)), np.zeros((2, 1)), colour=1),
                 lambda: model.func_evolve(zeros, colour=1)):
        with pytest.raises(TypeError) as error:
            call()
        assert str(error.value) == "'colour' is an invalid keyword argument for this function"


def test_arguments_may_be_positional():
    model = morvane.Model(2, 1)
    history = model.func_evolve(zeros, 2, 3, 0, lambda genome: 2)
    assert history == {"loss": [0.0] * 3, "val_loss": [2.0] * 3}


def test_func_evolve_carries_its_signature():
    assert (
        morvane.Model.func_evolve.__text_signature__
        == "(self, train_func, pop_size=100, epochs=100, verbose=1, validation_func=None, callbacks=None, seed=None)"
    )
    assert morvane.Model.func_evolve.__doc__ == "Evolves the network on a given fitness function."
