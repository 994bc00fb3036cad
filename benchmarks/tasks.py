"""The search-quality tasks: classic neuro-evolution benchmarks written as
fitness functions, shared by the search runner (benchmarks/search.py) and by
anyone tuning an optimizer by hand.

    python benchmarks/tasks.py double_pole --optimizer beta --seed 3

Every task scores one candidate at a time through a `Run`, which counts the
evaluations, keeps the best candidate and ends the search by raising
`Finished` as soon as a candidate solves the task or the budget is spent.
Candidates reach a task as two small callables, whatever library made them:
`act(observation) -> outputs` for one step of a controller (its recurrent
state carried from step to step) and `reset()` before an episode; data tasks
take `predict(x) -> (samples, outputs)` instead.

The double pole is the classic cart with two poles of Wieland (1991) as used
by Gruau et al. (1996), Stanley & Miikkulainen (2002) and Gomez et al. (2008);
the constants and choices are listed beside `DoublePole`.
"""
import argparse
import collections
import ctypes
import functools
import hashlib
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import numpy as np


class Finished(Exception):
    """Raised from inside a fitness function to end a search early: the task
    is solved or the evaluation or time budget is spent."""


@dataclass
class Run:
    """The book-keeping of one search: evaluations so far, the best loss and
    candidate (lower is better), and when and after how many evaluations the
    task was first solved.  `seconds` limits the processor time."""
    budget: int = 10**9
    seconds: float = math.inf
    evaluations: int = 0
    best_loss: float = math.inf
    best: object = None
    solved_at: int | None = None
    solve_seconds: float | None = None
    solve_cpu_seconds: float | None = None
    started: float = field(default_factory=time.perf_counter)
    cpu_started: float = field(default_factory=time.process_time)

    def record(self, loss, solved, candidate=None):
        """Counts one evaluation; raises Finished when the run is over."""
        self.evaluations += 1
        if loss < self.best_loss:
            self.best_loss, self.best = loss, candidate
        elapsed = time.perf_counter() - self.started
        if solved:
            self.solved_at, self.solve_seconds = self.evaluations, elapsed
            self.solve_cpu_seconds = self.cpu_seconds()
            raise Finished("solved")
        if self.evaluations >= self.budget or self.cpu_seconds() >= self.seconds:
            raise Finished("budget spent")
        return loss

    def cpu_seconds(self):
        """Processor time of this process since the run began: on a shared
        machine a steadier measure than the wall clock."""
        return time.process_time() - self.cpu_started


# ---------------------------------------------------------------- double pole

# Wieland's cart with two poles, in SI units.  The poles are 1.0 m and 0.1 m
# long; the equations use their half-lengths, 0.5 m and 0.05 m, as in the
# literature's simulator.  Friction of the cart on the track and of the poles
# in their hinges is Wieland's.
GRAVITY = -9.8
CART_MASS = 1.0
POLE_MASSES = (0.1, 0.01)
POLE_HALF_LENGTHS = (0.5, 0.05)
CART_FRICTION = 0.0005
POLE_FRICTION = 0.000002
FORCE = 10.0
TAU = 0.01
RK4_STEPS_PER_ACTION = 2  # the network acts every 0.02 s, as in the literature
TRACK_LIMIT = 2.4
ANGLE_LIMIT = math.radians(36.0)
SUCCESS_STEPS = 100_000
DAMPING_STEPS = 1000  # Gruau's fitness looks at the first 1000 steps
DAMPING_WINDOW = 100  # and at the jiggle of the last 100 of them balanced
# Balancing is symmetric: the mirrored state needs the mirrored push.  Beta
# without biases searches only controllers that treat both sides alike
# (with velocities, seeds 1 to 60: a median of 162 evaluations against
# 677; without them, seeds 1 to 200: 2,102 against 8,582).
BALANCING_BETA_OPTIONS = {"biases": False}
M1, M2 = POLE_MASSES
L1, L2 = POLE_HALF_LENGTHS
ML1, ML2 = M1 * L1, M2 * L2


