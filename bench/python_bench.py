#!/usr/bin/python3
"""Figures for the Python module against kelvanto-sim; asserts nothing.

    bench/python_bench.py [BUILD_DIR] [SECONDS]     (default: build, 10)
    bench/python_bench.py BUILD_DIR SECONDS --before BEFORE_BUILD_DIR

Prints
  - readings per second through Meter.stream(), beside kelvanto-cli read;
  - the CPU use of this Python process while streaming, beside the tool's;
  - kelvanto-cli log: its lines per second and its CPU (% of one core);
  - one sweep step (set the wavelength, then take one reading) through the
    module, through two kelvanto-cli calls, and the meter's own answer time
    (request written to reply handled, seen from the module), with the
    reading period beside it;
  - how soon Ctrl+C (SIGINT from a timer thread) ends a read.
With --before, both builds are measured (each in a process of its own, on
a simulated meter of its own build) and the main figures printed side by
side.
"""
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

args = [a for a in sys.argv[1:] if a != "--json"]
as_json = "--json" in sys.argv[1:]
before = None
if "--before" in args:
    at = args.index("--before")
    before = os.path.abspath(args[at + 1])
    del args[at:at + 2]
build = os.path.abspath(args[0] if len(args) > 0 else "build")
seconds = float(args[1]) if len(args) > 1 else 10.0
figures = {}
if as_json:
    # Only the figures go to standard output.
    print = lambda *a, **k: None  # noqa: E731,A001
if not before:
    sys.path.insert(0, os.path.join(build, "python"))
    import kelvanto  # noqa: E402

SIM = os.path.join(build, "sim", "kelvanto-sim")
CLI = os.path.join(build, "cli", "kelvanto-cli")
REPLY_PERIOD_S = 0.1  # the reading period: a reading is polled this often


