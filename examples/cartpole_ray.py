"""Scoring genomes as Ray tasks.  Without RAY_ADDRESS, ray.init() starts a
local cluster on this machine's cores; with RAY_ADDRESS (for example
ray://head-node:10001, or the address `ray start --head` printed) the same
code runs on that cluster.  Genomes travel to the tasks pickled, one batch
of genomes per task.  Add --fast for a quick run."""
import numpy as np
import ray
import ray.cloudpickle

import cartpole

# The workers of a cluster need not have this folder: the scoring code
# travels with the tasks.  They need morvane, NumPy and gymnasium installed.
ray.cloudpickle.register_pickle_by_value(cartpole)


@ray.remote
def score_batch(genomes, max_steps):
    return cartpole.score_all(genomes, max_steps)


def main():
    chosen = cartpole.settings()
    ray.init()
    try:
        tasks = max(1, int(ray.cluster_resources().get("CPU", 1)))

        def fitness(genomes):
            pending = [score_batch.remote(batch, chosen.max_steps) for batch in cartpole.batches(genomes, tasks)]
            # ray.get returns the results in the order of the list it is given.
            return np.concatenate([np.asarray(scores) for scores in ray.get(pending)])

        cartpole.train(fitness, chosen)
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
