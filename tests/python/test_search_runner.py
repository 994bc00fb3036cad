"""The search runner still runs end to end: its smoke mode on two tasks,
with neat-python beside morvane when it is installed.  Success rates and
evaluation counts are the runner's business, never asserted here."""
import json
import pathlib
import subprocess
import sys


def runner():
    for folder in pathlib.Path(__file__).resolve().parents:
        script = folder / "benchmarks" / "search.py"
        if script.is_file():
            return script
    raise FileNotFoundError("benchmarks/search.py")


def neat_installed():
    try:
        import neat  # noqa: F401
    except ImportError:
        return False
    return True


def test_quick_run_prints_a_row_per_system_and_task_and_keeps_every_run(tmp_path):
    systems = ["alpha", "beta", "beta-plain"] + (["neat-python"] if neat_installed() else [])
    report = tmp_path / "search.json"
    done = subprocess.run([sys.executable, str(runner()), "--quick", "--tasks", "xor,double_pole,sinx",
                           "--systems", ",".join(systems), "--json", str(report), "--markdown"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    for system in systems:
        assert f"| xor | {system} | " in done.stdout and f"| double_pole | {system} | " in done.stdout
    assert "| sinx | linear regression | - |" in done.stdout
    saved = json.loads(report.read_text())
    assert len(saved["runs"]) == 2 * 3 * len(systems)
    assert all(run["evaluations"] > 0 for run in saved["runs"])


def test_unknown_task_is_refused():
    done = subprocess.run([sys.executable, str(runner()), "--tasks", "chess"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 2 and "unknown task 'chess'" in done.stderr