def start_sim(folder):
    port_file = os.path.join(folder, "port")
    sim = subprocess.Popen([SIM, "--port-file", port_file], stdout=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(port_file) and open(port_file).read().endswith("\n"):
            return sim, open(port_file).read().strip()
        time.sleep(0.01)
    raise SystemExit("kelvanto-sim gave no port")


def cpu_self():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def cpu_children():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def proc_cpu_s(pid):
    """CPU time of a process's live threads, in nanoseconds' resolution
    (clock ticks of 10 ms are too coarse for a tool that idles)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def quantiles(values):
    ordered = sorted(values)
    return statistics.median(values), ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]


def ms(values):
    ordered = sorted(values)
    p90 = ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]
    return (f"median {statistics.median(values) * 1000:.1f} ms, p90 {p90 * 1000:.1f} ms, "
            f"max {max(values) * 1000:.1f} ms")


def main():
    with tempfile.TemporaryDirectory() as folder:
        sim, port = start_sim(folder)
        try:
            print(f"kelvanto {kelvanto.__version__}, python {sys.version.split()[0]}, {seconds:g} s runs, port {port}")

            # Readings through stream(), and this process's CPU meanwhile.
            with kelvanto.Meter(port) as m:
                cpu0, t0 = cpu_self(), time.monotonic()
                count = 0
                for _ in m.stream():
                    count += 1
                    if time.monotonic() - t0 >= seconds:
                        break
                wall, cpu = time.monotonic() - t0, cpu_self() - cpu0
            print(f"stream():          {count / wall:5.2f} readings/s, CPU {100 * cpu / wall:5.2f} % of a core")
            figures["stream readings/s"] = count / wall

            # The same through the tool.
            cpu0, t0 = cpu_children(), time.monotonic()
            out = subprocess.run([CLI, port, "read", "--seconds", f"{seconds:g}"], capture_output=True, text=True)
            wall, cpu = time.monotonic() - t0, cpu_children() - cpu0
            lines = len(out.stdout.splitlines())
            print(f"kelvanto-cli read: {lines / seconds:5.2f} readings/s, CPU {100 * cpu / wall:5.2f} % of a core "
                  "(start-up included)")
            figures["kelvanto-cli read readings/s"] = lines / seconds

            # kelvanto-cli log after its start: lines per second and CPU.
            log_path = os.path.join(folder, "log.txt")
            tool = subprocess.Popen([CLI, port, "log", log_path], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(2)
            lines0, cpu0, t0 = sum(1 for _ in open(log_path, "rb")), proc_cpu_s(tool.pid), time.monotonic()
            time.sleep(seconds)
            lines1, cpu1, t1 = sum(1 for _ in open(log_path, "rb")), proc_cpu_s(tool.pid), time.monotonic()
            tool.send_signal(signal.SIGINT)
            tool.wait()
            print(f"kelvanto-cli log:  {(lines1 - lines0) / (t1 - t0):5.2f} lines/s, "
                  f"CPU {100 * (cpu1 - cpu0) / (t1 - t0):5.3f} % of a core")
            figures["kelvanto-cli log lines/s"] = (lines1 - lines0) / (t1 - t0)
            figures["kelvanto-cli log CPU %"] = 100 * (cpu1 - cpu0) / (t1 - t0)

            # Sweep steps.
            steps = 15
            module_steps, answer = [], []
            with kelvanto.Meter(port) as m:
                for i in range(steps):
                    t0 = time.monotonic()
                    m.wavelength = 500 + 10 * i
                    m.read()
                    module_steps.append(time.monotonic() - t0)
                # The meter's own answer time as the module sees it: a request
                # alone, without a reading after it.
                for i in range(steps):
                    t0 = time.monotonic()
                    m.wavelength = 700 + 10 * i
                    answer.append(time.monotonic() - t0)
            tool_steps = []
            for i in range(steps):
                t0 = time.monotonic()
                subprocess.run([CLI, port, "set", "wavelength", str(600 + 10 * i)], capture_output=True)
                subprocess.run([CLI, port, "read", "-n", "1"], capture_output=True)
                tool_steps.append(time.monotonic() - t0)
            print(f"sweep step, module:            {ms(module_steps)}")
            print(f"sweep step, two kelvanto-cli:  {ms(tool_steps)}")
            print(f"set wavelength alone (module): {ms(answer)}; reply period {REPLY_PERIOD_S * 1000:.0f} ms")
            figures["sweep step median ms"], figures["sweep step p90 ms"] = (1000 * v for v in quantiles(module_steps))
            figures["sweep step, two kelvanto-cli median ms"] = 1000 * statistics.median(tool_steps)
            figures["set wavelength alone median ms"] = 1000 * statistics.median(answer)
            extra = statistics.median(module_steps) - statistics.median(answer)
            print(f"  a step takes {extra * 1000:.1f} ms more than the set's own answer "
                  f"({extra / REPLY_PERIOD_S:.2f} reply periods)")

            # Ctrl+C in a read.
            delays = []
            with kelvanto.Meter(port) as m:
                for _ in range(10):
                    sent = []
                    timer = threading.Timer(0.3, lambda: (sent.append(time.monotonic()),
                                                          os.kill(os.getpid(), signal.SIGINT)))
                    timer.start()
                    try:
                        m.read(n=1000000, timeout=None)
                    except KeyboardInterrupt:
                        delays.append(time.monotonic() - sent[0])
                    timer.join()
                m.read()
            print(f"Ctrl+C to KeyboardInterrupt:   {ms(delays)} (goal: within 200 ms)")
            figures["Ctrl+C median ms"] = 1000 * statistics.median(delays)

            # A setting read live (the status asked again) and an AsyncMeter
            # read ended by cancelling its task.
            import asyncio
            live, cancelled = [], []
            with kelvanto.Meter(port) as m:
                for _ in range(10):
                    t0 = time.monotonic()
                    m.wavelength
                    live.append(time.monotonic() - t0)

            async def cancel_reads():
                async with await kelvanto.AsyncMeter.open(port) as am:
                    for _ in range(10):
                        task = asyncio.ensure_future(am.read(n=1000000, timeout=None))
                        await asyncio.sleep(0.3)
                        t0 = time.monotonic()
                        task.cancel()
                        try:
                            await task
                        except asyncio.CancelledError:
                            pass
                        await am.read()  # its thread is free again only once the wait ended
                        cancelled.append(time.monotonic() - t0)

            asyncio.run(cancel_reads())
            print(f"m.wavelength (asked live):     {ms(live)}")
            print(f"task.cancel() to next read:    {ms(cancelled)} (one reading period included)")
            figures["m.wavelength median ms"] = 1000 * statistics.median(live)
        finally:
            sim.terminate()
            sim.wait()


def side_by_side():
    measured = {}
    for label, folder in (("before", before), ("after", build)):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), folder, f"{seconds:g}", "--json"],
                             capture_output=True, text=True, check=True)
        measured[label] = json.loads(out.stdout)
    print(f"{seconds:g} s runs; before: {before}; after: {build}")
    print(f"{'':<40}{'before':>10}{'after':>10}")
    for key in measured["after"]:
        b = measured["before"].get(key)
        print(f"{key:<40}{'-' if b is None else f'{b:.2f}':>10}{measured['after'][key]:>10.2f}")


if __name__ == "__main__":
    if before:
        side_by_side()
    else:
        main()
        if as_json:
            sys.stdout.write(json.dumps(figures) + "\n")
