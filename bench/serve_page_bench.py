#!/usr/bin/python3
"""The page of kelvanto-cli serve in headless Chromium, against a simulated
meter: how long after a meter reply arrived the page's DOM shows that
reading (p50 and p99), with no other viewer and with 49 more plain stream
clients connected; and the page's first load: bytes and the time until the
first reading is shown.

The delay runs from the reply's arrival, which every row carries as its UTC
time (milliseconds), to the moment the readout's counter changes in the
DOM, on the same machine's clock.

    bench/serve_page_bench.py [--build build] [--seconds 30] [--clients 49]

Prints figures; asserts nothing. Needs Debian's chromium, chromium-driver
and python3-selenium (run by /usr/bin/python3).
"""
import argparse
import ctypes
import datetime
import json
import os
import re
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def end_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start_sim(sim, folder):
    port_file = os.path.join(folder, "port")
    process = subprocess.Popen([sim, "--port-file", port_file, "--noise", "0.002"],
                               stdout=subprocess.DEVNULL, preexec_fn=end_with_parent)
    for _ in range(500):
        if os.path.exists(port_file) and open(port_file).read().endswith("\n"):
            return process, open(port_file).read().strip()
        time.sleep(0.01)
    raise SystemExit("kelvanto-sim gave no port")


def start_server(cli, port, folder):
    err = open(os.path.join(folder, "serve.err"), "w+")
    process = subprocess.Popen([cli, port, "serve", "--listen", "127.0.0.1:0"],
                               stdout=subprocess.DEVNULL, stderr=err, preexec_fn=end_with_parent)
    for _ in range(2000):
        m = re.search(r"at (http://127\.0\.0\.1:\d+/)", open(err.name).read())
        if m:
            return process, m.group(1)
        if process.poll() is not None:
            raise SystemExit("serve ended: " + open(err.name).read())
        time.sleep(0.01)
    raise SystemExit("serve printed no URL")


class StreamClients:
    """N plain HTTP clients on /api/v1/stream, reading everything, in one
    thread: viewers that are not browsers."""

    def __init__(self, url, n):
        host, port = re.match(r"http://([^:/]+):(\d+)/", url).groups()
        self.selector = selectors.DefaultSelector()
        self.sockets = []
        self.bytes = 0
        for _ in range(n):
            s = socket.create_connection((host, int(port)))
            s.sendall(f"GET /api/v1/stream HTTP/1.1\r\nHost: {host}:{port}\r\nAccept: text/event-stream\r\n\r\n".encode())
            s.setblocking(False)
            self.selector.register(s, selectors.EVENT_READ)
            self.sockets.append(s)
        self.running = n > 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            for key, _ in self.selector.select(0.2):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                self.bytes += len(data)

    def close(self):
        self.running = False
        self.thread.join()
        for s in self.sockets:
            s.close()


# Before the page's own scripts: note when the readout first shows a
# reading and every time its counter changes, in the page's clock
# (Unix milliseconds, fractional).
WATCH = """
window.__kelvantoShown = [];
window.__kelvantoFirst = null;
document.addEventListener('DOMContentLoaded', () => {
  const readout = document.getElementById('readout');
  new MutationObserver(() => {
    const at = performance.timeOrigin + performance.now();
    const counter = readout.dataset.counter;
    if (!counter) return;
    if (window.__kelvantoFirst === null) window.__kelvantoFirst = performance.now();
    window.__kelvantoShown.push([Number(counter), at]);
  }).observe(readout, { attributes: true, attributeFilter: ['data-counter'] });
});
"""


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--no-first-run", "--window-size=1280,900"):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    return driver


def utc_ms(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp() * 1000.0


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


def measure_delay(url, seconds, clients):
    others = StreamClients(url, clients)
    driver = browser()
    try:
        driver.get(url)
        time.sleep(2)  # the first load settles
        driver.execute_script("window.__kelvantoShown = [];")
        time.sleep(seconds)
        shown = driver.execute_script("return window.__kelvantoShown")
    finally:
        driver.quit()
        others.close()
    with urllib.request.urlopen(url + "api/v1/readings", timeout=30) as r:
        arrived = {}
        for line in r.read().decode().splitlines():
            row = json.loads(line)
            arrived[row["counter"]] = utc_ms(row["time"])
    delays = [at - arrived[c] for c, at in shown if c in arrived]
    return delays, others.bytes


def first_load(url):
    driver = browser()
    try:
        driver.get(url)
        for _ in range(1000):
            first = driver.execute_script("return window.__kelvantoFirst")
            if first is not None:
                break
            time.sleep(0.01)
        # Resources the first paint needs: the document, scripts, styles,
        # the icon; the stream and the API's documents are counted apart.
        entries = driver.execute_script("""
            return [performance.getEntriesByType('navigation')[0]].concat(performance.getEntriesByType('resource'))
              .map(e => [e.name, e.transferSize, e.encodedBodySize, e.decodedBodySize]);""")
    finally:
        driver.quit()
    return first, entries


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--cli")
    parser.add_argument("--sim")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--clients", type=int, default=49)
    a = parser.parse_args()
    cli = a.cli or os.path.join(a.build, "cli", "kelvanto-cli")
    sim = a.sim or os.path.join(a.build, "sim", "kelvanto-sim")
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("page: not measured: python3-selenium is missing (run with /usr/bin/python3)")
        return 0
    if not os.path.exists("/usr/bin/chromium"):
        print("page: not measured: chromium is missing")
        return 0

    with tempfile.TemporaryDirectory() as folder:
        sim_process, port = start_sim(sim, folder)
        server, url = start_server(cli, port, folder)
        try:
            time.sleep(1)
            # The median of five loads, each in a fresh browser: one alone
            # says more about the machine's other work than about the page.
            loads = [first_load(url) for _ in range(5)]
            firsts = sorted(f for f, _ in loads)
            first, entries = statistics.median(firsts), loads[-1][1]
            assets = [e for e in entries if "/api/" not in e[0]]
            api = [e for e in entries if "/api/" in e[0] and "/stream" not in e[0]]
            print(f"page: first load: {sum(e[1] for e in assets) / 1000:.1f} kB over the wire "
                  f"({sum(e[3] for e in assets) / 1000:.1f} kB of files) in {len(assets)} requests, "
                  f"then {sum(e[1] for e in api) / 1000:.1f} kB of API documents in {len(api)}; "
                  f"first reading shown {first:.0f} ms after navigation start "
                  f"(median of {len(firsts)}: {', '.join(f'{f:.0f}' for f in firsts)})")
            for clients in (0, a.clients):
                delays, other_bytes = measure_delay(url, a.seconds, clients)
                with open("/proc/loadavg") as f:
                    load = f.read().split()[0]
                print(f"page: reply to DOM, {clients} more stream clients (load {load}): "
                      f"p50 {statistics.median(delays):.1f} ms, p99 {percentile(delays, 99):.1f} ms, "
                      f"max {max(delays):.1f} ms over {len(delays)} readings"
                      + (f" (the others read {other_bytes / 1000:.0f} kB)" if clients else ""))
        finally:
            server.send_signal(signal.SIGINT)
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                server.kill()
            sim_process.terminate()
            sim_process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