def accelerations(force, x_dot, theta1, theta1_dot, theta2, theta2_dot):
    """(x'', theta1'', theta2'') under a horizontal `force` on the cart:
    Wieland's (1991) equations, with GRAVITY negative as he writes them."""
    sin1, cos1 = math.sin(theta1), math.cos(theta1)
    sin2, cos2 = math.sin(theta2), math.cos(theta2)
    friction1 = POLE_FRICTION * theta1_dot / ML1
    friction2 = POLE_FRICTION * theta2_dot / ML2
    # The force and the mass that each pole adds to the cart.
    f1 = ML1 * theta1_dot * theta1_dot * sin1 + 0.75 * M1 * cos1 * (friction1 + GRAVITY * sin1)
    f2 = ML2 * theta2_dot * theta2_dot * sin2 + 0.75 * M2 * cos2 * (friction2 + GRAVITY * sin2)
    mass = CART_MASS + M1 * (1.0 - 0.75 * cos1 * cos1) + M2 * (1.0 - 0.75 * cos2 * cos2)
    cart_friction = CART_FRICTION if x_dot > 0.0 else -CART_FRICTION if x_dot < 0.0 else 0.0
    x_acc = (force - cart_friction + f1 + f2) / mass
    return (x_acc,
            -0.75 * (x_acc * cos1 + GRAVITY * sin1 + friction1) / L1,
            -0.75 * (x_acc * cos2 + GRAVITY * sin2 + friction2) / L2)


def derivatives(force, state):
    """Time derivative of the state (x, x', theta1, theta1', theta2, theta2')."""
    _, x_dot, theta1, theta1_dot, theta2, theta2_dot = state
    x_acc, theta1_acc, theta2_acc = accelerations(force, x_dot, theta1, theta1_dot, theta2, theta2_dot)
    return (x_dot, x_acc, theta1_dot, theta1_acc, theta2_dot, theta2_acc)


def rk4_step(force, state, tau=TAU):
    """One fourth-order Runge-Kutta step of length `tau` with the force held;
    written out in scalars, since a success takes 200,000 of them."""
    x, v, a, w, b, u = state
    half = 0.5 * tau
    v1, w1, u1 = v, w, u
    dv1, dw1, du1 = accelerations(force, v1, a, w1, b, u1)
    v2, w2, u2 = v + half * dv1, w + half * dw1, u + half * du1
    dv2, dw2, du2 = accelerations(force, v2, a + half * w1, w2, b + half * u1, u2)
    v3, w3, u3 = v + half * dv2, w + half * dw2, u + half * du2
    dv3, dw3, du3 = accelerations(force, v3, a + half * w2, w3, b + half * u2, u3)
    v4, w4, u4 = v + tau * dv3, w + tau * dw3, u + tau * du3
    dv4, dw4, du4 = accelerations(force, v4, a + tau * w3, w4, b + tau * u3, u4)
    sixth = tau / 6.0
    return (x + sixth * (v1 + 2.0 * v2 + 2.0 * v3 + v4),
            v + sixth * (dv1 + 2.0 * dv2 + 2.0 * dv3 + dv4),
            a + sixth * (w1 + 2.0 * w2 + 2.0 * w3 + w4),
            w + sixth * (dw1 + 2.0 * dw2 + 2.0 * dw3 + dw4),
            b + sixth * (u1 + 2.0 * u2 + 2.0 * u3 + u4),
            u + sixth * (du1 + 2.0 * du2 + 2.0 * du3 + du4))


def failed(state):
    """The cart has left the track or a pole has fallen past 36 degrees (or
    the state is not a number)."""
    x, _, theta1, _, theta2, _ = state
    return not (abs(x) <= TRACK_LIMIT and abs(theta1) <= ANGLE_LIMIT and abs(theta2) <= ANGLE_LIMIT)


