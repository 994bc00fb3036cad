"""Search quality side by side: many independent seeded runs per system on
the classic tasks of benchmarks/tasks.py, and a table of how often each
system solves a task, after how many evaluations and in what time.

    pip install ".[bench]" && python benchmarks/search.py --runs 30

Systems: morvane's optimizers "alpha" and "beta" (when morvane.optimizers
has it) and neat-python 2.0 with the configurations of its own examples.
Every system sees the same task, counted the same way: an evaluation is one
candidate scored once, and a run that solves a task stops at the candidate
that solved it.  Evaluation counts and times are over the solved runs only.
Tasks with a fixed budget (regression, digits) report the validation figure
of the network a system ends with when the budget is spent (morvane: the
network the optimizer returns, which with Beta's weight decay is the best by
the shrunk loss; neat-python: the candidate with the best training loss),
and count a run as solved when that figure meets the task's goal.  Beta
runs with a task's own options where it has some (`beta_options` in
benchmarks/tasks.py: the weight decay of diabetes, chosen on the training
data alone, and held biases on the pole tasks, whose physics is
symmetric); the system "beta-plain" runs it with its defaults everywhere.

Speed per generation is benchmarks/run.py's business; times here include
the tasks' own Python simulation, which dominates on the pole tasks.
"""
import argparse
import concurrent.futures
import json
import math
import multiprocessing
import os
import platform
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the folder of this script, put on the path above)
import tasks  # noqa: E402

SYSTEMS = ["alpha", "beta", "neat-python"]
# Beta with its default options on every task, beside "beta" with the
# task's own: run it by name, it is not in the default list.
OPTIONAL_SYSTEMS = [tasks.PLAIN_BETA]

# Budgets in evaluations (and seconds for digits), population sizes and the
# goal of each task; --quick shrinks the budgets to a smoke run.
SETTINGS = {
    "xor": {"budget": 30_000, "pop": 150},
    "cartpole": {"budget": 20_000, "pop": 150},
    "double_pole": {"budget": 100_000, "pop": 150},
    "double_pole_nv": {"budget": 100_000, "pop": 150},
    "diabetes": {"budget": 30_000, "pop": 150},
    "sinx": {"budget": 30_000, "pop": 150},
    "digits": {"budget": 10**9, "seconds": 300.0, "pop": 150},
}
QUICK_BUDGET, QUICK_SECONDS, QUICK_POP = 300, 5.0, 20

# neat-python's example configurations: its XOR one for XOR and the data
# tasks, its single-pole one for the pole tasks (inputs and recurrence set per
# task).  The data tasks need outputs beyond a sigmoid's range, so there the
# nodes start as identity and may mutate to another activation.  The text is
# the speed runner's, with these shapes filled in.
NEAT_XOR_SHAPE = """num_hidden = 0
initial_connection = full
compatibility_disjoint_coefficient = 1.0
compatibility_weight_coefficient = 0.5
conn_add_prob = 0.5
conn_delete_prob = 0.5"""
NEAT_POLE_SHAPE = """num_hidden = 1
initial_connection = partial_direct 0.5
compatibility_disjoint_coefficient = 1.0
compatibility_weight_coefficient = 0.6
conn_add_prob = 0.2
conn_delete_prob = 0.2"""
NEAT_POLE_POP = 250  # the single-pole example's population


def neat_config_text(task, pop):
    poles = not isinstance(task, tasks.DataTask)
    sigmoid = task.output_activation == "sigmoid"
    return run.neat_config_text(
        pop, task.inputs, task.outputs, feed_forward=not task.recurrent,
        activation="sigmoid" if sigmoid else "identity",
        activation_mutate_rate=0.0 if sigmoid else 0.2,
        activation_options="sigmoid" if sigmoid else "identity sigmoid tanh relu",
        shape=NEAT_POLE_SHAPE if poles else NEAT_XOR_SHAPE,
        species_elitism=1 if poles else 2, fitness_threshold="1e300",
    )


def neat_search(task, run, pop, seed):
    """Searches with neat-python until `run` ends it."""
    import neat

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "neat.cfg")
        with open(path, "w") as file:
            file.write(neat_config_text(task, pop))
        config = neat.Config(neat.DefaultGenome, neat.DefaultReproduction,
                             neat.DefaultSpeciesSet, neat.DefaultStagnation, path)
    kind = neat.nn.RecurrentNetwork if task.recurrent else neat.nn.FeedForwardNetwork

    def controller(net):
        return net.activate, (net.reset if task.recurrent else lambda: None)

    def evaluate(genomes, config):
        for _, genome in genomes:
            net = kind.create(genome, config)
            net.predict = lambda x, net=net: [net.activate(row) for row in x.tolist()]
            # neat-python maximises; the run keeps the loss.
            genome.fitness = -1e300
            loss = tasks.score_candidate(task, run, net, controller)
            genome.fitness = -loss if math.isfinite(loss) else -1e300

    population = neat.Population(config, seed=seed)
    try:
        population.run(evaluate, 10**9)
    except tasks.Finished:
        pass
    return run


