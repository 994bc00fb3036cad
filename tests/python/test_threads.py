"""Threads, seeds and interrupts: set_num_threads, set_random_seed,
reproducible runs at any thread count, independent streams across processes
and forked children, the interpreter lock released during evolve, prompt
interrupts, and a model used by two threads at once."""
import multiprocessing
import os
import pickle
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import morvane


@pytest.fixture
def regression():
    rng = np.random.RandomState(3)
    x = rng.uniform(-1.0, 1.0, size=(120, 3))
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2]).reshape(-1, 1)
    return x, y


def node_fingerprint(model):
    return repr(model.get_nodes()) + repr(model.get_connections())


# ---------------------------------------------------------------------------
# set_num_threads / get_num_threads


def test_thread_count_defaults_to_usable_cores_and_can_be_set(threads_restored):
    assert morvane.get_num_threads() == len(os.sched_getaffinity(0))
    morvane.set_num_threads(3)
    assert morvane.get_num_threads() == 3
    morvane.set_num_threads(1)
    assert morvane.get_num_threads() == 1


@pytest.mark.parametrize(
    "value, error",
    [(0, ValueError), (-2, ValueError), ("2", TypeError), (2.0, TypeError), (2**70, OverflowError)],
)
def test_set_num_threads_refuses_bad_counts(threads_restored, value, error):
    before = morvane.get_num_threads()
    with pytest.raises(error):
        morvane.set_num_threads(value)
    assert morvane.get_num_threads() == before


