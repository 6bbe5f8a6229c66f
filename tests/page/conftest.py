"""The page in a real browser: Debian's headless Chromium, driven by
Selenium, against `kelvanto-cli PORT serve` and the simulated meter on a
pseudo-terminal. Programs come from the build, named by the environment
ctest sets; screenshots go to KELVANTO_SHOTS."""
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest

SIM = os.environ["KELVANTO_SIM"]
CLI = os.environ["KELVANTO_CLI"]
SHOTS = os.environ.get("KELVANTO_SHOTS", "")
FORMAT_CASES = os.environ.get("KELVANTO_FORMAT_CASES", "")
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)

POLLS = ("b0 04", "b2 04")  # the reading and statistics requests


def _end_with_parent():
    """In the child: ends it when the test process goes, however that ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for(what, timeout=20.0, step=0.05):
    """Polls what() until it is truthy; its last value, or a failure that
    says what was waited for."""
    end = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"waited {timeout} s in vain for {getattr(what, '__doc__', None) or what}")
        time.sleep(step)


class Sim:
    """One kelvanto-sim child, its port and the bytes it received."""

    def __init__(self, folder, *options):
        self.byte_log = folder / f"bytes-{id(self)}.log"
        port_file = folder / f"port-{id(self)}"
        self.process = subprocess.Popen(
            [SIM, "--port-file", str(port_file), "--log-bytes", str(self.byte_log), *options],
            stdout=subprocess.DEVNULL, preexec_fn=_end_with_parent)
        wait_for(lambda: port_file.exists() and port_file.read_text().endswith("\n"), 10)
        self.port = port_file.read_text().strip()

    def requests(self):
        """The requests the meter received so far, one hex line each, read
        until the log stays the same for longer than the sim's flush."""
        def read():
            return self.byte_log.read_text().splitlines() if self.byte_log.exists() else []
        lines = read()
        for _ in range(50):
            time.sleep(0.06)
            again = read()
            if again == lines:
                break
            lines = again
        return lines

    def commands(self):
        """The requests other than the polls, in order."""
        return [line for line in self.requests() if not line.startswith(POLLS)]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


class Server:
    """`kelvanto-cli PORT serve --listen 127.0.0.1:0`, its URL read from the
    line it prints on stderr."""

    def __init__(self, folder, port, *options):
        self.stderr_path = folder / f"serve-{id(self)}.err"
        self.stderr = open(self.stderr_path, "w+")
        self.process = subprocess.Popen([CLI, port, "serve", "--listen", "127.0.0.1:0", *options],
                                        stdout=subprocess.DEVNULL, stderr=self.stderr,
                                        preexec_fn=_end_with_parent)

        def url():
            """the server's "Serving PORT at URL" line"""
            if self.process.poll() is not None:
                raise AssertionError(f"serve ended with {self.process.returncode}: {self.stderr_path.read_text()}")
            m = re.search(r"^Serving .* at (http://127\.0\.0\.1:\d+/)$", self.stderr_path.read_text(), re.M)
            return m and m.group(1)
        self.url = wait_for(url, 20)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as r:
            return r.read()

    def post(self, path, body=None, headers=None):
        """(status, parsed JSON reply) of a POST, error statuses included."""
        data = json.dumps(body).encode() if body is not None else b""
        request = urllib.request.Request(self.url + path, data=data, method="POST",
                                         headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def stop(self):
        """Ends serve as Ctrl+C does; anything but that signal's own ending
        (a crash, a sanitizer's report) is a failure, told with its stderr."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        assert self.process.returncode == -signal.SIGINT, (
            f"serve ended with {self.process.returncode}: {self.stderr_path.read_text()}")


@pytest.fixture
def make_sim(tmp_path):
    sims = []

    def make(*options):
        s = Sim(tmp_path, *options)
        sims.append(s)
        return s
    yield make
    for s in sims:
        s.stop()


@pytest.fixture
def make_server(tmp_path):
    servers = []

    def make(port, *options):
        s = Server(tmp_path, port, *options)
        servers.append(s)
        return s
    yield make
    faults = []
    for s in servers:
        try:
            s.stop()
        except AssertionError as e:
            faults.append(str(e))
    assert not faults, faults


def run_cli(*args, timeout=30):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=timeout)


class Browser:
    """One headless Chromium. Its console is read at the end of the test:
    a script error or a refused load (the page's CSP) fails the test."""

    def __init__(self, width=1280, height=900, dark=False, mobile=False):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                  "--no-first-run", "--disable-extensions", "--hide-scrollbars",
                  f"--window-size={width},{height}"):
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(30)
        self.scheme(dark)
        if mobile:
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 2, "mobile": True})
        self.console = []

    def scheme(self, dark):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})

    def open(self, url):
        self.driver.get(url)
        # The page has started once its script asked the server who it is.
        wait_for(lambda: self.js("return document.getElementById('port').textContent"), 20)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def attribute(self, element_id, name):
        return self.driver.find_element("id", element_id).get_attribute(name)

    def visible(self, element_id):
        return self.driver.find_element("id", element_id).is_displayed()

    def read_console(self):
        self.console += self.driver.get_log("browser")
        return self.console

    def screenshot(self, name):
        """Saves the whole page under KELVANTO_SHOTS as NAME.png."""
        if not SHOTS:
            return None
        os.makedirs(SHOTS, exist_ok=True)
        height = self.js("return Math.ceil(document.documentElement.scrollHeight)")
        width = self.js("return window.innerWidth")
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1,
            "mobile": bool(self.js("return window.innerWidth < 500"))})
        time.sleep(0.5)  # the chart follows its new size on the next frame
        path = os.path.join(SHOTS, f"{name}.png")
        self.driver.save_screenshot(path)
        return path

    def quit(self):
        self.driver.quit()


def console_faults(entries):
    """Console entries that mean a fault: script errors, CSP refusals, failed
    loads. A refused control request (4xx from the page's own fetch) is
    reported by Chromium as a failed resource; the tests that provoke one
    say so."""
    return [e for e in entries if e.get("level") == "SEVERE"]


@pytest.fixture
def make_browser():
    if not CHROMIUM or not CHROMEDRIVER:
        pytest.skip("Chromium and its driver are not installed (Debian: chromium chromium-driver)")
    try:
        import selenium  # noqa: F401
    except ImportError:
        pytest.skip("Selenium is not installed (Debian: python3-selenium)")
    browsers = []

    def make(**kwargs):
        b = Browser(**kwargs)
        browsers.append(b)
        return b
    yield make
    faults = []
    for b in browsers:
        faults += [e for e in console_faults(b.read_console()) if not getattr(b, "allow", lambda e: False)(e)]
        b.quit()
    assert not faults, f"the browser's console reported: {faults}"
