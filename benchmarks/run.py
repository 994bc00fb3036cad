"""Times morvane beside neat-python on the same tasks, and morvane's forward
pass beside NumPy, and prints a table of medians with the ratios.

    pip install ".[bench]" && python benchmarks/run.py

Every measurement runs in a fresh interpreter (this script started again with
--worker), so peak resident memory belongs to one task and nothing warms up
across measurements. Both libraries get the same data, population size and
generations. The runner uses whichever morvane the current interpreter
imports; neat-python rows read "n/a" when it is not installed.
"""
import argparse
import json
import os
import platform
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)

# The threads table: generations per round, long enough for a round to take
# about 0.1 s on one thread; rounds alternate the thread counts in one
# interpreter, and the table shows their medians.
THREAD_GENERATIONS = {"xor": 500, "regression": 100, "recurrent": 200, "fitness": 30, "batched": 30}
THREAD_ROUNDS = {"full": 7, "quick": 1}

# The machine's own yardstick beside the threads table: small NumPy matrix
# products (in the caches, so that only the cores count), this many per
# process and round, by one process and by two at once.
MACHINE_PRODUCTS = {"full": 6000, "quick": 50}
MACHINE_SIDE = 96

# Sizes of the full run and of the smoke run (--quick).
FULL = {
    "xor_generations": 200,
    "regression_generations": 50,
    "recurrent_generations": 50,
    "fitness_generations": 50,
    "batched_generations": 50,
    "regression_samples": 1000,
    "predict_samples": 10**6,
    "growth_generations": 10,
    "growth_pops": [100, 400, 1600],
    "growth_samples": [10**3, 10**4, 10**5],
    "thread_generations": THREAD_GENERATIONS,
    "thread_rounds": THREAD_ROUNDS["full"],
    "machine_products": MACHINE_PRODUCTS["full"],
}
QUICK = {
    "xor_generations": 10,
    "regression_generations": 3,
    "recurrent_generations": 3,
    "fitness_generations": 3,
    "batched_generations": 3,
    "regression_samples": 200,
    "predict_samples": 10**4,
    "growth_generations": 2,
    "growth_pops": [50, 100],
    "growth_samples": [10**3, 10**4],
    "thread_generations": {task: 3 for task in THREAD_GENERATIONS},
    "thread_rounds": THREAD_ROUNDS["quick"],
    "machine_products": MACHINE_PRODUCTS["quick"],
}
POP = 100
RECURRENT_SERIES, RECURRENT_STEPS = 50, 10
PREDICT_STEPS = 100  # samples per series when predict runs a recurrent network
TASKS = ["xor", "regression", "recurrent", "fitness", "batched", "predict", "evaluate", "growth", "threads", "beta"]

# Issue targets: neat-python / morvane time ratios, and morvane / NumPy rates.
TARGETS = {"xor": 150.0, "regression": 500.0, "recurrent": 500.0, "fitness": 80.0, "batched": 300.0}
PREDICT_TARGET = 1.0
THREADS_TARGET = 1.85
# The threads table's tasks, each idle and beside this many busy processes.
THREAD_TASKS = ["xor", "regression", "recurrent", "fitness", "batched", "predict"]
# The tasks scored by a Python fitness function (on the regression data):
# one predict per genome, or the whole population in one predict_many call.
FITNESS_TASKS = ("fitness", "batched")
LOADS = [0, 2]

ACTIVATION_IDS = {"sigmoid": 0, "tanh": 1, "relu": 2, "linear": 3}
MRV_HEADER = struct.Struct("<iiiB")  # size, inputs, outputs, recurrent


# ---------------------------------------------------------------- data

def dataset(task, samples=None):
    """The same arrays for every engine: a fixed seed per task."""
    import numpy as np

    rng = np.random.default_rng(12345)
    if task == "xor":
        x = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
        return x, np.array([[0.0], [1.0], [1.0], [0.0]])
    if task == "regression":
        x = np.column_stack([
            rng.uniform(-np.pi, np.pi, samples),
            rng.uniform(-1.0, 1.0, samples),
            rng.uniform(-1.0, 1.0, samples),
        ])
        return x, (np.sin(x[:, 0]) + x[:, 1] * x[:, 2])[:, None]
    if task == "recurrent":
        x = rng.uniform(-1.0, 1.0, (RECURRENT_SERIES, RECURRENT_STEPS, 1))
        return x, 0.1 * np.cumsum(x, axis=1)
    raise ValueError(task)


# ---------------------------------------------------------------- workers

def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def use_threads(morvane, threads, seed=None):
    """Sets the engine's thread count and seed where the engine has them."""
    if seed is not None and hasattr(morvane, "set_random_seed"):
        morvane.set_random_seed(seed)
    if hasattr(morvane, "set_num_threads"):
        morvane.set_num_threads(threads)
        return threads
    return 1


