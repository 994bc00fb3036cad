"""Scoring genomes on several processes of one machine with the standard
library's ProcessPoolExecutor.  Genomes are pickled to the workers and the
scores come back in the genomes' order.  Add --fast for a quick run."""
import functools
import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import cartpole


def main():
    chosen = cartpole.settings()
    workers = len(os.sched_getaffinity(0))
    score = functools.partial(cartpole.score, max_steps=chosen.max_steps)
    with ProcessPoolExecutor(max_workers=workers) as pool:

        def fitness(genomes):
            # A few genomes per message keeps the traffic between processes low.
            chunk = max(1, len(genomes) // (4 * workers))
            return np.array(list(pool.map(score, genomes, chunksize=chunk)))

        cartpole.train(fitness, chosen)


if __name__ == "__main__":
    main()
