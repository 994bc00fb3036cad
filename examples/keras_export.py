"""Train a model, export it to Keras, and bring it back.

The Keras model computes the same function (in float32, Keras's number
type, so the outputs agree to about 1e-6). Needs Keras 3 with a back-end,
for example: pip install keras jax[cpu] and KERAS_BACKEND=jax.

    python examples/keras_export.py [--fast]
"""
import os
import sys

os.environ.setdefault("KERAS_BACKEND", "jax")

import numpy as np

import morvane

FAST = "--fast" in sys.argv[1:]

rng = np.random.default_rng(0)
x = rng.uniform(-1.0, 1.0, (200, 3))
y = np.tanh(x[:, 0] - x[:, 1]) + 0.5 * x[:, 2]

model = morvane.Model(3, 1, output_activation="linear")
model.compile(loss="mse")
model.evolve(x, y, pop_size=20 if FAST else 60, epochs=10 if FAST else 80, verbose=0)

keras_model = model.to_keras()
keras_model.summary(print_fn=lambda line, **kwargs: None)  # built and usable like any Keras model
difference = np.max(np.abs(keras_model.predict(x, verbose=0) - model.predict(x)))
print(f"morvane loss {model.evaluate(x, y)[0]:.4f}; Keras layers: {len(keras_model.layers)}")
print(f"largest difference between Keras and morvane predictions: {difference:.2e}")

back = morvane.from_keras(keras_model)
print("back from Keras:", back.inputs, "inputs,", back.outputs, "output,", back.size, "nodes")
