"""A recurrent network on sequences, in both target modes.

The task: the running sum of a sequence of small numbers. With one target
per series (y of shape (n_series, 1, 1)) the network is scored on its output
after the last step; with one target per step (y of shape (n_series,
n_steps, 1)) on every step.

    python examples/recurrent_sequence.py [--fast]
"""
import sys

import numpy as np

import morvane

FAST = "--fast" in sys.argv[1:]
SERIES, STEPS = 64, 6

rng = np.random.default_rng(1)
x = rng.uniform(-0.5, 0.5, (SERIES, STEPS, 1))
running_sum = np.cumsum(x, axis=1)

for mode, y in (("last step", running_sum[:, -1:, :]), ("every step", running_sum)):
    model = morvane.Model(1, 1, recurrent=True, output_activation="linear")
    model.compile(loss="mse")
    history = model.evolve(x[:48], y[:48], pop_size=20 if FAST else 100, epochs=10 if FAST else 400,
                           validation_data=(x[48:], y[48:]), verbose=0)
    baseline = float(np.mean((y[48:] - y[48:].mean()) ** 2))
    print(f"{mode}: y {y.shape}, val_loss {history['val_loss'][-1]:.5f} (predicting the mean: {baseline:.5f})")

# predict takes series as they are: a cleared state at the start of each.
print("sum of [0.1, 0.2, 0.3] ->", round(float(model.predict(np.array([[[0.1], [0.2], [0.3]]]))[0, -1, 0]), 3))
