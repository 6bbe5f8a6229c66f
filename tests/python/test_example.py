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


def test_the_readme_example(sim, tmp_path):
    readme = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = readme[readme.index("## Python\n"):]
    start = section.index("    import kelvanto\n")
    block = section[start:section.index("\n\n", section.index("for r in m.stream()"))]
    code = "\n".join(line[4:] for line in block.splitlines())
    assert len([line for line in code.splitlines() if line.strip()]) <= 11
    script = tmp_path / "readme_example.py"
    script.write_text(code.replace('"/dev/ttyUSB0"', repr(sim.port)))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].endswith(" auto") and len(lines) == 7
    assert [line.split()[0] for line in lines[1:]] == ["500", "600", "700", "800", "900", "1000"]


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
