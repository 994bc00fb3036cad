"""Pictures of a network and of its training: plot_model draws the network
(inputs on the left, outputs on the right, blue connections positive and red
negative, thicker for larger weights, dashed when recurrent), plot_history
the loss and the other quantities per epoch, training and validation.

Needs the graphviz Python package and Graphviz's dot program for the network
(pip install graphviz; apt-get install graphviz) and matplotlib for the
history.

    python examples/pictures.py [--fast] [--out DIRECTORY]
"""
import struct
import sys
from pathlib import Path

import numpy as np

import morvane

FAST = "--fast" in sys.argv[1:]
OUT = Path(sys.argv[sys.argv.index("--out") + 1]) if "--out" in sys.argv[1:] else Path(".")


def png_size(path):
    """Width and height from a PNG file's header."""
    return struct.unpack(">II", path.read_bytes()[16:24])


rng = np.random.default_rng(0)
x = rng.uniform(-1.0, 1.0, (300, 2))
y = np.sin(2.0 * x[:, 0]) * x[:, 1]

# Three hidden nodes from the start, so that the picture has layers to show.
model = morvane.Model(2, 1, size=6, output_activation="linear")
model.compile(loss="mse", metrics=["mae"], monitors=["size"])
history = model.evolve(x[:240], y[:240], pop_size=20 if FAST else 100, epochs=10 if FAST else 150,
                       validation_data=(x[240:], y[240:]), verbose=0)
print(f"val_loss {history['val_loss'][0]:.4f} -> {history['val_loss'][-1]:.4f}; "
      f"{model.size} nodes, {len(model.get_connections())} connections")
print(model.to_dot().splitlines()[0], "...", f"({len(model.to_dot())} characters of DOT)")

OUT.mkdir(parents=True, exist_ok=True)
try:
    morvane.plot_model(model, OUT / "network.png")
    morvane.plot_model(model, OUT / "network.svg")
    print("network pictures: {} ({} x {} pixels), {}".format(OUT / "network.png", *png_size(OUT / "network.png"),
                                                             OUT / "network.svg"))
except (ImportError, RuntimeError) as error:
    print("no network picture:", error)

try:
    figure = morvane.plot_history(history, OUT / "history.png")
    print("history picture: {} ({} x {} pixels), panels {}".format(
        OUT / "history.png", *png_size(OUT / "history.png"), [axes.get_title() for axes in figure.axes]))
except ImportError as error:
    print("no history picture:", error)