def test_set_num_threads_caps_counts_beyond_four_per_core_with_a_warning(threads_restored):
    limit = 4 * len(os.sched_getaffinity(0))
    with pytest.warns(RuntimeWarning, match=f"5000 threads asked for.*using {limit} "):
        morvane.set_num_threads(5000)
    assert morvane.get_num_threads() == limit
    morvane.set_num_threads(limit)
    assert morvane.get_num_threads() == limit
    morvane.set_num_threads(1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            morvane.set_num_threads(limit + 1)
    assert morvane.get_num_threads() == 1


# ---------------------------------------------------------------------------
# set_random_seed


@pytest.mark.parametrize(
    "seed, error", [(-1, ValueError), (-(2**80), ValueError), (1.5, TypeError), ("3", TypeError), (True, TypeError),
                    (None, TypeError)]
)
def test_set_random_seed_refuses_what_is_not_a_non_negative_int(seed, error):
    with pytest.raises(error, match="seed"):
        morvane.set_random_seed(seed)


@pytest.mark.parametrize("seed", [0, 1, 2**32, 2**64 + 5, 2**300])
def test_any_non_negative_int_seeds_a_repeatable_model(seed):
    morvane.set_random_seed(seed)
    first = node_fingerprint(morvane.Model(3, 2, size=9))
    morvane.set_random_seed(seed)
    assert node_fingerprint(morvane.Model(3, 2, size=9)) == first


def test_seeds_that_share_their_low_bits_differ():
    fingerprints = set()
    for seed in (5, 5 + 2**32, 5 + 2**64):
        morvane.set_random_seed(seed)
        fingerprints.add(node_fingerprint(morvane.Model(3, 2, size=9)))
    assert len(fingerprints) == 3


# Elapsed times are the only part of a progress line allowed to differ.
TIME = re.compile(r"\d+(\.\d+)?(ms|s|us)\b|\d+:\d\d(:\d\d)?")


def seeded_evolve(seed, threads, data, capfd, recurrent=False, batch_size=-1):
    morvane.set_num_threads(threads)
    morvane.set_random_seed(seed)
    model = morvane.Model(3, 1, size=6, recurrent=recurrent)
    model.compile(loss="mse", metrics=["mae"], monitors=["size"])
    x, y = data
    capfd.readouterr()
    history = model.evolve(x, y, pop_size=40, epochs=6, batch_size=batch_size, verbose=1,
                           validation_data=(x[:20], y[:20]))
    return history, node_fingerprint(model), as_shown(capfd.readouterr().out)


def as_shown(printed):
    """The lines a terminal ends up showing, times masked. A progress line
    redrawn in place may be sent or dropped depending on how quickly the
    next one follows, so only the text left standing is comparable."""
    return [TIME.sub("T", line.rsplit("\r", 1)[-1]) for line in printed.split("\n")]


@pytest.mark.parametrize("batch_size", [-1, 50])
def test_equal_seeds_give_equal_runs_at_one_and_two_threads(threads_restored, regression, capfd, batch_size):
    one = seeded_evolve(11, 1, regression, capfd, batch_size=batch_size)
    two = seeded_evolve(11, 2, regression, capfd, batch_size=batch_size)
    assert one == two
    assert any("loss" in line for line in one[2])
    other = seeded_evolve(12, 2, regression, capfd, batch_size=batch_size)
    assert other[1] != one[1]
    assert other[0]["loss"] != one[0]["loss"]


def test_equal_seeds_give_equal_func_evolve_runs_at_one_and_two_threads(threads_restored, regression):
    x, y = regression

    def fitness(genomes):
        return np.array([np.mean((g.predict(x) - y) ** 2) for g in genomes])

    results = []
    for threads in (1, 2):
        morvane.set_num_threads(threads)
        morvane.set_random_seed(99)
        model = morvane.Model(3, 1, size=5)
        history = model.func_evolve(fitness, pop_size=20, epochs=4, verbose=0)
        results.append((history, node_fingerprint(model)))
    assert results[0] == results[1]


# ---------------------------------------------------------------------------
# A call's own seed: Model(..., seed=), evolve(..., seed=), func_evolve(..., seed=)


def evolved_with(seed_call, data, threads, func=False):
    """A fixed starting model evolved once; seed_call(model, run) makes the
    call, so that a seeded call and set_random_seed can be compared."""
    morvane.set_num_threads(threads)
    model = pickle.loads(STARTING_MODEL)
    x, y = data
    if func:
        def run(**seed):
            return model.func_evolve(lambda genomes: [float(np.mean((g.predict(x) - y) ** 2)) for g in genomes],
                                     pop_size=12, epochs=3, verbose=0, **seed)
    else:
        model.compile(loss="mse", metrics=["mae"])

        def run(**seed):
            return model.evolve(x, y, pop_size=16, epochs=4, batch_size=50, validation_data=(x, y), verbose=0,
                                **seed)
    history = seed_call(run)
    return history, node_fingerprint(model)


STARTING_MODEL = pickle.dumps(morvane.Model(3, 1, size=6, seed=1))


def set_then_run(seed):
    def call(run):
        morvane.set_random_seed(seed)
        return run()
    return call


@pytest.mark.parametrize("func", [False, True])
def test_a_call_seed_runs_as_set_random_seed_does_at_any_thread_count(threads_restored, regression, func):
    seeded = [evolved_with(lambda run: run(seed=21), regression, threads, func) for threads in (1, 2)]
    assert seeded[0] == seeded[1] == evolved_with(set_then_run(21), regression, 2, func)
    assert evolved_with(lambda run: run(seed=22), regression, 1, func) != seeded[0]
    assert morvane.Model(3, 2, size=9, seed=np.uint64(7)).get_connections() == (
        morvane.set_random_seed(7) or morvane.Model(3, 2, size=9).get_connections())


def test_a_call_seed_leaves_the_process_streams_alone(regression):
    def models_after(interlude):
        morvane.set_random_seed(5)
        first = node_fingerprint(morvane.Model(3, 1, size=6))
        interlude()
        return first, node_fingerprint(morvane.Model(3, 1, size=6))

    def seeded_calls():
        model = morvane.Model(3, 1, size=6, seed=8)
        model.compile(loss="mse")
        model.evolve(*regression, pop_size=8, epochs=2, verbose=0, seed=9)
        model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=8, epochs=2, verbose=0, seed=10)

    assert models_after(seeded_calls) == models_after(lambda: None)


