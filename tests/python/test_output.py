"""Where the lines of evolve and func_evolve go: the process's standard
output byte for byte while sys.stdout is that stream, otherwise sys.stdout
itself (redirect_stdout, a notebook kernel)."""
import contextlib
import io
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import morvane


def terminal_view(text):
    """What a terminal (or a notebook) shows: a carriage return goes back to
    the start of the line, and later text replaces what was there."""
    shown = []
    for line in text.split("\n"):
        shown.append(line.split("\r")[-1])
    return "\n".join(shown)


def small_run(batch_size=-1, **kwargs):
    model = morvane.Model(2, 1)
    model.compile(loss="mse")
    x = np.linspace(0.0, 1.0, 40).reshape(20, 2)
    return model.evolve(x, x[:, :1], pop_size=4, epochs=2, batch_size=batch_size, **kwargs)


def test_redirect_stdout_captures_warning_and_progress_lines(capfd):
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        history = small_run(batch_size=1)
    text = buffer.getvalue()
    assert text.startswith("WARNING! The batch size is less than 10% the number of samples")
    assert text.count("\n") == 3  # the warning and one finished line per epoch
    # twenty batches per epoch: nineteen overwritten lines and one that stays
    assert text.count("\rEpoch 1/2 - ") == 20
    assert f"loss*: {history['loss'][1]:f}\n" in text
    assert capfd.readouterr().out == ""


def test_redirect_stdout_captures_func_evolve_lines(capfd):
    model = morvane.Model(2, 1)
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=3, epochs=2)
    assert re.fullmatch(r"(\rEpoch [12]/2 - \d+ms - loss: 0\.000000\n){2}", buffer.getvalue())
    assert capfd.readouterr().out == ""


def test_process_stdout_keeps_bytes_and_order_with_prints():
    """A child process whose sys.stdout is its own file descriptor 1: the
    lines come through the C library unchanged, after text the interpreter
    was still holding."""
    script = textwrap.dedent("""
        import numpy as np, morvane
        model = morvane.Model(2, 1)
        model.compile(loss="mse")
        x = np.linspace(0.0, 1.0, 40).reshape(20, 2)
        print("before", end="")
        history = model.evolve(x, x[:, :1], pop_size=4, epochs=1, batch_size=10)
        print("after", history["loss"][0])
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, check=True)
    out = result.stdout.decode()
    assert re.fullmatch(
        r"before\rEpoch 1/1 - 1/2 \[=+>\.+\] - ETA: \d+ms - loss\*: -?\d+\.\d{6}"
        r"\rEpoch 1/1 - 2/2 \[={30}\] - \d+ms \d+ms/step - loss\*: -?\d+\.\d{6}\n"
        r"after \S+\n", out), repr(out)


def test_notebook_cell_shows_the_lines_in_order():
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    source = textwrap.dedent("""
        import numpy as np, morvane
        model = morvane.Model(2, 1)
        model.compile(loss="mse")
        x = np.linspace(0.0, 1.0, 40).reshape(20, 2)
        print("before")
        history = model.evolve(x, x[:, :1], pop_size=4, epochs=2, batch_size=5)
        print("after")
    """)
    notebook = nbformat.v4.new_notebook()
    notebook.cells.append(nbformat.v4.new_code_cell(source))
    nbclient.NotebookClient(notebook, timeout=120, kernel_name="python3").execute()
    outputs = notebook.cells[0].outputs
    assert {output["name"] for output in outputs} == {"stdout"}
    shown = terminal_view("".join(output["text"] for output in outputs)).splitlines()
    assert shown[0] == "before" and shown[-1] == "after"
    assert len(shown) == 4
    for epoch, line in enumerate(shown[1:3], start=1):
        assert re.fullmatch(rf"Epoch {epoch}/2 - 4/4 \[={{30}}\] - \d+ms \d+ms/step - loss\*: \d+\.\d{{6}}", line)
