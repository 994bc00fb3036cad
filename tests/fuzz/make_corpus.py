"""Writes the seed corpus of the '.mrv' fuzz target: small files saved by
morvane itself, feed-forward and recurrent, fresh and evolved."""
import pathlib

import numpy as np

import morvane

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def evolved(model, epochs=30):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(32, model.inputs))
    y = np.tanh(x.sum(axis=1, keepdims=True)).repeat(model.outputs, axis=1)
    if model.recurrent:
        x, y = x[np.newaxis], y[np.newaxis]
    model.compile(optimizer="alpha", loss="mse")
    model.evolve(x, y, pop_size=20, epochs=epochs, verbose=0)
    return model


def main():
    morvane.set_random_seed(7)
    CORPUS.mkdir(exist_ok=True)
    models = {
        "empty": morvane.Model(0, 0),
        "fresh": morvane.Model(2, 1),
        "hidden": morvane.Model(3, 2, size=8),
        "evolved": evolved(morvane.Model(3, 2)),
        "evolved_recurrent": evolved(morvane.Model(2, 2, size=5, recurrent=True)),
    }
    for name, model in models.items():
        model.save(str(CORPUS / f"{name}.mrv"))


if __name__ == "__main__":
    main()
