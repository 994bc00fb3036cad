"""XOR: the smallest problem a network needs a hidden node for.

    python examples/xor.py          # about ten seconds
    python examples/xor.py --fast   # a quick smoke run
"""
import sys

import numpy as np

import morvane

FAST = "--fast" in sys.argv[1:]

x = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=float)
y = np.array([0, 1, 1, 0], dtype=float)  # a 1-D target is read as one column

# A sigmoid output gives values between 0 and 1, like the targets.
model = morvane.Model(2, 1, output_activation="sigmoid")
model.compile(loss="mse", metrics=["accuracy"], monitors=["size"])
history = model.evolve(x, y, pop_size=30 if FAST else 150, epochs=20 if FAST else 300, verbose=0)

print(f"loss {history['loss'][0]:.4f} -> {history['loss'][-1]:.4f}, accuracy {history['accuracy'][-1]:.2f}, "
      f"{history['size'][-1]} nodes")
for sample, output in zip(x, model.predict(x)[:, 0]):
    print(f"{int(sample[0])} xor {int(sample[1])} -> {output:.3f}")
