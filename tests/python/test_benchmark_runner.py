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


def test_quick_beta_row_counts_what_each_optimizer_scored(tmp_path):
    report = tmp_path / "report.json"
    assert "| beta |" in run("--quick", "--tasks", "beta", "--json", str(report), "--markdown")
    (row,) = json.loads(report.read_text())["results"]
    alpha, beta = row["measured"]["alpha"], row["measured"]["beta"]
    # Alpha scores its parents once, then pop_size children per generation.
    assert alpha["candidates"] == 100 * 4
    # Beta scores whole generations until pop_size are reached each epoch.
    assert 3 * 100 <= beta["candidates"] < 3 * 200
    assert beta["per_candidate_sample"] > 0
    assert alpha["final_pass_sample"] > 0 and beta["final_pass_sample"] > 0


def test_quick_threads_table_has_the_machine_yardstick_under_every_load(tmp_path):
    report = tmp_path / "report.json"
    shown = run("--quick", "--tasks", "threads", "--json", str(report), "--markdown")
    assert "| idle |" in shown and "| 2 busy processes |" in shown.split("The machine itself")[1]
    (row,) = json.loads(report.read_text())["results"]
    for load in (0, 2):
        yardstick = row["measured"][f"machine {load}"]
        assert yardstick["lone"] > 0 and yardstick["pair"] > 0 and yardstick["speedup"] > 0