# ---------------------------------------------------------------- one run

def settings_of(task_name, quick, pop=None, budget=None, seconds=None):
    chosen = dict(SETTINGS[task_name])
    if quick:
        chosen.update(budget=QUICK_BUDGET, pop=QUICK_POP, seconds=QUICK_SECONDS)
    chosen.update({key: value for key, value in (("pop", pop), ("budget", budget), ("seconds", seconds))
                   if value is not None})
    return chosen


def one_run(job):
    """One seeded search of one system on one task, in this process."""
    task = tasks.make(job["task"], job["seed"])
    chosen = job["settings"]
    run = tasks.Run(budget=chosen["budget"], seconds=chosen.get("seconds", math.inf))
    if job["system"] == "neat-python":
        pop = chosen["pop"] if job["pop_given"] or isinstance(task, tasks.DataTask) else NEAT_POLE_POP
        neat_search(task, run, pop, job["seed"])
    else:
        import morvane

        morvane.set_num_threads(1)
        tasks.morvane_search(task, run, job["system"], chosen["pop"], job["size"], job["seed"])
    seconds = time.perf_counter() - run.started
    if isinstance(task, tasks.DataTask) and task.target is not None:
        result = task.validation(run.best.predict) if run.best is not None else math.nan
        solved = result >= task.target if task.target_higher else result <= task.target
    else:
        solved = run.solved_at is not None
        result = run.best_loss if isinstance(task, tasks.DataTask) else -run.best_loss
    return {"task": job["task"], "system": job["system"], "seed": job["seed"], "solved": bool(solved),
            "evaluations": run.solved_at or run.evaluations or None, "seconds": run.solve_seconds or seconds,
            "cpu_seconds": run.solve_cpu_seconds or run.cpu_seconds(), "result": result}


def baseline_rows(task_names):
    """Linear and logistic regression on the data tasks that have a goal."""
    rows = []
    for name in task_names:
        task = tasks.make(name)
        if isinstance(task, tasks.DataTask) and task.target is not None:
            system = "logistic regression" if task.kind == "crossentropy" else "linear regression"
            rows.append({"task": name, "system": system, "runs": 1, "solved": None, "median_evaluations": None,
                         "mean_evaluations": None, "median_seconds": None, "median_cpu_seconds": None,
                         "median_result": tasks.linear_baseline(task)})
    return rows


# ---------------------------------------------------------------- table

def summarise(results, task_names, systems):
    rows = []
    for name in task_names:
        for system in systems:
            mine = [result for result in results if result["task"] == name and result["system"] == system]
            if not mine:
                continue
            solved = [result for result in mine if result["solved"]]
            evaluations = [result["evaluations"] for result in solved if result["evaluations"] is not None]
            rows.append({
                "task": name, "system": system, "runs": len(mine), "solved": len(solved),
                "median_evaluations": statistics.median(evaluations) if evaluations else None,
                "mean_evaluations": statistics.fmean(evaluations) if evaluations else None,
                "median_seconds": statistics.median(result["seconds"] for result in solved) if solved else None,
                "median_cpu_seconds": (statistics.median(result["cpu_seconds"] for result in solved)
                                       if solved else None),
                "median_result": statistics.median(result["result"] for result in mine),
            })
    return rows


RESULT_MEANING = {
    "xor": "best MSE", "cartpole": "best steps", "double_pole": "best steps",
    "double_pole_nv": "best Gruau fitness", "diabetes": "validation MSE", "sinx": "validation MSE",
    "digits": "test accuracy",
}


def shown(value, form=",.0f"):
    return "-" if value is None else format(value, form)


def table_lines(rows, markdown):
    header = ["task", "system", "solved", "median evals", "mean evals", "median CPU s to solve", "median result"]
    lines = []
    for row in rows:
        solved = "-" if row["solved"] is None else f"{row['solved']}/{row['runs']}"
        if row["solved"] is not None and row["runs"]:
            solved += f" ({100 * row['solved'] / row['runs']:.0f} %)"
        meaning = RESULT_MEANING.get(row["task"], "")
        lines.append([row["task"], row["system"], solved, shown(row["median_evaluations"]),
                      shown(row["mean_evaluations"]), shown(row["median_cpu_seconds"], ".2f"),
                      f"{shown(row['median_result'], '.4g')} ({meaning})"])
    if markdown:
        return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)] + \
               ["| " + " | ".join(line) + " |" for line in lines]
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *lines)]
    return ["  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)).rstrip()
            for line in [header] + lines]


