"""The type stubs shipped with the package match the module: mypy's stubtest
imports the installed package and compares every name and signature."""
import pathlib
import subprocess
import sys

import pytest

import morvane

pytest.importorskip("mypy.stubtest", reason="mypy is not installed (pip install mypy)")

ALLOWLIST = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")
# Its mypy settings let the check pass without the optional packages.
PYPROJECT = pathlib.Path(__file__).parents[2] / "pyproject.toml"


def test_stubs_ship_with_the_package():
    package = pathlib.Path(morvane.__file__).parent
    assert (package / "py.typed").is_file()
    assert {path.name for path in package.glob("*.pyi")} >= {"__init__.pyi", "_core.pyi", "callbacks.pyi",
                                                              "optimizers.pyi"}


def test_stubs_match_the_module(tmp_path):
    # Run away from the source tree, so that the installed package is checked.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "morvane", "--allowlist", str(ALLOWLIST),
         "--mypy-config-file", str(PYPROJECT)],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


USER_CODE = '''
import numpy as np
import morvane
from morvane.callbacks import EarlyStopping
from morvane.optimizers import Alpha

model = morvane.Model(2, 1, size=4, output_activation="linear")
model.compile(Alpha(0.5), loss="mse", metrics=["mae"], monitors=["size"])
history: dict[str, list[float]] = model.evolve(
    [[0, 1], [1, 0]], [1.0, 1.0], pop_size=4, epochs=2, validation_data=([[0, 0]], [0]),
    callbacks=[EarlyStopping(patience=2, restore_best_weights=True)])
prediction: np.ndarray = model.predict(np.zeros((3, 2), dtype=np.float32))
loss: float = model.evaluate([[0, 1]], [1])[0]
bias: float = model.get_nodes()[0][1]["bias"]
weight: float = model.get_connections()[0][2]["weight"]


def fitness(genomes: list[morvane.Genome]) -> list[float]:
    return [genome.size + len(genome.get_connections()) for genome in genomes]


model.func_evolve(fitness, pop_size=4, epochs=1, validation_func=lambda genome: float(genome.size))
version: str = morvane.__version__
model.size = 3  # type: ignore[misc]
morvane.Model("2", 1)  # type: ignore[arg-type]
'''


def test_stubs_type_a_users_code(tmp_path):
    """A script written as the README shows type-checks, and the checker
    refuses what the module refuses (the ignores must be needed)."""
    (tmp_path / "user.py").write_text(USER_CODE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--warn-unused-ignores", "--no-incremental",
         "--config-file", str(PYPROJECT), "user.py"],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
