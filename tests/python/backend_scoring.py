"""A score that depends on every weight of a genome, for the back-end tests.
It lives in a module of its own so that worker processes of a pool or a
cluster can import it by name."""
import numpy as np

PROBE = np.linspace(-1.0, 1.0, 12).reshape(4, 3)


def probe(genome):
    return float(np.sum(genome.predict(PROBE)))


def probe_all(genomes):
    return [probe(genome) for genome in genomes]
