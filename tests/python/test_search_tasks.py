"""The search benchmark's tasks: the double pole's physics against hand
values and a fine reference integration, and the run's book-keeping."""
import importlib.machinery
import math
import pathlib
import sys
import types

import numpy as np
import pytest


def load_tasks():
    for folder in pathlib.Path(__file__).resolve().parents:
        path = folder / "benchmarks" / "tasks.py"
        if path.is_file():
            # Registered before it runs, as an import would, so that its
            # dataclasses can find their module.
            loader = importlib.machinery.SourceFileLoader("search_tasks", str(path))
            module = types.ModuleType(loader.name)
            module.__file__ = str(path)
            sys.modules[loader.name] = module
            loader.exec_module(module)
            return module
    raise FileNotFoundError("benchmarks/tasks.py")


tasks = load_tasks()
REST = (0.0,) * 6


def test_upright_poles_at_rest_stay_without_force():
    state = REST
    for _ in range(10_000):
        state = tasks.rk4_step(0.0, state)
    assert state == REST


@pytest.mark.parametrize("force", [10.0, -10.0, 3.5])
def test_a_push_at_rest_accelerates_cart_and_tips_poles_back(force):
    # Upright and at rest every pole adds a quarter of its mass to the cart.
    x_acc, theta1_acc, theta2_acc = tasks.accelerations(force, 0.0, 0.0, 0.0, 0.0, 0.0)
    expected = force / (1.0 + 0.1 / 4 + 0.01 / 4)
    assert x_acc == pytest.approx(expected, rel=1e-12)
    assert theta1_acc == pytest.approx(-0.75 * expected / 0.5, rel=1e-12)
    assert theta2_acc == pytest.approx(-0.75 * expected / 0.05, rel=1e-12)


def test_gravity_tips_a_leaning_pole_further_and_mirrors():
    state = (0.3, 0.2, 0.05, 0.1, -0.02, -0.3)
    mirrored = tuple(-value for value in state)
    derivatives = tasks.derivatives(1.5, state)
    assert tasks.derivatives(0.0, (0.0, 0.0, 0.05, 0.0, 0.0, 0.0))[3] > 0.0
    assert tasks.derivatives(-1.5, mirrored) == pytest.approx(tuple(-d for d in derivatives), rel=1e-12)


def test_rk4_follows_a_fine_reference_integration_to_fourth_order():
    scipy_integrate = pytest.importorskip("scipy.integrate")
    start, force, seconds = (0.1, 0.5, 0.04, 0.3, -0.03, 0.5), 4.0, 0.2  # the cart never stops
    reference = scipy_integrate.solve_ivp(lambda t, y: tasks.derivatives(force, y), (0.0, seconds), start,
                                          method="DOP853", rtol=1e-13, atol=1e-13).y[:, -1]

    def error(tau):
        state = start
        for _ in range(round(seconds / tau)):
            state = tasks.rk4_step(force, state, tau)
        return np.max(np.abs(np.array(state) - reference))

    assert error(0.01) < 1e-4  # the short pole swings fast: about 5e-5
    assert error(0.01) / error(0.005) > 10.0  # 16 for a fourth-order method


@pytest.mark.parametrize("output, most", [(0.0, 100), (0.5, 100), (1.0, 100), (1e9, 100), (math.nan, 1)])
def test_a_constant_policy_fails_early(output, most):
    for velocities in (True, False):
        steps, damping = tasks.DoublePole(velocities=velocities).episode(lambda observation: [output], lambda: None)
        assert steps < most and damping is None


def linear_controller(weights, bias):
    return lambda observation: [1.0 / (1.0 + math.exp(-bias - sum(w * o for w, o in zip(weights, observation))))]


# Found by a small evolution strategy; it balances the full 100,000 steps
# from 1 and from 4.5 degrees.
BALANCING_WEIGHTS = [-2.55, -0.98, -10.22, -6.19, 6.37, 1.92]
BALANCING = linear_controller(BALANCING_WEIGHTS, -0.21)


def test_a_known_linear_controller_balances_and_its_mirror_falls():
    # With the physics' signs wrong it falls.
    weights = BALANCING_WEIGHTS
    task = tasks.DoublePole(max_steps=3000)
    assert task.episode(linear_controller(weights, -0.21), lambda: None)[0] == 3000
    assert task.episode(linear_controller([-w for w in weights], -0.21), lambda: None)[0] < 50


def test_losses_reward_steps_and_calm_control():
    task = tasks.DoublePole(velocities=True, max_steps=50)
    loss, solved = task.loss(lambda observation: [0.5], lambda: None)
    assert loss == -28.0 and not solved
    assert tasks.gruau_fitness(50, None) == pytest.approx(0.005)
    assert tasks.gruau_fitness(500, 7.5) == pytest.approx(0.05 + 0.9 * 0.1)
    assert tasks.gruau_fitness(1000, 7.5) == pytest.approx(0.1 + 0.9 * 0.1)


