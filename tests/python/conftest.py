"""Shared helpers for the morvane test suite."""
import gc
import math
import os

# The Keras tests run on the light jax backend; set before anything imports keras.
os.environ.setdefault("KERAS_BACKEND", "jax")

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

import morvane

ACTIVATIONS = {
    "sigmoid": lambda x: 1.0 / (math.exp(-x) + 1.0) if -x < 709.0 else 0.0,
    "tanh": math.tanh,
    "relu": lambda x: x if x > 0.0 else 0.0,
    "linear": lambda x: x,
}


class ReferenceNetwork:
    """A forward pass written from a model's listed nodes and connections,
    adding one term at a time in ascending source order from the bias."""

    def __init__(self, model):
        self.inputs = model.inputs
        self.outputs = model.outputs
        self.recurrent = model.recurrent
        self.nodes = model.get_nodes()
        self.size = len(self.nodes)
        self.sources = {i: [] for i in range(self.size)}
        for source, target, data in model.get_connections():
            self.sources[target].append((source, data["weight"]))
        for target in self.sources:
            self.sources[target].sort()
        self.values = [0.0] * self.size

    def clear(self):
        self.values = [0.0] * self.size

    def activate(self, sample):
        for i in range(self.size):
            if i < self.inputs:
                self.values[i] = float(sample[i])
                continue
            total = self.nodes[i][1]["bias"]
            for source, weight in self.sources[i]:
                if self.recurrent or source < i:
                    total = total + weight * self.values[source]
            self.values[i] = ACTIVATIONS[self.nodes[i][1]["activation"]](total)
        return self.values[self.size - self.outputs:]


# Property tests run a fixed set of examples, the same on every run, so CI
# time is bounded and a failure repeats; "thorough" explores many more.
settings.register_profile(
    "ci", max_examples=200, deadline=None, derandomize=True, database=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
settings.register_profile("thorough", settings.get_profile("ci"), max_examples=3000, derandomize=False)
# Under the sanitizers every example costs several times more; a quarter of
# them still drives each path the properties reach.
settings.register_profile("sanitize", settings.get_profile("ci"), max_examples=50)
settings.load_profile("ci")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "address_space_limit: sets RLIMIT_AS, which sanitizer runtimes cannot run under"
    )


@pytest.fixture
def reference():
    return ReferenceNetwork


@pytest.fixture
def rng():
    return np.random.default_rng()


@pytest.fixture
def threads_restored():
    """Puts the thread count back as the test found it."""
    saved = morvane.get_num_threads()
    yield
    morvane.set_num_threads(saved)


@pytest.fixture
def finalizer_in_next_call():
    """Arms a garbage collection with a finalizer that runs `action`.

    The collection comes after about fifty more allocations of container
    objects (lists, dicts, ...), so it falls inside the next call that builds
    many of them, not in the few allocations before that call. Returns a list
    that gets an entry when the finalizer has run."""
    thresholds = gc.get_threshold()
    was_enabled = gc.isenabled()

    def arm(action):
        ran = []

        class Trap:
            def __del__(self):
                ran.append(True)
                action()

        gc.disable()
        gc.collect()
        trap = Trap()
        trap.cycle = trap
        del trap
        gc.set_threshold(50)
        gc.enable()
        return ran

    yield arm
    gc.set_threshold(*thresholds)
    if not was_enabled:
        gc.disable()