@dataclass(frozen=True)
class DoublePole:
    """Double pole balancing, with velocities (6 inputs) or without (3 inputs:
    cart position and the two angles, for a recurrent network).

    The long pole starts at 1 degree, the short one upright, the cart at rest
    in the middle (Stanley & Miikkulainen 2002, Gomez et al. 2008; some
    papers start the long pole at 4.5 degrees: `initial_degrees`).  One
    output y in [0, 1] (a sigmoid) pushes with 10 * (2y - 1) newtons, clipped
    to 10 N for outputs beyond that range; an output that is not a number
    fails the episode.
    Inputs are scaled as in the literature: x / 4.8, x' / 2, theta / 0.52,
    theta' / 2.

    morvane's networks for the task start with no hidden node with
    velocities, and with one hidden node without them (`model_size`): a
    recurrent network needs a hidden node to carry anything from one step to
    the next, since output nodes feed nothing, and one self-connected node
    is enough to estimate the velocities from the positions it has seen.
    Beta needs about four times fewer evaluations starting there than when
    it has to grow that node first; more starting nodes made it slower.

    With velocities the loss is minus the steps balanced; without them it is
    minus Gruau's fitness over the first 1000 steps: 0.1 * t / 1000 plus
    0.9 * 0.75 / the sum of |x| + |x'| + |theta1| + |theta1'| over the last
    100 of the t steps balanced (t at most 1000; the second term is 0 below
    100 steps), which rewards calm control over jiggling, as Gruau, Whitley
    and Pyeatt (1996) defined it and the NEAT and CoSyNE papers used it.  Either way a
    candidate solves the task by balancing both poles for 100,000 steps;
    the generalisation test over 625 starting states of some papers is not
    part of the criterion."""
    velocities: bool = True
    initial_degrees: float = 1.0
    max_steps: int = SUCCESS_STEPS

    @property
    def name(self):
        return "double_pole" if self.velocities else "double_pole_nv"

    inputs = property(lambda self: 6 if self.velocities else 3)
    outputs = 1
    recurrent = property(lambda self: not self.velocities)
    model_size = property(lambda self: -1 if self.velocities else self.inputs + self.outputs + 1)
    output_activation = "sigmoid"
    beta_options = property(lambda self: dict(BALANCING_BETA_OPTIONS))

    def initial_state(self):
        return (0.0, 0.0, math.radians(self.initial_degrees), 0.0, 0.0, 0.0)

    def observe(self, state):
        x, x_dot, theta1, theta1_dot, theta2, theta2_dot = state
        if self.velocities:
            return [x / 4.8, x_dot / 2.0, theta1 / 0.52, theta1_dot / 2.0, theta2 / 0.52, theta2_dot / 2.0]
        return [x / 4.8, theta1 / 0.52, theta2 / 0.52]

    def episode(self, act, reset):
        """(steps balanced, Gruau's damping sum over the last DAMPING_WINDOW
        of the first DAMPING_STEPS steps balanced, or None below
        DAMPING_WINDOW steps).  The physics runs compiled where a C compiler
        is at hand, in Python otherwise: the same numbers either way."""
        physics = compiled_physics()
        if physics is None:
            return self.episode_in_python(act, reset)
        return self.episode_compiled(physics, act, reset)

    def episode_compiled(self, physics, act, reset):
        reset()
        state = (ctypes.c_double * 7)(*self.initial_state())
        advance, observe = physics.double_pole_act, self.observe
        recent = collections.deque(maxlen=DAMPING_WINDOW)
        for step in range(self.max_steps):
            if advance(state, float(act(observe(state[:6]))[0])):
                return step, damping_of(recent)
            if step < DAMPING_STEPS:
                recent.append(state[6])
        return self.max_steps, damping_of(recent)

    def episode_in_python(self, act, reset):
        reset()
        state = self.initial_state()
        recent = collections.deque(maxlen=DAMPING_WINDOW)
        for step in range(self.max_steps):
            output = act(self.observe(state))[0]
            if not math.isnan(output):
                force = FORCE * max(-1.0, min(1.0, 2.0 * output - 1.0))
                for _ in range(RK4_STEPS_PER_ACTION):
                    state = rk4_step(force, state)
            if math.isnan(output) or failed(state):
                return step, damping_of(recent)
            if step < DAMPING_STEPS:
                recent.append(abs(state[0]) + abs(state[1]) + abs(state[2]) + abs(state[3]))
        return self.max_steps, damping_of(recent)

    def loss(self, act, reset):
        """(loss, solved) of one candidate."""
        steps, damping = self.episode(act, reset)
        solved = steps >= self.max_steps
        if self.velocities:
            return -float(steps), solved
        return -gruau_fitness(steps, damping), solved


PHYSICS_SOURCE = pathlib.Path(__file__).with_name("double_pole.c")
# No contraction into fused multiply-adds and no fast math: the compiled
# physics must round exactly as Python does.
PHYSICS_FLAGS = ["-O2", "-ffp-contract=off", "-fno-fast-math", "-fPIC", "-shared"]