def training_call(morvane, job):
    """A new model for the job's task, and a call that evolves it (returning
    the history)."""
    import numpy as np

    task, generations, pop = job["task"], job["generations"], job["pop"]
    data_task = "regression" if task in FITNESS_TASKS else task
    x, y = dataset(data_task, job.get("samples"))
    model = morvane.Model(x.shape[-1], y.shape[-1], recurrent=(task == "recurrent"))
    if task in FITNESS_TASKS:
        def fitness(genomes):
            return np.array([np.mean((g.predict(x) - y) ** 2) for g in genomes])

        # The whole population in one call, written into an array kept from
        # call to call and scored in place, as a fitness function tuned for
        # speed would do it (a build without predict_many's out= allocates).
        kept = {}
        takes_out = "out" in (getattr(morvane.predict_many, "__text_signature__", None) or "")

        def batched(genomes):
            if not takes_out:
                return np.mean((morvane.predict_many(genomes, x) - y) ** 2, axis=(1, 2))
            out = kept.get(len(genomes))
            if out is None:
                out = kept[len(genomes)] = np.empty((len(genomes),) + y.shape)
            morvane.predict_many(genomes, x, out=out)
            np.subtract(out, y, out=out)
            np.square(out, out=out)
            return out.mean(axis=(1, 2))

        if task == "batched":
            fitness = batched
        return model, lambda: model.func_evolve(fitness, pop_size=pop, epochs=generations, verbose=0)
    model.compile(loss="mse")
    return model, lambda: model.evolve(x, y, pop_size=pop, batch_size=-1, epochs=generations, verbose=0)


def morvane_training(job):
    import morvane

    threads = use_threads(morvane, job["threads"], job["seed"])
    before = resident_kib()
    model, call = training_call(morvane, job)
    timing, history = timed(job, call)
    generations = job["generations"]
    return {
        "seconds": timing["seconds"],
        "per_generation": timing["seconds"] / generations,
        "loss": float(history["loss"][-1]),
        "connections": len(model.get_connections()),
        "threads": threads,
        "busy": timing["busy"],
        "busiest": timing["busiest"],
        "peak_kib": peak_kib(),
        "growth_kib": peak_kib() - before,
    }


# neat-python's configuration, shared with the search runner (search.py):
# one text, with the fields that differ between its tasks filled in.
NEAT_CONFIG = """
[NEAT]
fitness_criterion = max
fitness_threshold = {fitness_threshold}
no_fitness_termination = True
pop_size = {pop}
reset_on_extinction = True

[DefaultGenome]
num_inputs = {inputs}
num_outputs = {outputs}
feed_forward = {feed_forward}
activation_default = {activation}
activation_mutate_rate = {activation_mutate_rate}
activation_options = {activation_options}
aggregation_default = sum
aggregation_mutate_rate = 0.0
aggregation_options = sum
bias_init_mean = 0.0
bias_init_stdev = 1.0
bias_max_value = 30.0
bias_min_value = -30.0
bias_mutate_power = 0.5
bias_mutate_rate = 0.7
bias_replace_rate = 0.1
response_init_mean = 1.0
response_init_stdev = 0.0
response_max_value = 30.0
response_min_value = -30.0
response_mutate_power = 0.0
response_mutate_rate = 0.0
response_replace_rate = 0.0
weight_init_mean = 0.0
weight_init_stdev = 1.0
weight_max_value = 30
weight_min_value = -30
weight_mutate_power = 0.5
weight_mutate_rate = 0.8
weight_replace_rate = 0.1
enabled_default = True
enabled_mutate_rate = 0.01
node_add_prob = 0.2
node_delete_prob = 0.2
{shape}

[DefaultSpeciesSet]
compatibility_threshold = 3.0

[DefaultStagnation]
species_fitness_func = max
max_stagnation = 20
species_elitism = {species_elitism}

[DefaultReproduction]
elitism = 2
survival_threshold = 0.2
min_species_size = 2
"""
# The starting shape and the structural rates of the timed tasks.
NEAT_SPEED_SHAPE = """num_hidden = 0
initial_connection = full_direct
compatibility_disjoint_coefficient = 1.0
compatibility_weight_coefficient = 0.5
conn_add_prob = 0.5
conn_delete_prob = 0.5"""


def neat_config_text(pop, inputs, outputs, feed_forward, activation, activation_mutate_rate=0.1,
                     activation_options="sigmoid tanh relu identity", shape=NEAT_SPEED_SHAPE, species_elitism=2,
                     fitness_threshold="1e9"):
    """neat-python's configuration file for one task."""
    return NEAT_CONFIG.format(pop=pop, inputs=inputs, outputs=outputs, feed_forward=feed_forward,
                              activation=activation, activation_mutate_rate=activation_mutate_rate,
                              activation_options=activation_options, shape=shape,
                              species_elitism=species_elitism, fitness_threshold=fitness_threshold)


def neat_fitness(task, config, x, y):
    """neat-python's evaluation callback for a task: it maximises, so the
    regression tasks score minus the mean squared error."""
    import neat

    if task == "xor":
        rows = list(zip(x.tolist(), y[:, 0].tolist()))

        def evaluate(genomes, config):
            for _, genome in genomes:
                net = neat.nn.FeedForwardNetwork.create(genome, config)
                genome.fitness = 4.0 - sum((net.activate(xi)[0] - yi) ** 2 for xi, yi in rows)
        return evaluate

    if task == "recurrent":
        series = [list(zip(xs.tolist(), ys[:, 0].tolist())) for xs, ys in zip(x, y)]
        count = y.size

        def evaluate(genomes, config):
            for _, genome in genomes:
                net = neat.nn.RecurrentNetwork.create(genome, config)
                error = 0.0
                for steps in series:
                    net.reset()
                    for xi, yi in steps:
                        error += (net.activate(xi)[0] - yi) ** 2
                genome.fitness = -error / count
        return evaluate

    rows = list(zip(x.tolist(), y[:, 0].tolist()))

    def evaluate(genomes, config):
        for _, genome in genomes:
            net = neat.nn.FeedForwardNetwork.create(genome, config)
            genome.fitness = -sum((net.activate(xi)[0] - yi) ** 2 for xi, yi in rows) / len(rows)
    return evaluate


