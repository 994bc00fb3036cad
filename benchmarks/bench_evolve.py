"""Generations per second of Model.evolve on a fixed dataset.

Run from the repository with the built extension on the path, e.g.
    PYTHONPATH=build/dev python benchmarks/bench_evolve.py
One epoch with batch_size -1 is one generation step: crossover, mutation,
scoring of 2 x pop_size candidates on every sample, tournament selection.
"""
import argparse
import time

import numpy as np

import morvane


def dataset(samples, inputs, recurrent, steps):
    rng = np.random.default_rng(0)
    if recurrent:
        x = rng.uniform(-1.0, 1.0, (samples, steps, inputs))
        y = np.tanh(x.sum(axis=(1, 2)))[:, None, None]
    else:
        x = rng.uniform(-1.0, 1.0, (samples, inputs))
        y = np.tanh(x @ np.linspace(-1.0, 1.0, inputs))[:, None]
    return x, y


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pop-size", type=int, default=100)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--inputs", type=int, default=4)
    parser.add_argument("--epochs", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--recurrent", action="store_true", help="series of --steps samples, one target each")
    parser.add_argument("--steps", type=int, default=5)
    args = parser.parse_args()

    x, y = dataset(args.samples, args.inputs, args.recurrent, args.steps)
    rates = []
    for _ in range(args.repeats):
        model = morvane.Model(args.inputs, 1, recurrent=args.recurrent)
        model.compile(loss="mse")
        start = time.perf_counter()
        history = model.evolve(x, y, pop_size=args.pop_size, epochs=args.epochs, verbose=0)
        elapsed = time.perf_counter() - start
        rates.append(args.epochs / elapsed)
        print(f"  {elapsed:.3f} s for {args.epochs} generations, final loss {history['loss'][-1]:.5f}, "
              f"{model.size} nodes")
    kind = "recurrent" if args.recurrent else "feed-forward"
    print(f"evolve ({kind}, pop_size {args.pop_size}, {args.samples} samples, {args.inputs} inputs): "
          f"best {max(rates):.1f} generations/s, median {sorted(rates)[len(rates) // 2]:.1f}")


if __name__ == "__main__":
    main()