@functools.lru_cache(maxsize=None)
def compiled_physics():
    """double_pole.c built (once per source, in the temporary directory) and
    loaded, or None where no C compiler builds it or
    MORVANE_BENCH_PYTHON_PHYSICS is set."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if os.environ.get("MORVANE_BENCH_PYTHON_PHYSICS") or compiler is None or not PHYSICS_SOURCE.exists():
        return None
    digest = hashlib.sha256(PHYSICS_SOURCE.read_bytes() + " ".join([compiler] + PHYSICS_FLAGS).encode()).hexdigest()
    folder = pathlib.Path(tempfile.gettempdir()) / f"morvane-benchmarks-{os.getuid()}"
    library = folder / f"double_pole-{digest[:16]}.so"
    partial = folder / f"{library.name}.{os.getpid()}"
    try:
        folder.mkdir(mode=0o700, exist_ok=True)
        # The temporary directory is shared: load only from a folder of this
        # user's that nobody else may write into.
        status = folder.stat()
        if status.st_uid != os.getuid() or status.st_mode & 0o022:
            return None
        if not library.exists():
            # Built under a name of its own and renamed, so that parallel
            # runs never load a half-written library.
            subprocess.run([compiler, *PHYSICS_FLAGS, "-o", str(partial), str(PHYSICS_SOURCE), "-lm"],
                           check=True, capture_output=True)
            os.replace(partial, library)
        physics = ctypes.CDLL(str(library))
    except (OSError, subprocess.CalledProcessError):
        partial.unlink(missing_ok=True)
        return None
    physics.double_pole_constants.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_int]
    physics.double_pole_act.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_double]
    physics.double_pole_act.restype = ctypes.c_int
    constants = (GRAVITY, CART_MASS, M1, M2, L1, L2, ML1, ML2, CART_FRICTION, POLE_FRICTION, FORCE, TAU,
                 TRACK_LIMIT, ANGLE_LIMIT)
    physics.double_pole_constants((ctypes.c_double * len(constants))(*constants), RK4_STEPS_PER_ACTION)
    return physics


def damping_of(recent):
    """The sum of a full window of jiggles, None while it is not full."""
    return math.fsum(recent) if len(recent) == DAMPING_WINDOW else None


def gruau_fitness(steps, damping):
    """0.1 f1 + 0.9 f2 of Gruau et al. (1996) over the first 1000 steps;
    `damping` is None below 100 steps, where f2 is 0."""
    counted = min(steps, DAMPING_STEPS)
    calm = 0.75 / max(damping, 1e-9) if damping is not None else 0.0
    return 0.1 * counted / DAMPING_STEPS + 0.9 * calm


# ---------------------------------------------------------------- CartPole

@dataclass
class CartPole:
    """gymnasium's CartPole-v1 to 500 steps, one episode per candidate from
    the run's seeded starting state.  One output y: push right when y > 0.5.
    The loss is minus the steps balanced; 500 steps solve it."""
    seed: int = 0
    max_steps: int = 500
    name = "cartpole"
    inputs, outputs, recurrent, output_activation = 4, 1, False, "sigmoid"
    model_size = -1
    beta_options = property(lambda self: dict(BALANCING_BETA_OPTIONS))
    environment: object = None

    def loss(self, act, reset):
        import gymnasium

        if self.environment is None:
            self.environment = gymnasium.make("CartPole-v1", max_episode_steps=self.max_steps)
        reset()
        observation, _ = self.environment.reset(seed=self.seed)
        steps = 0
        while True:
            action = int(act(observation.tolist())[0] > 0.5)
            observation, _, terminated, truncated, _ = self.environment.step(action)
            steps += 1
            if terminated or truncated:
                return -float(steps), steps >= self.max_steps


# ---------------------------------------------------------------- data tasks

@dataclass
class DataTask:
    """Training and validation arrays with a loss on predictions.  `solved`,
    where given, tells from the training predictions whether a candidate
    solves the task (XOR); the other tasks are judged at the end of a fixed
    budget by the validation figure against `target`."""
    name: str
    x: np.ndarray
    y: np.ndarray
    x_val: np.ndarray
    y_val: np.ndarray
    output_activation: str
    kind: str = "mse"  # "mse", or "crossentropy" over logits with integer labels
    solved: object = None
    target: float | None = None
    target_higher: bool = False  # targets of accuracies are met from above
    dataset_loss: str | None = None  # morvane's own loss for the task, where it has one
    # Options of morvane's Beta for this task, chosen on the training arrays
    # alone (see `cross_validate`); the other systems run as they are.
    beta_options: dict = field(default_factory=dict)
    inputs = property(lambda self: self.x.shape[1])
    outputs = property(lambda self: 10 if self.kind == "crossentropy" else self.y.shape[1])
    recurrent = False
    model_size = -1

    def error(self, predictions, y):
        if self.kind == "crossentropy":
            return crossentropy(predictions, y)
        return float(np.mean((predictions - y) ** 2))

    def loss(self, predict):
        """(training loss, solved) of one candidate."""
        predictions = np.asarray(predict(self.x), dtype=float)
        value = self.error(predictions, self.y)
        if not math.isfinite(value):
            value = math.inf
        return value, bool(self.solved is not None and self.solved(predictions))

    def validation(self, predict):
        """The reported figure: validation MSE, or test accuracy for classes."""
        predictions = np.asarray(predict(self.x_val), dtype=float)
        if self.kind == "crossentropy":
            return float(np.mean(predictions.argmax(axis=1) == self.y_val))
        return self.error(predictions, self.y_val)


def crossentropy(logits, labels):
    """Mean softmax cross-entropy of integer labels, stable for large logits."""
    shifted = logits - logits.max(axis=1, keepdims=True)
    log_sums = np.log(np.exp(shifted).sum(axis=1))
    return float(np.mean(log_sums - shifted[np.arange(len(labels)), labels]))


def xor():
    """XOR: solved when all four outputs are on the right side of 0.5, the
    criterion of NEAT's paper; the loss is the mean squared error."""
    x = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
    y = np.array([[0.0], [1.0], [1.0], [0.0]])
    return DataTask("xor", x, y, x, y, "sigmoid",
                    solved=lambda predictions: bool(np.all((predictions > 0.5) == (y > 0.5))))


