"""The example script runs against the simulated meter and writes its CSV
and PNG."""
import csv
import os
import subprocess
import sys

import pytest

from conftest import SOURCE


def test_wavelength_sweep(make_sim, tmp_path):
    sim = make_sim("--noise", "0.01", "--wavelength-window", "400:1100", "--wavelength", "1064")
    out = tmp_path / "sweep"
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "wavelength_sweep.py"), sim.port,
                           "--steps", "8", "--readings", "4", "--out", str(out)],
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"8 steps written to {out}.csv and {out}.png\n"
    with open(f"{out}.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [int(r["wavelength_nm"]) for r in rows] == [400, 500, 600, 700, 800, 900, 1000, 1100]
    assert all(float(r["mean"]) == pytest.approx(0.0123, rel=0.02) and r["unit"] == "W" for r in rows)
    assert (tmp_path / "sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Nine wavelength requests (1125): the eight steps, then back to 1064 nm.
    wavelengths = [line for line in sim.requests() if line.startswith("65 04 ")]
    assert len(wavelengths) == 9 and wavelengths[-1] == "65 04 28 04 00 00"


def code_block(path, last_line):
    """The indented example in a Markdown file, from `import kelvanto` to
    the paragraph's end after the line that contains last_line."""
    text = open(os.path.join(SOURCE, path), encoding="utf-8").read()
    start = text.index("    import kelvanto\n")
    block = text[start:text.index("\n\n", text.index(last_line, start))]
    return "\n".join(line[4:] for line in block.splitlines())


def run_example(code, sim, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(code.replace('"/dev/ttyUSB0"', repr(sim.port)))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_the_module_page_example(sim, tmp_path):
    code = code_block(os.path.join("docs", "python.md"), "for r in m.stream()")
    assert len([line for line in code.splitlines() if line.strip()]) <= 11
    lines = run_example(code, sim, tmp_path)
    assert lines[0].endswith(" auto") and len(lines) == 7
    assert [line.split()[0] for line in lines[1:]] == ["500", "600", "700", "800", "900", "1000"]


def test_the_readme_quick_start(sim, tmp_path):
    lines = run_example(code_block("README.md", "print("), sim, tmp_path)
    assert len(lines) == 1 and all(float(word) > 0 for word in lines[0].split())


# Every kind of head: a preset table A (3002) or B (any other mode below
# 4001), any wavelength (3003, its window still in table places), a window
# in nm (4001). The sweep is in nm each time.
@pytest.mark.parametrize("mode,window,expected", [
    ("3002", "3:15", [325, 440, 488, 532, 670, 780, 850, 1064]),
    ("3001", "7:16", [488, 514, 578, 632, 694, 720, 980, 1064]),
    ("3003", "0:19", [193, 1680, 3166, 4653, 6140, 7627, 9113, 10600]),
    ("4001", "500:900", [500, 557, 614, 671, 729, 786, 843, 900]),
])
def test_the_sweep_in_every_wavelength_mode(make_sim, tmp_path, mode, window, expected):
    sim = make_sim("--noise", "0", "--wavelength-mode", mode, "--wavelength-window", window,
                   "--wavelength", str(expected[0]))
    out = tmp_path / "sweep"
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "wavelength_sweep.py"), sim.port,
                           "--steps", "8", "--readings", "2", "--out", str(out)],
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    with open(f"{out}.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [int(r["wavelength_nm"]) for r in rows] == expected