@pytest.mark.parametrize("seed, error", [(-1, ValueError), (1.5, TypeError), ("3", TypeError), (True, TypeError)])
def test_a_call_seed_must_be_none_or_a_non_negative_int(regression, seed, error):
    model = morvane.Model(3, 1)
    model.compile(loss="mse")
    calls = [lambda: morvane.Model(3, 1, seed=seed),
             lambda: model.evolve(*regression, pop_size=4, epochs=1, verbose=0, seed=seed),
             lambda: model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=4, epochs=1, verbose=0,
                                       seed=seed)]
    before = node_fingerprint(model)
    for call in calls:
        with pytest.raises(error, match="seed"):
            call()
    assert node_fingerprint(model) == before


# ---------------------------------------------------------------------------
# Independent streams without a seed

NEW_MODEL_ACTIVATIONS = (
    "import morvane; print([n[1]['activation'] for n in morvane.Model(2, 1, size=24).get_nodes()])"
)


def test_processes_started_together_draw_different_models():
    processes = [
        subprocess.Popen([sys.executable, "-c", NEW_MODEL_ACTIVATIONS], stdout=subprocess.PIPE, text=True)
        for _ in range(3)
    ]
    printed = [p.communicate(timeout=60)[0] for p in processes]
    assert all(p.returncode == 0 for p in processes)
    assert len(set(printed)) == 3


def _child_model(queue):
    queue.put(node_fingerprint(morvane.Model(2, 1, size=24)))


def forked_children_models(count):
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    children = [context.Process(target=_child_model, args=(queue,)) for _ in range(count)]
    for child in children:
        child.start()
    results = [queue.get(timeout=60) for _ in children]
    for child in children:
        child.join(timeout=60)
        assert child.exitcode == 0
    return results


def test_forked_children_never_repeat_each_other_or_the_parent():
    morvane.Model(2, 1)  # the parent's streams exist before the fork
    children = forked_children_models(4)
    parent = node_fingerprint(morvane.Model(2, 1, size=24))
    assert len(set(children + [parent])) == 5


def _pool_activations(_):
    return [n[1]["activation"] for n in morvane.Model(2, 1, size=24).get_nodes()]


def test_a_forked_pool_draws_four_different_models():
    with multiprocessing.get_context("fork").Pool(4) as pool:
        drawn = pool.map(_pool_activations, range(4), chunksize=1)
    assert len({repr(d) for d in drawn}) == 4


def test_children_forked_after_a_seed_differ_and_repeat_with_the_seed():
    # A seeded parent's children each get their own stream, derived from the
    # parent's: the same seed and forks give the same children again.
    morvane.set_random_seed(2024)
    first = forked_children_models(2)
    parent = node_fingerprint(morvane.Model(2, 1, size=24))
    morvane.set_random_seed(2024)
    second = forked_children_models(2)
    assert first[0] != first[1]
    assert parent not in first
    assert sorted(first) == sorted(second)


def _evolve_in_child(queue):
    model = morvane.Model(3, 1, size=5)
    model.compile(loss="mse")
    x = np.linspace(-1, 1, 60).reshape(20, 3)
    history = model.evolve(x, x[:, :1], pop_size=30, epochs=3, verbose=0)
    queue.put((history["loss"], node_fingerprint(model)))


def test_a_process_that_evolved_can_fork_and_the_child_evolves_again(threads_restored):
    morvane.set_num_threads(2)
    model = morvane.Model(3, 1, size=5)
    model.compile(loss="mse")
    x = np.linspace(-1, 1, 60).reshape(20, 3)
    model.evolve(x, x[:, :1], pop_size=30, epochs=3, verbose=0)  # the pool's threads now exist
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    children = [context.Process(target=_evolve_in_child, args=(queue,)) for _ in range(2)]
    for child in children:
        child.start()
    results = [queue.get(timeout=120) for _ in children]
    for child in children:
        child.join(timeout=60)
        assert child.exitcode == 0
    assert results[0][1] != results[1][1]


# ---------------------------------------------------------------------------
# The interpreter lock and interrupts