# Beta's weight decay on diabetes: the lowest mean squared error of
# `cross_validate` on the 331 training samples alone (ten folds, six repeats,
# two seeds each: `--cross-validate 0.01,0.015,0.02,0.025,0.03,0.035,0.04,0.05
# --repeats 6` gives 0.4832, 0.4703, 0.4625, 0.4609, 0.4614, 0.4627, 0.4648,
# 0.4710).  The held-out quarter played no part in the choice.
DIABETES_WEIGHT_DECAY = 0.025


def diabetes():
    """scikit-learn's diabetes data with the quarter that
    examples/diabetes_regression.py holds out for its test held out here too;
    every system trains on all the other 331 samples, as a user who does no
    early stopping would (the example's validation fifth serves only its
    early stopping).  Inputs and target are standardised on the training
    part; judged by the held-out quarter's MSE.  Beta shrinks its weights
    here (`DIABETES_WEIGHT_DECAY`): grown nodes fit the training samples'
    noise without it."""
    from sklearn.datasets import load_diabetes
    from sklearn.model_selection import train_test_split

    x, y = load_diabetes(return_X_y=True)
    x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.25, random_state=0)
    mean, scale = x_train.mean(axis=0), x_train.std(axis=0)
    y_mean, y_scale = y_train.mean(), y_train.std(ddof=1)
    return DataTask("diabetes", (x_train - mean) / scale, ((y_train - y_mean) / y_scale)[:, None],
                    (x_test - mean) / scale, ((y_test - y_mean) / y_scale)[:, None], "linear", target=0.51,
                    beta_options={"weight_decay": DIABETES_WEIGHT_DECAY})


def sinx():
    """sin(x) * x on [-3, 3]: 200 random training points, 500 evenly spaced
    validation points."""
    x = np.random.default_rng(0).uniform(-3.0, 3.0, (200, 1))
    x_val = np.linspace(-3.0, 3.0, 500)[:, None]
    return DataTask("sinx", x, np.sin(x) * x, x_val, np.sin(x_val) * x_val, "linear", target=0.01)


def digits():
    """scikit-learn's digits (64 inputs, 10 classes, pixels / 16), a fixed
    75/25 split; trained on cross-entropy of the logits, judged by the test
    accuracy."""
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    x, y = load_digits(return_X_y=True)
    x_train, x_test, y_train, y_test = train_test_split(x / 16.0, y, test_size=0.25, random_state=0,
                                                        stratify=y)
    return DataTask("digits", x_train, y_train, x_test, y_test, "linear", kind="crossentropy",
                    target=0.93, target_higher=True, dataset_loss="sparse_categorical_crossentropy")


