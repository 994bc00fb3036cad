"""Python code that runs in the middle of an engine call (signal handlers run
by its polls, sys.stdout's write, callbacks, fitness functions) and calls
the engine again: the outer call's result stays exactly what it is without
that, and nothing waits forever."""
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import morvane

from test_model_file_system import _child_env


def _wide_model(seed):
    """About 7,000 connections: a pass over a few thousand rows is long
    enough to run without the interpreter lock, polled."""
    morvane.set_random_seed(seed)
    return morvane.Model(8, 2, size=120)


@pytest.fixture
def alarm_calls():
    """Installs `handler` for SIGALRM, fired every 50 ms; yields the list
    the handler's calls are counted in, and restores everything.  A signal
    that arrives while the handler runs (its own engine call polls too) is
    let go."""
    calls = []
    previous = signal.getsignal(signal.SIGALRM)

    def install(handler):
        def counted(*_):
            if len(calls) % 2:
                return
            calls.append("enter")
            handler()
            calls.append("leave")

        signal.signal(signal.SIGALRM, counted)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)

    yield calls, install
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def test_a_handler_that_predicts_leaves_a_long_predict_exact(alarm_calls):
    calls, install = alarm_calls
    model, other = _wide_model(1), _wide_model(2)
    x = np.random.default_rng(0).standard_normal((20000, 8))
    expected = model.predict(x)
    install(lambda: other.predict(x[:3000]))
    # At least three calls, and on until the handler has run: a fast machine
    # may finish three before the first alarm.
    results = []
    while len(results) < 3 or (not calls and len(results) < 200):
        results.append(model.predict(x))
    assert calls
    for result in results:
        np.testing.assert_array_equal(result, expected)


def test_a_handler_that_evolves_leaves_a_seeded_evolve_exact(alarm_calls):
    calls, install = alarm_calls
    rng = np.random.default_rng(3)
    x = rng.standard_normal((3000, 8))
    y = np.tanh(x[:, :2])

    def seeded_run():
        model = _wide_model(7)
        model.compile(loss="mse")
        return model.evolve(x, y, pop_size=6, epochs=3, verbose=0)

    expected = seeded_run()
    other = _wide_model(8)
    other.compile(loss="mse")
    install(lambda: (other.evolve(x[:200], y[:200], pop_size=4, epochs=1, verbose=0), other.predict(x)))
    for _ in range(50):
        assert seeded_run() == expected
        if calls:
            break
    assert calls


# Runs a run whose Python code calls the engine on another model while the
# run is in its middle; each place where Python code runs during a run.
REENTRY_SCRIPT = """
    import sys, numpy as np, morvane, morvane.callbacks
    place, call = sys.argv[1:]
    rng = np.random.default_rng(0)
    x = rng.standard_normal((3000, 8))
    y = np.tanh(x[:, :2])
    other = morvane.Model(8, 2, size=120)
    other.compile(loss="mse")

    def use_engine():
        if call == "evaluate":
            other.evaluate(x, y)
        else:
            other.predict(x)

    class Stream:
        def write(self, text):
            use_engine()
            sys.__stdout__.write(text)
        def flush(self):
            sys.__stdout__.flush()

    class Callback(morvane.callbacks.Callback):
        def on_epoch_end(self, epoch, logs=None):
            use_engine()

    def fitness(genomes):
        use_engine()
        return [float(np.mean((g.predict(x[:50]) - y[:50]) ** 2)) for g in genomes]

    model = morvane.Model(8, 2, size=40)
    model.compile(loss="mse")
    callbacks = [Callback()] if place == "callback" else None
    if place == "stdout":
        sys.stdout = Stream()
    if place == "fitness":
        model.func_evolve(fitness, pop_size=4, epochs=2, verbose=0)
    else:
        model.evolve(x, y, pop_size=4, epochs=2, verbose=1, batch_size=1000, callbacks=callbacks)
        model.func_evolve(lambda genomes: [0.0] * len(genomes), pop_size=4, epochs=2,
                          verbose=1, callbacks=callbacks)
    sys.stdout = sys.__stdout__
    print("finished")
"""


@pytest.mark.parametrize("call", ["evaluate", "predict"])
@pytest.mark.parametrize("place", ["stdout", "callback", "fitness"])
def test_python_code_inside_a_run_may_call_the_engine(place, call):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(REENTRY_SCRIPT), place, call],
        capture_output=True, text=True, env=_child_env(), timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "finished"


NO_FLUSH_SCRIPT = """
    import sys, numpy as np, morvane

    class NoFlush:
        lines = []
        def write(self, text):
            self.lines.append(text)

    x = np.linspace(-1, 1, 40).reshape(-1, 2)
    model = morvane.Model(2, 1)
    model.compile(loss="mse")
    sink = NoFlush()
    sys.stdout = sink
    model.evolve(x, x[:, :1], pop_size=4, epochs=3, verbose=2)
    sys.stdout = sys.__stdout__
    print(sum(text.count("Epoch") for text in sink.lines))
"""


def test_a_stream_without_flush_gets_each_line_once_and_nothing_goes_to_fd_1():
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(NO_FLUSH_SCRIPT)],
        capture_output=True, text=True, env=_child_env(), timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "3\n"