@pytest.mark.parametrize("let_go", [150, 600, 2000])
def test_the_damping_sums_the_last_hundred_steps_balanced_of_the_first_thousand(let_go):
    # The known controller balances, then pushes right from step let_go on:
    # the damping must be the jiggle of the last 100 steps balanced (at most
    # up to the 1000th), whether the run fails before 1000 steps or after.
    balancing = BALANCING
    jiggles, calls = [], []

    def act(observation):
        calls.append(None)
        if len(calls) > 1:  # the state each balanced step left
            x, x_dot, theta1, theta1_dot = (o * s for o, s in zip(observation[:4], (4.8, 2.0, 0.52, 2.0)))
            jiggles.append(abs(x) + abs(x_dot) + abs(theta1) + abs(theta1_dot))
        return [1.0] if len(jiggles) >= let_go else balancing(observation)

    steps, damping = tasks.DoublePole(max_steps=3000).episode(act, lambda: None)
    assert let_go < steps < 3000
    assert damping == pytest.approx(sum(jiggles[:min(steps, 1000)][-100:]), rel=1e-9)


def recurrent_controller(seed):
    """A small random recurrent controller on the observations: its state
    makes every run depend on every step before."""
    rng = np.random.default_rng(seed)
    weights, feedback = rng.normal(0.0, 3.0, (2, 3)), rng.normal(0.0, 0.8, 2)
    hidden = np.zeros(2)

    def act(observation):
        hidden[:] = np.tanh(weights @ np.asarray(observation)[[0, -3, -1]] + feedback * hidden)
        return [1.0 / (1.0 + math.exp(-hidden.sum()))]

    return act, lambda: hidden.fill(0.0)


def nan_after(steps, act):
    calls = []
    return lambda observation: [math.nan] if len(calls) >= steps or calls.append(None) else act(observation)


def balancing_without_velocities():
    """A recurrent controller found by Beta: its hidden node, fed back into
    itself, stands in for the velocities.  It balances from 1 degree."""
    hidden = [0.0]

    def act(observation):
        x, theta1, theta2 = observation
        hidden[0] = math.tanh(0.57 - 1.05 * x - 4.48 * theta1 + 3.44 * theta2 - 0.93 * hidden[0])
        return [1.0 / (1.0 + math.exp(0.88 + 0.29 * x - 1.32 * theta1 + 1.07 * theta2 - 3.32 * hidden[0]))]

    return act, lambda: hidden.__setitem__(0, 0.0)


@pytest.mark.parametrize("velocities, degrees, make", [
    (True, 4.5, lambda: (BALANCING, lambda: None)),
    (True, 4.5, lambda: (nan_after(700, BALANCING), lambda: None)),
    (True, 1.0, lambda: (lambda observation: [np.float32(0.7)], lambda: None)),
    (False, 1.0, balancing_without_velocities),
    (False, 1.0, lambda: (nan_after(1500, balancing_without_velocities()[0]), lambda: None)),
    *[(False, 4.5, lambda seed=seed: recurrent_controller(seed)) for seed in range(6)],
])
def test_the_compiled_physics_gives_the_same_episodes_as_python(velocities, degrees, make):
    if tasks.compiled_physics() is None:
        pytest.skip("no C compiler for the compiled physics")
    task = tasks.DoublePole(velocities=velocities, initial_degrees=degrees, max_steps=2500)
    assert task.episode_compiled(tasks.compiled_physics(), *make()) == task.episode_in_python(*make())


def test_the_compiled_physics_loads_only_from_a_folder_nobody_else_writes(tmp_path, monkeypatch):
    if tasks.compiled_physics() is None:
        pytest.skip("no C compiler for the compiled physics")
    monkeypatch.setattr(tasks.tempfile, "gettempdir", lambda: str(tmp_path))
    build = tasks.compiled_physics.__wrapped__
    assert build() is not None
    folder = next(tmp_path.iterdir())
    assert [path.suffix for path in folder.iterdir()] == [".so"]
    folder.chmod(0o777)
    assert build() is None
    monkeypatch.setenv("MORVANE_BENCH_PYTHON_PHYSICS", "1")
    folder.chmod(0o700)
    assert build() is None


def test_a_controller_sees_scaled_observations_and_is_reset():
    seen, resets = [], []
    task = tasks.DoublePole(velocities=False, initial_degrees=4.5)
    task.loss(lambda observation: seen.append(observation) or [0.5], lambda: resets.append(1))
    assert resets == [1] and len(seen[0]) == 3
    assert seen[0] == pytest.approx([0.0, math.radians(4.5) / 0.52, 0.0])


