#!/usr/bin/python3
"""Step the wavelength over the head's window and record the mean reading
at each step: a CSV table and a plot.

    python3 wavelength_sweep.py /dev/ttyUSB0 --steps 15 --readings 10 --out sweep

writes sweep.csv (wavelength, mean, standard deviation, readings, unit) and
sweep.png. Try it without a meter against the simulated one:

    kelvanto-sim --port-file /tmp/port &
    python3 wavelength_sweep.py "$(cat /tmp/port)"
"""
import argparse
import csv

import matplotlib

matplotlib.use("Agg")  # a file, no window: runs on a server or in CI
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kelvanto  # noqa: E402


def wavelengths_to_visit(meter, steps):
    """steps wavelengths in nm over the head's window: its preset wavelengths
    where it has a table (the ones it is calibrated at), else evenly spaced."""
    window = meter.wavelength_window
    if window is None or window[1] <= window[0]:
        raise SystemExit(f"the head reports no usable wavelength window ({window})")
    low, high = window
    presets = sorted({nm for nm in meter.wavelengths if low <= nm <= high})
    if presets:
        picks = np.linspace(0, len(presets) - 1, min(steps, len(presets))).round().astype(int)
        return [presets[i] for i in sorted(set(picks))]
    return [int(nm) for nm in np.linspace(low, high, steps).round().astype(int)]


def sweep(meter, steps, readings):
    """Yields (wavelength, mean, std, n) for each step of the head's window."""
    for nm in wavelengths_to_visit(meter, steps):
        meter.wavelength = nm
        values = meter.read_array(n=readings)["value"]
        yield nm, float(values.mean()), float(values.std(ddof=1) if len(values) > 1 else 0.0), len(values)


def prefix_for(values):
    """The SI prefix and factor that print these values as 1 to 1000."""
    top = max(abs(v) for v in values) or 1.0
    for prefix, factor in (("", 1.0), ("m", 1e-3), ("\u00b5", 1e-6), ("n", 1e-9), ("p", 1e-12)):
        if top >= factor:
            return prefix, factor
    return "p", 1e-12


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("port", help="the meter's serial port, such as /dev/ttyUSB0")
    parser.add_argument("--steps", type=int, default=15, help="wavelengths to visit (default 15)")
    parser.add_argument("--readings", type=int, default=10, help="readings averaged per step (default 10)")
    parser.add_argument("--out", default="sweep", help="name of the .csv and .png files (default sweep)")
    args = parser.parse_args()

    with kelvanto.Meter(args.port) as meter:
        start_nm = meter.wavelength
        unit = "J" if meter.energy_mode else "W"
        head = meter.head
        try:
            rows = list(sweep(meter, args.steps, args.readings))
        finally:
            meter.wavelength = start_nm  # leave the meter as it was

    with open(args.out + ".csv", "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["wavelength_nm", "mean", "std", "readings", "unit"])
        for nm, mean, std, n in rows:
            out.writerow([nm, f"{mean:.7g}", f"{std:.3g}", n, unit])

    nm, mean, std, _ = (np.array(column) for column in zip(*rows))
    fig, ax = plt.subplots(figsize=(7, 4), dpi=100)
    prefix, factor = prefix_for(mean)
    ax.errorbar(nm, mean / factor, yerr=std / factor, marker="o", capsize=3)
    ax.set_xlabel("Wavelength (nm)")
    ax.set_ylabel(f"Mean reading ({prefix}{unit})")
    ax.set_title(f"{head}: {args.readings} readings per step")
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.out + ".png")
    print(f"{len(rows)} steps written to {args.out}.csv and {args.out}.png")


if __name__ == "__main__":
    main()
