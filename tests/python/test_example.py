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