def neat_training(job):
    import neat

    task, generations, pop = job["task"], job["generations"], job["pop"]
    x, y = dataset(task, job.get("samples"))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "neat.cfg")
        with open(path, "w") as file:
            file.write(neat_config_text(pop, x.shape[-1], y.shape[-1], feed_forward=task != "recurrent",
                                        activation="sigmoid" if task == "xor" else "tanh"))
        config = neat.Config(neat.DefaultGenome, neat.DefaultReproduction,
                             neat.DefaultSpeciesSet, neat.DefaultStagnation, path)
    population = neat.Population(config, seed=job["seed"])
    evaluate = neat_fitness(task, config, x, y)
    before = resident_kib()
    timing, best = timed(job, lambda: population.run(evaluate, generations))
    # Reported as the mean squared error, like morvane's loss.
    loss = (4.0 - best.fitness) / 4.0 if task == "xor" else -best.fitness
    return {
        "seconds": timing["seconds"],
        "per_generation": timing["seconds"] / generations,
        "loss": loss,
        "threads": 1,
        "peak_kib": peak_kib(),
        "growth_kib": peak_kib() - before,
    }


def thread_seconds():
    """Processor seconds so far of each thread of this process."""
    seconds = {}
    for thread in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{thread}/schedstat") as file:
                seconds[thread] = int(file.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
    return seconds


def timed(job, call):
    """How long the call took, and its result. The "cpu" clock counts the
    processor time of this process only, which other work on a shared machine
    hardly disturbs; the "wall" clock is what a user waits for, and the only
    one that shows what several threads gain. Also how many cores were busy
    on average (processor time over wall time) and the processor time of the
    busiest thread: what the wall clock would at least show on a quiet machine."""
    threads_before = thread_seconds()
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    busiest = max((spent - threads_before.get(thread, 0.0) for thread, spent in thread_seconds().items()),
                  default=cpu)
    timing = {"seconds": cpu if job["clock"] == "cpu" else wall, "busy": cpu / wall, "busiest": busiest}
    return timing, result


def shortest(job, call, repeats=3):
    """The timing of the fastest of a few calls: the one least disturbed by others."""
    return min((timed(job, call)[0] for _ in range(repeats)), key=lambda timing: timing["seconds"])


def with_activations(morvane, model, activations):
    """The same network with other activations, written through a model file:
    activations(node) gives each node's activation name."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.mrv")
        model.save(path)
        with open(path, "rb") as file:
            data = bytearray(file.read())
        size = MRV_HEADER.unpack_from(data, 0)[0]
        first = MRV_HEADER.size + 8 * size
        for node in range(size):
            struct.pack_into("<i", data, first + 4 * node, ACTIVATION_IDS[activations(node)])
        with open(path, "wb") as file:
            file.write(data)
        return morvane.load(path)


def predict_model(morvane, recurrent, case):
    """Model(20, 10, size=30)'s initial wiring with a fixed set of activations:
    drawn ones would make every run time a different mix. "mixed" stands for a
    uniform draw (sigmoid, tanh, relu, linear in turn); "linear/relu" has only
    the cheap ones."""
    model = morvane.Model(20, 10, size=30, recurrent=recurrent)
    names = ("sigmoid", "tanh", "relu", "linear") if case == "mixed" else ("linear", "relu")
    return with_activations(morvane, model, lambda node: names[node % len(names)])


def predict_inputs(samples, recurrent):
    import numpy as np

    rng = np.random.default_rng(7)
    if recurrent:
        return rng.uniform(-1.0, 1.0, (samples // PREDICT_STEPS, PREDICT_STEPS, 20))
    return rng.uniform(-1.0, 1.0, (samples, 20))


def morvane_predict(job):
    import morvane

    threads = use_threads(morvane, job["threads"])
    model = predict_model(morvane, job["recurrent"], job["case"])
    x = predict_inputs(job["samples"], job["recurrent"])
    connections = len(model.get_connections())
    timing = shortest(job, lambda: model.predict(x))
    return {
        "seconds": timing["seconds"],
        "rate": connections * job["samples"] / timing["seconds"],
        "connections": connections,
        "threads": threads,
        "busy": timing["busy"],
        "busiest": timing["busiest"],
        "peak_kib": peak_kib(),
    }


def numpy_predict(job):
    import numpy as np

    x = predict_inputs(job["samples"], False)
    weights = np.random.default_rng(8).normal(size=(20, 10))
    seconds = shortest(job, lambda: x @ weights)["seconds"]
    return {"seconds": seconds, "rate": weights.size * job["samples"] / seconds, "peak_kib": peak_kib()}


def morvane_evaluate(job):
    import numpy as np
    import morvane

    threads = use_threads(morvane, job["threads"])
    model = predict_model(morvane, False, "mixed")
    model.compile(loss="mse")
    x = predict_inputs(job["samples"], False)
    y = np.random.default_rng(9).uniform(-1.0, 1.0, (job["samples"], 10))
    predicted = model.predict(x)
    return {
        "predict": shortest(job, lambda: model.predict(x))["seconds"],
        "loss": shortest(job, lambda: np.mean((predicted - y) ** 2))["seconds"],
        "evaluate": shortest(job, lambda: model.evaluate(x, y))["seconds"],
        "threads": threads,
        "peak_kib": peak_kib(),
    }


def morvane_candidates(job):
    """evolve on the regression data with one optimizer, timed, and the
    candidates it scored. Alpha scores the parents once and then pop_size
    children per generation (counted here whether a child runs the data
    or, identical to a parent, takes that parent's score); Beta scores
    whole generations of its strategy until pop_size are reached, so a
    second seeded run (the same run, since callbacks never move it) notes
    each epoch's generation size, the size of the epoch's last generation
    standing for all of it."""
    import math
    import morvane
    from morvane.callbacks import LambdaCallback

    x, y = dataset("regression", job["samples"])
    pop, generations = job["pop"], job["generations"]

    def model():
        use_threads(morvane, job["threads"], job["seed"])
        network = morvane.Model(x.shape[-1], y.shape[-1])
        network.compile(loss="mse", optimizer=job["optimizer"])
        return network

    def train(network, callbacks=None):
        return network.evolve(x, y, pop_size=pop, batch_size=-1, epochs=generations, verbose=0, callbacks=callbacks)

    timed_model = model()
    timing, history = timed(job, lambda: train(timed_model))
    exact = True
    if job["optimizer"] == "alpha":
        candidates = pop * (generations + 1)
    else:
        sizes = []
        counted = model()
        try:
            train(counted, [LambdaCallback(on_epoch_end=lambda epoch, logs: sizes.append(len(counted.population)))])
            candidates = sum(math.ceil(pop / size) * size for size in sizes)
        except AttributeError:  # an older build, which cannot show Beta's population: a lower bound
            candidates = pop * generations
            exact = False
    return {
        "seconds": timing["seconds"],
        "per_generation": timing["seconds"] / generations,
        "per_candidate_sample": timing["seconds"] / (candidates * len(x)),
        "candidates": candidates,
        "exact": exact,
        "connections": len(timed_model.get_connections()),
        "nodes": timed_model.size - timed_model.inputs,
        "loss": float(history["loss"][-1]),
        # One plain pass of the final network, for what a candidate of its
        # size costs when it is really scored.
        "final_pass_sample": shortest(job, lambda: timed_model.evaluate(x, y), repeats=20)["seconds"] / len(x),
    }


def morvane_threads(job):
    """One task at every thread count in one interpreter, in rounds that
    alternate the order of the counts (1, n, then n, 1) so that a slow spell
    of the machine falls on all of them alike. Per count: the medians over
    the rounds of the time per generation (predict: connection-samples per
    second), the cores busy and the busiest thread's processor time; and the
    median over the rounds of each round's speed-up over the first count."""
    import morvane

    counts, task = job["counts"], job["task"]
    if task == "predict":
        morvane.set_num_threads(1)
        model = predict_model(morvane, False, "mixed")
        x = predict_inputs(job["samples"], False)
        work = len(model.get_connections()) * job["samples"]

        def once():
            timing = timed(job, lambda: model.predict(x))[0]
            return {"value": work / timing["seconds"], **timing}
    else:
        def once():
            morvane.set_random_seed(job["seed"])
            _, call = training_call(morvane, job)
            timing = timed(job, call)[0]
            return {"value": timing["seconds"] / job["generations"], **timing}

    for count in counts:  # a round that warms up: first calls, the pool's start
        morvane.set_num_threads(count)
        once()
    rounds = {count: [] for count in counts}
    for number in range(job["rounds"]):
        for count in counts if number % 2 == 0 else counts[::-1]:
            morvane.set_num_threads(count)
            rounds[count].append(once())
    faster = (lambda mine, base: mine / base) if task == "predict" else (lambda mine, base: base / mine)
    result = {"peak_kib": peak_kib()}
    for count in counts:
        mine = rounds[count]
        for field in ("value", "busy", "busiest"):
            result[f"{count} {field}"] = statistics.median(run[field] for run in mine)
        result[f"{count} speedup"] = statistics.median(
            faster(run["value"], base["value"]) for run, base in zip(mine, rounds[counts[0]]))
    return result


# One process's share of the machine yardstick: sleeps until `start` (a
# time.time() reading; asleep, it leaves the cores to the other process's
# start-up) so that two of them begin together, then times its products.
PRODUCT_LOOP = """
import sys, time
import numpy as np
products, side, start = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
a = np.random.default_rng(0).uniform(-1.0, 1.0, (side, side)) / side
a @ a
time.sleep(max(0.0, start - time.time()))
began = time.perf_counter()
for _ in range(products):
    a @ a
print(time.perf_counter() - began)
"""


def numpy_parallel(job):
    """What the machine gives two processes at once, as a yardstick for the
    threads table: the same loop of small NumPy products (BLAS on one thread)
    run by one process, then by two processes at once, in alternating
    rounds. The pair's speed-up is the work of both over the time of the
    slower one, against one process's work over its time; the median over
    the rounds. Two cores of their own give about 2x; cores that share their
    units with other work (the host's, or the busy processes of a loaded
    row) give less, and no thread pool can beat that figure."""
    def loops(count):
        start = time.time() + 0.5  # both processes started and past their imports
        arguments = [sys.executable, "-c", PRODUCT_LOOP, str(job["products"]), str(MACHINE_SIDE), repr(start)]
        processes = [subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True) for _ in range(count)]
        printed = [process.communicate()[0] for process in processes]
        if any(process.returncode != 0 for process in processes):
            raise RuntimeError("the machine yardstick's product loop failed")
        return max(float(text) for text in printed)

    lone, pairs, speedups = [], [], []
    for number in range(job["rounds"]):
        order = (1, 2) if number % 2 == 0 else (2, 1)
        seconds = {count: loops(count) for count in order}
        lone.append(seconds[1])
        pairs.append(seconds[2])
        speedups.append(2.0 * seconds[1] / seconds[2])
    return {"lone": statistics.median(lone), "pair": statistics.median(pairs),
            "speedup": statistics.median(speedups), "peak_kib": peak_kib()}


WORKERS = {
    ("morvane", "candidates"): morvane_candidates,
    ("morvane", "training"): morvane_training,
    ("neat-python", "training"): neat_training,
    ("morvane", "predict"): morvane_predict,
    ("numpy", "predict"): numpy_predict,
    ("morvane", "evaluate"): morvane_evaluate,
    ("morvane", "threads"): morvane_threads,
    ("numpy", "parallel"): numpy_parallel,
}


def work(job):
    return WORKERS[job["engine"], job["kind"]](job)


# ---------------------------------------------------------------- plan

def training(engine, task, generations, pop=POP, samples=None, threads=1):
    return {"engine": engine, "kind": "training", "task": task, "generations": generations,
            "pop": pop, "samples": samples, "threads": threads}


def plan(tasks, sizes, thread_counts, engines, clock):
    """Rows of the report, each naming the measurements it needs; an empty
    thread_counts leaves the threads table out as skipped. The threads table
    always runs on the wall clock."""
    samples = sizes["regression_samples"]
    rows = []

    def versus(task, generations, samples=None):
        neat_task = "regression" if task in FITNESS_TASKS else task
        jobs = {"morvane": training("morvane", task, generations, samples=samples)}
        if "neat-python" in engines:
            jobs["neat-python"] = training("neat-python", neat_task, generations, samples=samples)
        rows.append({"table": "versus", "task": task, "jobs": jobs})

    if "xor" in tasks:
        versus("xor", sizes["xor_generations"])
    if "regression" in tasks:
        versus("regression", sizes["regression_generations"], samples)
    if "recurrent" in tasks:
        versus("recurrent", sizes["recurrent_generations"])
    if "fitness" in tasks:
        versus("fitness", sizes["fitness_generations"], samples)
    if "batched" in tasks:
        versus("batched", sizes["batched_generations"], samples)
    if "predict" in tasks:
        count = sizes["predict_samples"]
        numpy_job = {"engine": "numpy", "kind": "predict", "samples": count}
        for recurrent in (False, True):
            for case in ("mixed", "linear/relu"):
                job = {"engine": "morvane", "kind": "predict", "samples": count,
                        "recurrent": recurrent, "case": case, "threads": 1}
                rows.append({"table": "predict", "recurrent": recurrent, "case": case,
                             "jobs": {"morvane": job, "numpy": numpy_job}})
    if "evaluate" in tasks:
        job = {"engine": "morvane", "kind": "evaluate", "samples": sizes["predict_samples"], "threads": 1}
        rows.append({"table": "evaluate", "jobs": {"morvane": job}})
    if "growth" in tasks:
        generations = sizes["growth_generations"]
        for pop in sizes["growth_pops"]:
            rows.append({"table": "growth", "pop": pop, "samples": samples,
                         "jobs": {"morvane": training("morvane", "regression", generations, pop, samples)}})
        for count in sizes["growth_samples"]:
            if POP in sizes["growth_pops"] and count == samples:
                continue  # the population row above measured it already
            rows.append({"table": "growth", "pop": POP, "samples": count,
                         "jobs": {"morvane": training("morvane", "regression", generations, POP, count)}})
    if "beta" in tasks:
        rows.append({"table": "beta", "samples": samples, "jobs": {
            optimizer: {"engine": "morvane", "kind": "candidates", "optimizer": optimizer, "pop": POP,
                        "samples": samples, "generations": sizes["regression_generations"], "threads": 1}
            for optimizer in ("alpha", "beta")}})
    if "threads" in tasks and not thread_counts:
        rows.append({"table": "threads", "counts": [], "jobs": {}})
    if "threads" in tasks and thread_counts:
        jobs = {}
        for load in LOADS:
            for task in THREAD_TASKS:
                job = {"engine": "morvane", "kind": "threads", "task": task, "counts": thread_counts,
                       "rounds": sizes["thread_rounds"], "load": load}
                if task == "predict":
                    job["samples"] = sizes["predict_samples"]
                else:
                    job.update(generations=sizes["thread_generations"][task], pop=POP,
                               samples=None if task == "recurrent" else samples)
                jobs[f"{task} {load}"] = job
            jobs[f"machine {load}"] = {"engine": "numpy", "kind": "parallel", "products": sizes["machine_products"],
                                       "rounds": sizes["thread_rounds"], "load": load}
        rows.append({"table": "threads", "counts": thread_counts, "jobs": jobs})
    for row in rows:
        for job in row["jobs"].values():
            job["clock"] = "wall" if row["table"] == "threads" else clock
    return rows


# ---------------------------------------------------------------- running

def key(job):
    return json.dumps(job, sort_keys=True)


def measure(job, seed):
    """One measurement in a fresh interpreter, with BLAS on one thread so that
    NumPy's figure is a single-core one like the engines'. The seed makes a
    repeat's evolution the same in every run, where the library can be seeded."""
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(job.get("load", 0))]
    try:
        done = subprocess.run([sys.executable, HERE, "--worker", key({**job, "seed": seed})], env=environment,
                              capture_output=True, text=True)
    finally:
        for process in busy:
            process.kill()
            process.wait()
    if done.returncode != 0:
        raise RuntimeError(f"measurement {key(job)} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_all(rows, repeats, log):
    """Every distinct measurement `repeats` times, repeats interleaved so that
    a slow spell of the machine spreads over all of them; medians per field."""
    jobs = {}
    for row in rows:
        for job in row["jobs"].values():
            jobs.setdefault(key(job), job)
    results = {name: [] for name in jobs}
    # A job in rounds (the threads table's) repeats in them.
    planned = [(repeat, name, job) for repeat in range(repeats) for name, job in jobs.items()
               if repeat == 0 or "rounds" not in job]
    for done, (repeat, name, job) in enumerate(planned, 1):
        started = time.perf_counter()
        results[name].append(measure(job, repeat))
        log(f"[{done}/{len(planned)}] {describe(job)}: {time.perf_counter() - started:.1f} s")
    return {name: medians(runs) for name, runs in results.items()}


def medians(runs):
    return {field: statistics.median(run[field] for run in runs) for field in runs[0]}


def describe(job):
    parts = [job["engine"], job["kind"]]
    for field in ("task", "pop", "samples", "recurrent", "case", "threads", "counts", "load"):
        if job.get(field) is not None:
            parts.append(f"{field}={job[field]}")
    return " ".join(parts)


# ---------------------------------------------------------------- report

def milliseconds(seconds):
    return f"{seconds * 1e3:.2f} ms"


def ratio(value):
    return f"{value:.1f}x" if value >= 10 else f"{value:.2f}x"


def met(value, target, higher=True):
    return "yes" if (value >= target if higher else value <= target) else "NO"


TABLE_STYLE = {"markdown": False}


def table(header, lines):
    """Aligned columns, or a Markdown table after --markdown."""
    if TABLE_STYLE["markdown"]:
        rows = [header, ["---"] * len(header), *lines]
        return "\n" + "\n".join("| " + " | ".join(str(cell) for cell in row) + " |" for row in rows)
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *lines)]
    rule = "  ".join("-" * width for width in widths)
    text = ["  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)) for row in [header, *lines]]
    return "\n".join([text[0], rule, *text[1:]])


def report(rows, sizes):
    """The tables of measured rows (each row's "measured" holds the medians
    of its measurements by name)."""
    def got(row, name):
        return row["measured"].get(name)

    sections = []
    versus = [row for row in rows if row["table"] == "versus"]
    if versus:
        lines = []
        for row in versus:
            ours, theirs = got(row, "morvane"), got(row, "neat-python")
            target = TARGETS[row["task"]]
            if theirs:
                value = theirs["per_generation"] / ours["per_generation"]
                cells = [milliseconds(theirs["per_generation"]), milliseconds(ours["per_generation"]),
                         ratio(value), f">= {target:g}x", met(value, target)]
            else:
                cells = ["n/a", milliseconds(ours["per_generation"]), "n/a", f">= {target:g}x", "n/a"]
            lines.append([row["task"], *cells,
                          f"{theirs['loss']:.4g}" if theirs else "n/a", f"{ours['loss']:.4g}"])
        sections.append("Training, time per generation (population 100, one process each; losses are the best\n"
                        "mean squared errors; neat-python's fitness and batched rows are its regression row, since\n"
                        "its evaluation callback is the only way it scores)\n" + table(
            ["task", "neat-python", "morvane", "ratio", "target", "met", "neat loss", "morvane loss"], lines))

    predicts = [row for row in rows if row["table"] == "predict"]
    if predicts:
        lines = []
        for row in predicts:
            ours, numpy = got(row, "morvane"), got(row, "numpy")
            value = ours["rate"] / numpy["rate"]
            feed_forward = not row["recurrent"]
            lines.append([
                "recurrent" if row["recurrent"] else "feed-forward", row["case"], ours["connections"],
                f"{ours['rate']:.3g}", f"{numpy['rate']:.3g}", ratio(value),
                f">= {PREDICT_TARGET}x" if feed_forward else "-",
                met(value, PREDICT_TARGET) if feed_forward else "-",
            ])
        sections.append(
            f"Predict, {sizes['predict_samples']:.0e} samples, connection-samples per second (NumPy: bare x @ W,\n"
            f"W 20 x 10; mixed: sigmoid, tanh, relu and linear nodes in turn, as drawn uniformly)\n" + table(
                ["network", "activations", "connections", "morvane", "NumPy", "ratio", "target", "met"], lines))

    for row in rows:
        if row["table"] == "evaluate":
            ours = got(row, "morvane")
            value = ours["evaluate"] / (ours["predict"] + ours["loss"])
            sections.append(f"Evaluate against predict plus the loss in NumPy, {sizes['predict_samples']:.0e} samples\n"
                            + table(["predict", "loss", "evaluate", "evaluate / (predict + loss)", "target", "met"],
                                    [[milliseconds(ours["predict"]), milliseconds(ours["loss"]),
                                      milliseconds(ours["evaluate"]), ratio(value), "<= 1x", met(value, 1.0, False)]]))

    growth = [row for row in rows if row["table"] == "growth"]
    if growth:
        lines = []
        for row in growth:
            ours = got(row, "morvane")
            unit = ours["per_generation"] / (row["pop"] * row["samples"])
            lines.append([row["pop"], row["samples"], milliseconds(ours["per_generation"]), f"{unit * 1e9:.1f} ns",
                          f"{ours.get('connections', float('nan')):.0f}",
                          f"{ours['peak_kib'] / 1024:.1f} MiB", f"{ours['growth_kib'] / 1024:.1f} MiB"])
        sections.append(f"Growth, regression, {sizes['growth_generations']} generations (per member-sample: time per "
                        f"generation / (population x samples); connections of the best network at the end)\n" + table(
            ["population", "samples", "per generation", "per member-sample", "connections", "peak resident",
             "added during evolve"], lines))

    for row in rows:
        if row["table"] == "beta":
            sections.append(beta_section(row, got))
        if row["table"] == "threads":
            sections.append(threads_section(row, got))
    return "\n\n".join(sections)


def figures(row):
    """The figures of morvane's own in a measured row, for comparing two runs:
    (what, value, unit, whether higher is better)."""
    ours = row["measured"].get("morvane")
    if row["table"] == "versus":
        return [(f"{row['task']} per generation", ours["per_generation"], "ms", False)]
    if row["table"] == "predict":
        network = "recurrent" if row["recurrent"] else "feed-forward"
        return [(f"predict {network} {row['case']}", ours["rate"], "/s", True)]
    if row["table"] == "evaluate":
        return [("predict (evaluate table)", ours["predict"], "ms", False),
                ("evaluate", ours["evaluate"], "ms", False)]
    if row["table"] == "beta":
        return [(f"{name} per candidate-sample", row["measured"][name]["per_candidate_sample"] * 1e9, "ns", False)
                for name in ("alpha", "beta")]
    if row["table"] == "growth":
        where = f"pop {row['pop']}, {row['samples']} samples"
        return [(f"growth {where} per generation", ours["per_generation"], "ms", False),
                (f"growth {where} peak resident", ours["peak_kib"] / 1024, "MiB", False)]
    return []


def comparison(rows, before_rows, name):
    """Before and now for every figure both runs have."""
    before = {what: value for row in before_rows for what, value, _, _ in figures(row)}
    lines = []
    for row in rows:
        for what, value, unit, higher in figures(row):
            if what not in before:
                continue
            old = before[what]
            change = (value / old if higher else old / value) if old and value else float("nan")
            shown = [f"{v * 1e3:.2f} ms" if unit == "ms" else f"{v:.3g}{' ' if unit in ('MiB', 'ns') else ''}{unit}"
                     for v in (old, value)]
            lines.append([what, *shown, ratio(change)])
    return f"Against {name} (gain: how many times faster or smaller now)\n" + table(
        ["figure", "before", "now", "gain"], lines)


def beta_section(row, got):
    alpha = got(row, "alpha")
    lines = []
    for name in ("alpha", "beta"):
        ours = got(row, name)
        value = ours["per_candidate_sample"] / alpha["per_candidate_sample"]
        counted = f"{ours['candidates']:.0f}" if ours.get("exact", True) else f">= {ours['candidates']:.0f}"
        final = ours.get("final_pass_sample")
        lines.append([name, milliseconds(ours["per_generation"]), counted,
                      f"{ours['per_candidate_sample'] * 1e9:.2f} ns", ratio(value),
                      "<= 1x" if name == "beta" else "-", met(value, 1.0, False) if name == "beta" else "-",
                      f"{ours['connections']:.0f}", f"{ours['nodes']:.0f}" if "nodes" in ours else "-",
                      f"{final * 1e9:.2f} ns" if final else "-", f"{ours['loss']:.4g}"])
    return (f"Optimizers, regression, population {POP}, {row['samples']} samples, one thread (per candidate-sample:\n"
            "time / (candidates scored x samples); candidates: scored in all epochs, alpha's children that\n"
            "match a parent and take its score without a pass included (>=: a build that cannot\n"
            "count them, so an upper bound on the time); against: over alpha's; connections and nodes (hidden\n"
            "and output): of the final network. The time per candidate-sample follows the networks scored on\n"
            "the way, above all their nodes and these nodes' activations: a tanh or sigmoid node costs several\n"
            "times as much as a relu or linear one; final pass: one evaluate of the final network, per sample,\n"
            "what a candidate of that network costs when it runs the data)\n" + table(
                ["optimizer", "per epoch", "candidates", "per candidate-sample", "against alpha", "target", "met",
                 "connections", "nodes", "final pass", "loss"], lines))


def threads_section(row, got):
    if not row["counts"]:
        return "Threads: this morvane has no set_num_threads; skipped"
    counts = row["counts"]
    first, others = counts[0], counts[1:]
    lines = []
    for load in LOADS:
        for task in THREAD_TASKS:
            measured = got(row, f"{task} {load}")
            if measured is None:
                continue

            def shown(value):
                return f"{value:.3g}/s" if task == "predict" else milliseconds(value)

            cells = [task, "idle" if load == 0 else f"{load} busy processes", shown(measured[f"{first} value"])]
            for count in others:
                speedup = measured[f"{count} speedup"]
                target = THREADS_TARGET if load == 0 and task in ("regression", "predict") else 1.0
                cells += [shown(measured[f"{count} value"]), f"{measured[f'{count} busy']:.2f}", ratio(speedup),
                          f">= {target:g}x", met(speedup, target),
                          ratio(measured[f"{first} busiest"] / measured[f"{count} busiest"])]
            lines.append(cells)
    yardstick = []
    for load in LOADS:
        measured = got(row, f"machine {load}")
        if measured is not None:
            yardstick.append(["idle" if load == 0 else f"{load} busy processes", milliseconds(measured["lone"]),
                              milliseconds(measured["pair"]), ratio(measured["speedup"])])
    header = ["task", "machine", f"{first} thread"]
    for count in others:
        header += [f"{count} threads", "cores busy", "speed-up", "target", "met", "quiet-machine bound"]
    return ("Threads, wall clock, one interpreter per task and machine running the thread counts in alternating\n"
            "rounds (medians over the rounds; speed-up: the median of each round's own; cores busy: processor\n"
            "time over wall time, fewer than the threads on a loaded machine; quiet-machine bound: the busiest\n"
            "thread's processor time at one thread over that at several, the speed-up a machine with free cores\n"
            "would show at best; loaded: beside busy processes that each keep a core busy; predict: connection-\n"
            "samples per second)\n" + table(header, lines) + machine_yardstick(yardstick))


def machine_yardstick(lines):
    if not lines:
        return ""
    return ("\n\nThe machine itself in the same run: one loop of small NumPy products (in the caches, BLAS on\n"
            "one thread) timed in one process and in two processes at once, rounds alternating (speed-up:\n"
            "the work of both over the slower one's time, against one process; about 2x on two free cores,\n"
            "and the most that two threads can gain on the machine as it was)\n" + table(
                ["machine", "1 process", "2 processes at once", "speed-up"], lines))


def versions():
    import numpy
    import morvane

    try:
        from importlib.metadata import version
        neat_version = version("neat-python")
    except Exception:
        neat_version = None
    return {"morvane": getattr(morvane, "__file__", "?"), "numpy": numpy.__version__, "neat-python": neat_version}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and one repeat: a smoke run")
    parser.add_argument("--repeats", type=int, help="runs per measurement (default 3, or 1 with --quick)")
    parser.add_argument("--tasks", default=",".join(TASKS), help=f"comma-separated subset of {','.join(TASKS)}")
    parser.add_argument("--threads", help="thread counts for the threads table (default: 1 and every usable core)")
    parser.add_argument("--clock", choices=["cpu", "wall"], default="cpu",
                        help="time by the measuring process's processor time (default: steady on a shared "
                             "machine) or by the wall clock; the threads table always uses the wall clock")
    parser.add_argument("--json", help="also write the raw medians to this file")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--report", help="print the tables of a file written by --json instead of measuring")
    parser.add_argument("--baseline", help="a file written by --json: adds a before/now table")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args(argv)
    unknown = set(arguments.tasks.split(",")) - set(TASKS)
    if unknown:
        parser.error(f"unknown tasks: {', '.join(sorted(unknown))}")
    if arguments.repeats is not None and arguments.repeats < 1:
        parser.error("--repeats must be at least 1")
    return arguments


def thread_counts(text):
    if text:
        return [int(part) for part in text.split(",")]
    cores = len(os.sched_getaffinity(0))
    return [1, cores] if cores > 1 else [1]


def measure_now(arguments):
    """Runs the chosen tasks; the document that --json writes."""
    sizes = QUICK if arguments.quick else FULL
    repeats = arguments.repeats or (1 if arguments.quick else 3)
    found = versions()
    engines = {"morvane", "numpy"} | ({"neat-python"} if found["neat-python"] else set())
    import morvane
    counts = thread_counts(arguments.threads) if hasattr(morvane, "set_num_threads") else []
    tasks = arguments.tasks.split(",")
    if not hasattr(morvane, "predict_many"):  # an older build, measured as a baseline
        tasks = [task for task in tasks if task != "batched"]
        THREAD_TASKS.remove("batched")
    rows = plan(tasks, sizes, counts, engines, arguments.clock)

    def log(line):
        print(line, file=sys.stderr, flush=True)

    neat_version = found["neat-python"] or "not installed"
    log(f"morvane {found['morvane']}, NumPy {found['numpy']}, neat-python {neat_version}")
    load_before = os.getloadavg()[0]
    started = time.perf_counter()
    results = run_all(rows, repeats, log)
    summary = (f"{platform.node()}: Python {platform.python_version()}, {len(os.sched_getaffinity(0))} usable cores, "
               f"NumPy {found['numpy']}, neat-python {neat_version}; medians of {repeats} run(s), "
               f"{arguments.clock} clock; load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after; "
               f"{time.perf_counter() - started:.0f} s in all")
    measured = [{**{field: value for field, value in row.items() if field != "jobs"},
                 "measured": {name: results[key(job)] for name, job in row["jobs"].items()}}
                for row in rows]
    return {"summary": summary, "sizes": sizes, "repeats": repeats, "clock": arguments.clock,
            "versions": found, "results": measured}


def main(argv=None):
    arguments = parse_arguments(argv)
    if arguments.worker:
        print(json.dumps(work(json.loads(arguments.worker))))
        return 0

    TABLE_STYLE["markdown"] = arguments.markdown
    if arguments.report:
        with open(arguments.report) as file:
            document = json.load(file)
    else:
        document = measure_now(arguments)
    print(document.get("summary", "") + "\n")
    print(report(document["results"], document["sizes"]))
    if arguments.baseline:
        with open(arguments.baseline) as file:
            print("\n" + comparison(document["results"], json.load(file)["results"], arguments.baseline))
    if arguments.json:
        with open(arguments.json, "w") as file:
            json.dump(document, file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
