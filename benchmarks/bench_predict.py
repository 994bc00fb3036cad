"""Forward-pass throughput of Model.predict for a few network sizes."""
import time

import numpy as np

import morvane


def samples_per_second(model, x, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        model.predict(x)
        best = min(best, time.perf_counter() - start)
    return len(x) / best


def main():
    rng = np.random.default_rng()
    for inputs, outputs, size, recurrent in [(4, 1, 5, False), (4, 2, 16, False), (8, 2, 32, False), (4, 2, 16, True)]:
        model = morvane.Model(inputs, outputs, size=size, recurrent=recurrent)
        x = rng.normal(size=(100_000, inputs))
        kind = "recurrent" if recurrent else "feed-forward"
        print(f"{kind:>12} size {size:>3}: {samples_per_second(model, x):,.0f} samples/s")


if __name__ == "__main__":
    main()
