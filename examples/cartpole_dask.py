"""Scoring genomes on a Dask distributed cluster.  Without an address a
LocalCluster of worker processes starts on this machine; with
--scheduler tcp://host:8786 (or DASK_SCHEDULER_ADDRESS set) the same code
uses that cluster.  Genomes travel to the workers pickled, one batch of
genomes per task.  Add --fast for a quick run."""
import argparse
import os

import cloudpickle
import numpy as np
from dask.distributed import Client, LocalCluster

import cartpole

# The workers of a cluster need not have this folder: the scoring code
# travels with the tasks.  They need morvane, NumPy and gymnasium installed.
cloudpickle.register_pickle_by_value(cartpole)


# Defined in the script itself: Dask sends functions of the main script with
# cloudpickle, which then takes the registered module along by value.
def score_batch(genomes, max_steps):
    return cartpole.score_all(genomes, max_steps)


def connect(address):
    if address:
        return Client(address)
    workers = len(os.sched_getaffinity(0))
    return Client(LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=None))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--scheduler", default=os.environ.get("DASK_SCHEDULER_ADDRESS"))
    parser.add_argument("--fast", action="store_true")
    arguments = parser.parse_args()
    chosen = cartpole.settings()
    with connect(arguments.scheduler) as client:
        tasks = max(1, sum(client.nthreads().values()))

        def fitness(genomes):
            # pure=False: every call scores new genomes, nothing to reuse.
            futures = client.map(score_batch, cartpole.batches(genomes, tasks), max_steps=chosen.max_steps,
                                 pure=False)
            # gather returns the results in the order of the futures.
            return np.concatenate([np.asarray(scores) for scores in client.gather(futures)])

        cartpole.train(fitness, chosen)
        if not arguments.scheduler:
            client.cluster.close()


if __name__ == "__main__":
    main()
