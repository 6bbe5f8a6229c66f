"""The simulated meter on a real pseudo-terminal, for the module's tests.

kelvanto-sim runs as a child process; a test gets its port path and can
freeze it (SIGSTOP) to make the meter stall, or start it with fault options.
The module under test and the programs come from the build, named by the
environment ctest sets.
"""
import ctypes
import os
import signal
import subprocess
import time

import pytest

SIM = os.environ["KELVANTO_SIM"]
CLI = os.environ["KELVANTO_CLI"]
SOURCE = os.environ["KELVANTO_SOURCE"]


def _end_with_parent():
    """In the child: ends it when the test process goes, however that ends
    (SIGKILL, which also ends a meter frozen by SIGSTOP)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Sim:
    """One kelvanto-sim child and its port."""

    def __init__(self, tmp_path, *options):
        self.folder = tmp_path
        self.byte_log = tmp_path / f"bytes-{id(self)}.log"
        port_file = tmp_path / f"port-{id(self)}"
        self.process = subprocess.Popen(
            [SIM, "--port-file", str(port_file), "--log-bytes", str(self.byte_log), *options],
            stdout=subprocess.DEVNULL, preexec_fn=_end_with_parent)
        for _ in range(500):
            if port_file.exists() and port_file.read_text().endswith("\n"):
                break
            if self.process.poll() is not None:
                raise RuntimeError(f"kelvanto-sim ended with {self.process.returncode}")
            time.sleep(0.01)
        else:
            raise RuntimeError("kelvanto-sim gave no port")
        self.port = port_file.read_text().strip()

    def requests(self):
        """The requests the meter received so far, one hex line each.

        The simulated meter writes its log a few times a second: read it
        until it stays the same for longer than that.
        """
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

    def freeze(self):
        self.process.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process.poll() is None:
            self.thaw()
            self.process.terminate()
            self.process.wait(timeout=10)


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
def sim(make_sim):
    return make_sim("--noise", "0", "--signal", "0.0123")


def run_cli(*args, timeout=30):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=timeout)