def test_other_python_threads_run_during_evolve(threads_restored):
    morvane.set_num_threads(1)
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    model = morvane.Model(3, 1, size=8)
    model.compile(loss="mse")
    rng = np.random.RandomState(0)
    x = rng.rand(2000, 3)
    y = x[:, :1]
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        time.sleep(0.2)
        rate = count[0] / 0.2
        start = count[0]
        began = time.perf_counter()
        model.evolve(x, y, pop_size=100, epochs=8, verbose=0)
        elapsed = time.perf_counter() - began
        during = count[0] - start
    finally:
        stop.set()
        thread.join()
    # Holding the lock for the whole call left the counter about 4 % of the
    # time; released, it gets about what it gets alone.
    assert during > 0.25 * rate * elapsed


def interrupt_after(seconds):
    def raise_interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, raise_interrupt)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    return previous


@pytest.mark.parametrize("pop_size, rows", [(40, 200), (60000, 4)])
def test_an_interrupt_stops_a_huge_run_promptly_and_leaves_the_model(pop_size, rows):
    # 10**9 epochs must not reserve a history up front; the second case is
    # interrupted while the initial population is still being built.
    model = morvane.Model(3, 1, size=30)
    model.compile(loss="mse")
    x = np.random.RandomState(1).rand(rows, 3)
    before = node_fingerprint(model)
    previous = interrupt_after(0.3)
    began = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            model.evolve(x, x[:, :1], pop_size=pop_size, epochs=10**9, verbose=0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert time.perf_counter() - began < 20
    assert node_fingerprint(model) == before
    assert model.size == 30


def test_an_interrupt_stops_func_evolve_while_it_builds_the_population():
    model = morvane.Model(3, 1, size=30)
    before = node_fingerprint(model)
    previous = interrupt_after(0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=10**6, epochs=1, verbose=0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert node_fingerprint(model) == before


@pytest.mark.parametrize("recurrent, size", [(True, 12), (False, 60)])
def test_an_interrupt_stops_a_long_predict_and_leaves_the_state(recurrent, size):
    # One long series runs on the calling thread, many rows on the pool: both
    # without the interpreter lock, and both must answer Ctrl-C mid-pass
    # (each pass takes about a second here).
    morvane.set_random_seed(5)
    model = morvane.Model(2, 1, size=size, recurrent=recurrent)
    x = np.random.RandomState(2).uniform(-1, 1, (4_000_000, 2))
    model.predict(x[:10])
    before = pickle.dumps(model)
    previous = interrupt_after(0.05)
    try:
        with pytest.raises(KeyboardInterrupt):
            model.predict(x)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert pickle.dumps(model) == before


def long_evaluation(recurrent, size):
    """A model and data whose evaluation takes about a second here."""
    morvane.set_random_seed(5)
    model = morvane.Model(2, 1, size=size, recurrent=recurrent)
    model.compile(loss="mse", metrics=["mae"])
    x = np.random.RandomState(2).uniform(-1, 1, (4_000_000, 2))
    y = x[:, :1] * 0.5
    if recurrent:
        x, y = x.reshape(1, -1, 2), y.reshape(1, -1, 1)
    model.predict(x[..., :10, :] if recurrent else x[:10])
    return model, x, y


@pytest.mark.parametrize("recurrent, size", [(True, 12), (False, 60)])
def test_an_interrupt_stops_a_long_evaluate_and_leaves_the_state(recurrent, size):
    model, x, y = long_evaluation(recurrent, size)
    before = pickle.dumps(model)
    previous = interrupt_after(0.05)
    try:
        with pytest.raises(KeyboardInterrupt):
            model.evaluate(x, y)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert pickle.dumps(model) == before


def test_other_python_threads_run_during_a_long_evaluate():
    model, x, y = long_evaluation(False, 60)
    # About a second of evaluation is enough to watch; a slow build (the
    # sanitizers) or a busy machine would otherwise take minutes.
    began = time.perf_counter()
    model.evaluate(x[:100_000], y[:100_000])
    rows = int(100_000 / max(time.perf_counter() - began, 1e-6))
    x, y = x[:max(rows, 100_000)], y[:max(rows, 100_000)]
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        time.sleep(0.2)
        rate = count[0] / 0.2
        start = count[0]
        began = time.perf_counter()
        model.evaluate(x, y)
        elapsed = time.perf_counter() - began
        during = count[0] - start
    finally:
        stop.set()
        thread.join()
    assert during > 0.25 * rate * elapsed


# ---------------------------------------------------------------------------
# One model, two threads


def test_a_second_run_on_an_evolving_model_is_refused():
    model = morvane.Model(3, 1, size=5)
    model.compile(loss="mse")
    inside = threading.Event()
    release = threading.Event()
    outcome = {}

    def fitness(genomes):
        inside.set()
        release.wait(60)
        return np.zeros(len(genomes))

    def train():
        outcome["history"] = model.func_evolve(fitness, pop_size=4, epochs=1, verbose=0)

    thread = threading.Thread(target=train)
    thread.start()
    try:
        assert inside.wait(60)
        x = np.zeros((4, 3))
        with pytest.raises(RuntimeError, match="already evolving"):
            model.evolve(x, x[:, :1], pop_size=4, epochs=1, verbose=0)
        with pytest.raises(RuntimeError, match="already evolving"):
            model.func_evolve(fitness, pop_size=4, epochs=1, verbose=0)
        # Predictions from another thread meanwhile are fine.
        assert model.predict(x).shape == (4, 1)
    finally:
        release.set()
        thread.join(60)
    assert outcome["history"]["loss"] == [0.0]
    model.evolve(np.zeros((4, 3)), np.zeros((4, 1)), pop_size=4, epochs=1, verbose=0)


def test_the_fitness_function_cannot_start_a_run_on_its_own_model():
    model = morvane.Model(2, 1)

    def fitness(genomes):
        model.func_evolve(lambda g: np.zeros(len(g)), pop_size=2, epochs=1, verbose=0)
        return np.zeros(len(genomes))

    with pytest.raises(RuntimeError, match="already evolving"):
        model.func_evolve(fitness, pop_size=3, epochs=1, verbose=0)


def test_predicting_from_another_thread_during_evolve(threads_restored, regression):
    morvane.set_num_threads(2)
    x, y = regression
    model = morvane.Model(3, 1, size=6)
    model.compile(loss="mse")
    done = threading.Event()
    errors = []

    def train():
        try:
            # Long enough that this thread surely predicts while it runs.
            model.evolve(x, y, pop_size=60, epochs=300, verbose=0)
        except BaseException as error:  # reported below
            errors.append(error)
        finally:
            done.set()

    thread = threading.Thread(target=train)
    thread.start()
    predictions = 0
    while not done.is_set():
        assert model.predict(x[:10]).shape == (10, 1)
        predictions += 1
    thread.join()
    assert not errors
    assert predictions > 0
    assert model.predict(x).shape == (120, 1)


# ---------------------------------------------------------------------------
# Predictions spread over threads


@pytest.mark.parametrize("recurrent, shape", [(False, (20000, 3)), (True, (6000, 4, 3))])
def test_predictions_and_the_state_left_behind_do_not_depend_on_threads(threads_restored, recurrent, shape):
    morvane.set_random_seed(8)
    model = morvane.Model(3, 2, size=9, recurrent=recurrent)
    x = np.random.RandomState(4).uniform(-2.0, 2.0, size=shape)
    results = []
    for threads in (1, 2, 3):
        morvane.set_num_threads(threads)
        copy = pickle.loads(pickle.dumps(model))
        predicted = copy.predict(x)
        # A recurrent model continues from the state the last series left.
        after = copy.predict(x.reshape(-1, 3)[:1] if recurrent else x[:1])
        results.append((predicted, after))
    for predicted, after in results[1:]:
        assert np.array_equal(predicted, results[0][0])
        assert np.array_equal(after, results[0][1])