def test_run_ends_when_solved_or_spent():
    run = tasks.Run(budget=3)
    run.record(2.0, False, "a")
    with pytest.raises(tasks.Finished):
        run.record(1.0, True, "b")
    assert (run.solved_at, run.best_loss, run.best) == (2, 1.0, "b")
    spent = tasks.Run(budget=2)
    spent.record(5.0, False)
    with pytest.raises(tasks.Finished):
        spent.record(6.0, False)
    assert spent.solved_at is None and spent.best_loss == 5.0


def test_xor_is_solved_only_with_every_output_on_its_side():
    task = tasks.xor()
    assert task.loss(lambda x: np.array([[0.1], [0.9], [0.6], [0.4]]))[1]
    assert not task.loss(lambda x: np.array([[0.1], [0.9], [0.6], [0.6]]))[1]


def test_crossentropy_is_stable_for_extreme_logits():
    logits = np.array([[1e3, -1e3, 0.0], [0.0, 0.0, 0.0]])
    assert tasks.crossentropy(logits, np.array([0, 2])) == pytest.approx(math.log(3.0) / 2)


def test_diabetes_trains_on_every_sample_outside_the_held_out_quarter():
    pytest.importorskip("sklearn")
    task = tasks.diabetes()
    assert (len(task.x), len(task.x_val)) == (331, 111)
    # Standardised on the training part alone, so that the held-out quarter
    # plays no part in what the systems see.
    np.testing.assert_allclose(task.x.mean(axis=0), 0.0, atol=1e-12)
    np.testing.assert_allclose(task.x.std(axis=0), 1.0)
    assert task.y.std(ddof=1) == pytest.approx(1.0)
    # Together the two parts are the whole data set: no sample in both.
    together = np.vstack([task.x, task.x_val]).round(9)
    assert len(np.unique(together, axis=0)) == 442


def line_task(**options):
    """y = 3x on a few points; its validation arrays are NaN, so that any use
    of them shows."""
    x = np.linspace(-1.0, 1.0, 12)[:, None]
    nan = np.full_like(x, np.nan)
    return tasks.DataTask("line", x, 3.0 * x, nan, nan, "linear", target=math.inf, beta_options=options)


def test_a_budgeted_search_spends_its_budget_and_keeps_betas_choice():
    task = line_task(weight_decay=1.0, structure=False)
    run = tasks.morvane_search(task, tasks.Run(budget=300), "beta", pop_size=20, seed=1)
    assert run.evaluations == 300
    # The network Beta returns, shrunk by its weight decay: ridge regression's
    # weight here is 3 var(x) / (var(x) + 1), about 1.1, where the best
    # training loss would need 3.
    (_, _, connection), = run.best.get_connections()
    assert 0.8 < connection["weight"] < 1.5
    assert run.best_loss == task.loss(run.best.predict)[0]


@pytest.mark.parametrize("name, options", [("cartpole", "biases=False"), ("double_pole", "biases=False"),
                                           ("double_pole_nv", "biases=False"), ("diabetes", "weight_decay=0.025"),
                                           ("xor", None)])
def test_beta_runs_with_the_tasks_options_and_beta_plain_with_its_defaults(name, options):
    task = tasks.make(name)
    chosen = tasks.optimizer_for(task, "beta")
    assert (chosen == "beta") if options is None else repr(chosen).endswith(f"structure=True, {options})")
    assert tasks.optimizer_for(task, tasks.PLAIN_BETA) == "beta"


def test_cross_validation_sees_only_the_training_arrays():
    errors = tasks.cross_validate(line_task(structure=False), "beta", [0.0, 10.0], budget=60, folds=3, repeats=1,
                                  seeds=1, pop_size=10)
    assert list(errors) == [0.0, 10.0]
    assert all(math.isfinite(error) for error in errors.values())
    assert errors[10.0] > errors[0.0]


def test_the_command_line_cross_validates_with_its_repeats_and_seeds(monkeypatch, capsys):
    seen = {}

    def cross_validate(task, optimizer, decays, budget, **options):
        seen.update(options, task=task.name, decays=decays, budget=budget)
        return {decay: 0.5 for decay in decays}

    monkeypatch.setattr(tasks, "cross_validate", cross_validate)
    arguments = ["diabetes", "--cross-validate", "0.01,0.03", "--repeats", "6", "--seeds", "3", "--budget", "100"]
    assert tasks.main(arguments) == 0
    assert seen == {"task": "diabetes", "decays": [0.01, 0.03], "budget": 100, "repeats": 6, "seeds": 3,
                    "pop_size": 150}
    assert "diabetes, Beta weight_decay 0.03: cross-validated MSE 0.50000" in capsys.readouterr().out


@pytest.mark.parametrize("seeds", ["0", "11"])
def test_the_command_line_refuses_seeds_that_would_repeat_another_folds(seeds, capsys):
    with pytest.raises(SystemExit):
        tasks.main(["diabetes", "--cross-validate", "0.03", "--seeds", seeds])
    assert "--seeds must be from 1 to 10" in capsys.readouterr().err
