"""Fitness functions that score genomes in other processes: a
ProcessPoolExecutor, a Ray cluster and a Dask distributed cluster, each
driven by func_evolve for a few generations, and the CartPole examples that
show each of them."""
import multiprocessing
import os
import pathlib
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import morvane
from backend_scoring import probe, probe_all

TESTS = pathlib.Path(__file__).resolve().parent
EXAMPLES = next(folder / "examples" for folder in TESTS.parents if (folder / "examples" / "cartpole.py").is_file())


def evolve_scoring_remotely(score_remotely, pop_size=5, epochs=3):
    """func_evolve whose fitness scores genomes through `score_remotely`; every
    generation the remote scores must equal the local ones, in order."""
    generations = []

    def fitness(genomes):
        remote = np.asarray(score_remotely(genomes), dtype=float)
        local = np.array(probe_all(genomes))
        np.testing.assert_array_equal(remote, local)
        generations.append(local)
        return remote

    # Seeded: an unseeded run of five members may converge to one network,
    # and equal scores would hide a shuffled order.
    morvane.set_random_seed(8)
    history = morvane.Model(3, 2, size=6).func_evolve(fitness, pop_size=pop_size, epochs=epochs, verbose=0)
    assert [len(scores) for scores in generations] == [2 * pop_size] * epochs
    assert all(len(set(scores)) > 1 for scores in generations)
    assert history["loss"] == [min(scores) for scores in generations]


@pytest.fixture(scope="module")
def ray_cluster():
    ray = pytest.importorskip("ray", reason="Ray is not installed")
    # The cluster's workers import the scoring module by name.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])))
        context = ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
        try:
            yield ray, context.address_info["gcs_address"]
        finally:
            ray.shutdown()


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("dask.distributed", reason="Dask distributed is not installed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_process_pool_scores_come_back_in_order():
    # Spawned workers: the test process may run threads (jax) that fork would copy half-way.
    with ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as pool:
        evolve_scoring_remotely(lambda genomes: list(pool.map(probe, genomes)))


def test_ray_tasks_score_in_order(ray_cluster):
    ray, _ = ray_cluster
    remote_probe = ray.remote(probe)
    evolve_scoring_remotely(lambda genomes: ray.get([remote_probe.remote(genome) for genome in genomes]))


def test_dask_futures_score_in_order(dask_client):
    evolve_scoring_remotely(lambda genomes: dask_client.gather(dask_client.map(probe, genomes, pure=False)))


def run_example(name, **environment):
    pytest.importorskip("gymnasium", reason="gymnasium is not installed")
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name), "--fast"],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "MORVANE_EXAMPLE_FAST": "1", **environment},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "keeps the pole up for" in done.stdout


def test_process_pool_example_runs():
    run_example("cartpole_processes.py")


def test_ray_example_runs_on_a_given_cluster(ray_cluster):
    _, address = ray_cluster
    run_example("cartpole_ray.py", RAY_ADDRESS=address)


def test_dask_example_runs_on_a_given_cluster(dask_client):
    run_example("cartpole_dask.py", DASK_SCHEDULER_ADDRESS=dask_client.scheduler.address)
