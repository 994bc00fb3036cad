"""The benchmark runner still runs end to end: its smoke mode on one task.
Timings are the runner's business, never asserted here."""
import json
import pathlib
import subprocess
import sys


def runner():
    for folder in pathlib.Path(__file__).resolve().parents:
        script = folder / "benchmarks" / "run.py"
        if script.is_file():
            return script
    raise FileNotFoundError("benchmarks/run.py")


def run(*arguments):
    done = subprocess.run([sys.executable, str(runner()), *arguments], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_quick_run_reports_the_task_and_shows_it_again_from_its_file(tmp_path):
    report = tmp_path / "report.json"
    assert "xor" in run("--quick", "--tasks", "xor", "--json", str(report))
    (row,) = json.loads(report.read_text())["results"]
    assert row["task"] == "xor" and row["measured"]["morvane"]["per_generation"] > 0
    shown = run("--report", str(report), "--baseline", str(report), "--markdown")
    assert "| xor |" in shown and "| xor per generation |" in shown
