"""A first look at morvane: evolve a small network on a dataset, look at what
it learned, then save it and load it back."""
import os
import tempfile

import numpy as np

import morvane

rng = np.random.default_rng()
x = rng.uniform(-1.0, 1.0, size=(200, 2))
y = 0.5 + 0.3 * x[:, :1] - 0.2 * x[:, 1:]          # a plane to learn

model = morvane.Model(2, 1)                           # 2 inputs, 1 output, no hidden node yet
model.compile(loss="mse", metrics=["mae"], monitors=["size"])
history = model.evolve(x[:160], y[:160], pop_size=50, epochs=40,
                       validation_data=(x[160:], y[160:]), verbose=2)

print("history keys:", list(history))
print(f"loss {history['loss'][0]:.5f} -> {history['loss'][-1]:.5f}, "
      f"val_loss {history['val_loss'][-1]:.5f}, {history['size'][-1]} nodes")
print("evaluate [mse, mae]:", model.evaluate(x[160:], y[160:]))
print("predictions:", model.predict(x[160:163]).ravel(), "targets:", y[160:163].ravel())

for index, node in model.get_nodes():
    print(f"node {index}: bias {node['bias']:+.3f}, activation {node['activation']}")
for source, target, data in model.get_connections():
    print(f"{source} -> {target}: weight {data['weight']:+.3f}")

path = os.path.join(tempfile.mkdtemp(), "plane.mrv")
model.save(path)
restored = morvane.load(path)
print("loaded model predicts the same:", np.array_equal(restored.predict(x), model.predict(x)))