def linear_baseline(task):
    """scikit-learn's plain model on the same split: linear regression's
    validation MSE, or logistic regression's test accuracy."""
    from sklearn.linear_model import LinearRegression, LogisticRegression

    if task.kind == "crossentropy":
        fitted = LogisticRegression(max_iter=5000).fit(task.x, task.y)
        return float(np.mean(fitted.predict(task.x_val) == task.y_val))
    fitted = LinearRegression().fit(task.x, task.y)
    return float(np.mean((fitted.predict(task.x_val) - task.y_val) ** 2))


def make(name, seed=0):
    """The task called `name`; `seed` picks CartPole's starting state."""
    makers = {
        "xor": xor,
        "cartpole": lambda: CartPole(seed=seed),
        "double_pole": lambda: DoublePole(velocities=True),
        "double_pole_nv": lambda: DoublePole(velocities=False),
        "diabetes": diabetes,
        "sinx": sinx,
        "digits": digits,
    }
    if name not in makers:
        raise ValueError(f"unknown task {name!r}; known: {', '.join(makers)}")
    return makers[name]()


TASKS = ["xor", "cartpole", "double_pole", "double_pole_nv", "diabetes", "sinx", "digits"]


# ---------------------------------------------------------------- morvane

def genome_controller(genome):
    """(act, reset) for a morvane Genome or Model: one sample per step."""
    buffer = np.zeros(genome.inputs)

    def act(observation):
        buffer[:] = observation
        return genome.predict(buffer)

    return act, genome.clear


def score_candidate(task, run, candidate, controller):
    """Loss of one candidate, recorded in `run`."""
    if isinstance(task, DataTask):
        loss, solved = task.loss(candidate.predict)
    else:
        loss, solved = task.loss(*controller(candidate))
    return run.record(loss, solved, candidate)


def fitness(task, run):
    """A fitness function for `Model.func_evolve`: one loss per genome,
    recorded in `run` (which ends the call with Finished)."""
    def scores(genomes):
        return np.array([score_candidate(task, run, genome, genome_controller) for genome in genomes])

    return scores


PLAIN_BETA = "beta-plain"


def optimizer_for(task, optimizer):
    """`optimizer` as compile takes it: "beta" with the task's options for
    Beta, where it has some; PLAIN_BETA is Beta with its defaults."""
    import morvane

    if optimizer == PLAIN_BETA:
        return "beta"
    options = getattr(task, "beta_options", None)
    return morvane.optimizers.Beta(**options) if optimizer == "beta" and options else optimizer


def morvane_search(task, run, optimizer="alpha", pop_size=150, size=None, seed=0, verbose=0):
    """Searches with morvane until `run` ends it; returns `run`.  `size` is
    the model's starting node count, the task's own (`model_size`) when
    None."""
    import morvane

    morvane.set_random_seed(seed)
    model = morvane.Model(task.inputs, task.outputs, size=task.model_size if size is None else size,
                          recurrent=task.recurrent,
                          output_activation=task.output_activation)
    optimizer = optimizer_for(task, optimizer)
    if task_has_dataset_loss(model, task, optimizer):
        return dataset_search(model, task, run, pop_size, verbose)
    model.compile(optimizer=optimizer)
    if isinstance(task, DataTask) and task.target is not None:
        return budgeted_search(model, task, run, pop_size, verbose)
    try:
        while True:
            model.func_evolve(fitness(task, run), pop_size=pop_size, epochs=10**5, verbose=verbose)
    except Finished:
        pass
    return run


def budgeted_search(model, task, run, pop_size, verbose):
    """Spends the run's whole budget and leaves in `run.best` the network the
    optimizer returns: with Beta's weight decay the best by the shrunk loss,
    which the training loss alone would not pick.  Genomes handed over once
    the budget is spent are not scored (their loss is infinite, no network
    can win with it), and the epoch that holds them is the last."""
    import morvane

    spent = False

    def scores(genomes):
        nonlocal spent
        losses = []
        for genome in genomes:
            loss = math.inf
            if not spent:
                loss, solved = task.loss(genome.predict)
                try:
                    run.record(loss, solved, genome)
                except Finished:
                    spent = True
            losses.append(loss)
        return np.array(losses)

    class BudgetSpent(morvane.callbacks.Callback):
        def on_epoch_end(self, epoch, logs=None):
            self.model.stop_training = spent

    model.func_evolve(scores, pop_size=pop_size, epochs=10**9, verbose=verbose, callbacks=[BudgetSpent()])
    run.best, run.best_loss = model, task.loss(model.predict)[0]
    return run


