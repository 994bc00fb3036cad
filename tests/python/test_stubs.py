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