# ---------------------------------------------------------------- main

def available_systems(wanted):
    import morvane

    found = []
    for system in wanted:
        if system in ("beta", tasks.PLAIN_BETA) and not hasattr(morvane.optimizers, "Beta"):
            log(f"{system}: morvane.optimizers has no Beta here; skipped")
        elif system == "neat-python" and not module_found("neat"):
            log("neat-python: not installed (pip install '.[bench]'); skipped")
        else:
            found.append(system)
    return found


def module_found(name):
    import importlib

    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True


def log(text):
    print(text, file=sys.stderr, flush=True)


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=30, help="seeded runs per system and task (default 30)")
    parser.add_argument("--neat-runs", type=int, help="runs for neat-python (default: --runs)")
    parser.add_argument("--tasks", default="xor,cartpole,double_pole,double_pole_nv,diabetes,sinx",
                        help=f"comma-separated, of: {', '.join(tasks.TASKS)}")
    parser.add_argument("--systems", default=",".join(SYSTEMS),
                        help="comma-separated, of: " + ", ".join(SYSTEMS + OPTIONAL_SYSTEMS))
    parser.add_argument("--budget", type=int, help="evaluations per run (default: per task)")
    parser.add_argument("--seconds", type=float, help="time limit per run (default: per task)")
    parser.add_argument("--pop", type=int, help="population size (default: per task and system)")
    parser.add_argument("--size", type=int, help="morvane's starting node count (default: the task's)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the first run; run r uses seed + r")
    parser.add_argument("--jobs", type=int, default=1, help="runs at once, in separate processes")
    parser.add_argument("--quick", action="store_true", help="a smoke run: tiny budgets, 2 runs")
    parser.add_argument("--json", metavar="PATH", help="also write every run and the table to this file")
    parser.add_argument("--markdown", action="store_true", help="print the table in Markdown")
    arguments = parser.parse_args(argv)
    arguments.tasks = [name for name in arguments.tasks.split(",") if name]
    arguments.systems = [name for name in arguments.systems.split(",") if name]
    for name in arguments.tasks:
        if name not in tasks.TASKS:
            parser.error(f"unknown task {name!r}")
    for name in arguments.systems:
        if name not in SYSTEMS + OPTIONAL_SYSTEMS:
            parser.error(f"unknown system {name!r}")
    if arguments.quick:
        arguments.runs = min(arguments.runs, 2)
    return arguments


def jobs_of(arguments, systems):
    jobs = []
    for name in arguments.tasks:
        chosen = settings_of(name, arguments.quick, arguments.pop, arguments.budget, arguments.seconds)
        for system in systems:
            runs = arguments.neat_runs if system == "neat-python" and arguments.neat_runs is not None \
                else arguments.runs
            jobs += [{"task": name, "system": system, "seed": arguments.seed + run, "settings": chosen,
                      "size": arguments.size, "pop_given": arguments.pop is not None} for run in range(runs)]
    return jobs


def run_all(jobs, workers):
    def note(result):
        outcome = "solved" if result["solved"] else "not solved"
        outcome += f" after {result['evaluations']} evaluations" if result["evaluations"] else ""
        log(f"{result['task']} {result['system']} seed {result['seed']}: {outcome}, "
            f"{result['cpu_seconds']:.1f} s of CPU, result {result['result']:.6g}")
        return result

    if workers <= 1:
        return [note(one_run(job)) for job in jobs]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context) as pool:
        return [note(result) for result in pool.map(one_run, jobs)]


def main(argv=None):
    arguments = parse(argv)
    systems = available_systems(arguments.systems)
    started = time.perf_counter()
    results = run_all(jobs_of(arguments, systems), arguments.jobs)
    rows = summarise(results, arguments.tasks, systems) + baseline_rows(arguments.tasks)
    rows.sort(key=lambda row: arguments.tasks.index(row["task"]))
    import morvane

    heading = (f"Search quality: {arguments.runs} seeded run(s) per system and task"
               f"{'' if arguments.neat_runs is None else f' ({arguments.neat_runs} for neat-python)'}, "
               f"{arguments.jobs} at a time, morvane at 1 thread; evaluations and processor times over "
               f"solved runs; "
               f"{platform.processor() or platform.machine()}, Python {platform.python_version()}, "
               f"{time.perf_counter() - started:.0f} s in all")
    print(heading)
    print("\n".join(table_lines(rows, arguments.markdown)))
    if arguments.json:
        with open(arguments.json, "w") as file:
            json.dump({"heading": heading, "morvane": morvane.__file__, "settings": vars(arguments),
                       "rows": rows, "runs": results}, file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