def cross_validate(task, optimizer, decays, budget, folds=10, repeats=3, seeds=2, pop_size=150):
    """{weight decay: mean validation error} of Beta over `repeats` times
    `folds` splits of the task's training arrays alone, `seeds` runs per
    split, each spending `budget` evaluations: how a task's weight decay is
    chosen without looking at its validation arrays."""
    splits = []
    for repeat in range(repeats):
        parts = np.array_split(np.random.default_rng(repeat).permutation(len(task.x)), folds)
        splits += [(np.concatenate(parts[:k] + parts[k + 1:]), parts[k]) for k in range(folds)]
    errors = {}
    for decay in decays:
        found = []
        for number, (train, test) in enumerate(splits):
            fold = DataTask("fold", task.x[train], task.y[train], task.x[test], task.y[test], task.output_activation,
                            kind=task.kind, target=math.inf, beta_options={**task.beta_options, "weight_decay": decay})
            for seed in range(1, seeds + 1):
                fitted = morvane_search(fold, Run(budget=budget), optimizer, pop_size, seed=seed + 10 * number).best
                found.append(fold.validation(fitted.predict))
        errors[decay] = float(np.mean(found))
    return errors


def task_has_dataset_loss(model, task, optimizer):
    """Compiles `model` with the task's own loss when morvane knows it."""
    if getattr(task, "dataset_loss", None) is None:
        return False
    try:
        model.compile(optimizer=optimizer, loss=task.dataset_loss)
    except ValueError:
        return False
    return True


def dataset_search(model, task, run, pop_size, verbose):
    """Trains with `evolve` on the task's arrays, which scores the candidates
    of a generation together, until the run's time is up.  Evaluations are
    not counted on this path; the model ends as the run's best candidate."""
    import morvane

    class TimeLimit(morvane.callbacks.Callback):
        def on_epoch_end(self, epoch, logs=None):
            if run.cpu_seconds() >= run.seconds:
                self.model.stop_training = True

    model.evolve(task.x, task.y, pop_size=pop_size, epochs=10**5, verbose=verbose, callbacks=[TimeLimit()])
    run.best, run.best_loss = model, model.evaluate(task.x, task.y)[0]
    return run


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs one morvane search on one task.")
    parser.add_argument("task", choices=TASKS)
    parser.add_argument("--optimizer", default="alpha")
    parser.add_argument("--pop", type=int, default=150)
    parser.add_argument("--size", type=int, help="the model's starting node count (default: the task's)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--budget", type=int, default=30_000, help="evaluations")
    parser.add_argument("--seconds", type=float, default=math.inf)
    parser.add_argument("--verbose", type=int, default=0)
    parser.add_argument("--cross-validate", metavar="DECAYS",
                        help="comma-separated weight decays of Beta to compare by cross-validation on the "
                             "training part of a regression task, instead of one search")
    parser.add_argument("--repeats", type=int, default=3, help="cross-validation: times the ten folds are redrawn")
    parser.add_argument("--seeds", type=int, default=2, help="cross-validation: seeded runs per fold, at most 10")
    arguments = parser.parse_args(argv)
    if not 1 <= arguments.seeds <= 10:
        # Fold k's runs take the seeds 10 k + 1 onwards: more than ten would
        # repeat the next fold's.
        parser.error("--seeds must be from 1 to 10")
    task = make(arguments.task, arguments.seed)
    if arguments.cross_validate:
        decays = [float(value) for value in arguments.cross_validate.split(",")]
        for decay, error in cross_validate(task, "beta", decays, arguments.budget, repeats=arguments.repeats,
                                            seeds=arguments.seeds, pop_size=arguments.pop).items():
            print(f"{task.name}, Beta weight_decay {decay:g}: cross-validated MSE {error:.5f}")
        return 0
    run = morvane_search(task, Run(budget=arguments.budget, seconds=arguments.seconds), arguments.optimizer,
                         arguments.pop, arguments.size, arguments.seed, arguments.verbose)
    seconds = time.perf_counter() - run.started
    outcome = f"solved after {run.solved_at} evaluations" if run.solved_at else "not solved"
    print(f"{task.name} with {arguments.optimizer}: {outcome}, {run.evaluations} evaluated in {seconds:.1f} s, "
          f"best loss {run.best_loss:.6g}")
    if isinstance(task, DataTask) and run.best is not None:
        print(f"validation: {task.validation(run.best.predict):.6g}")


if __name__ == "__main__":
    sys.exit(main())
