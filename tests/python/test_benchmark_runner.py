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


def test_quick_run_reports_the_task(tmp_path):
    report = tmp_path / "report.json"
    done = subprocess.run(
        [sys.executable, str(runner()), "--quick", "--tasks", "xor", "--json", str(report)],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert "xor" in done.stdout
    (row,) = json.loads(report.read_text())["results"]
    assert row["task"] == "xor" and row["measured"]["morvane"]["per_generation"] > 0
