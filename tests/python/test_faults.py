"""Failures are exceptions with the tool's texts, never a crash or a hang:
a port in use, a meter that stalls, an unplugged port, Ctrl+C in a wait,
and a Meter left open at interpreter exit."""
import errno
import os
import shutil
import signal
import subprocess
import sys
import threading

import pytest

import kelvanto
from conftest import run_cli


def tool_text(completed):
    return completed.stderr.strip().removeprefix("kelvanto-cli: ")


def test_the_exceptions_are_os_errors():
    for e in (kelvanto.PortInUse, kelvanto.PortLost, kelvanto.MeterSilent):
        assert issubclass(e, kelvanto.Error)
    assert issubclass(kelvanto.Error, OSError)


def test_a_failed_open_leaves_nothing_half_made_in_the_traceback(sim, tmp_path):
    # Formatters that show each frame's locals (pytest, IPython, logging
    # with capture_locals) must not meet the Meter that was never made.
    import traceback

    with kelvanto.Meter(sim.port):
        for port in (sim.port, str(tmp_path / "nothing")):
            with pytest.raises(kelvanto.Error) as caught:
                kelvanto.Meter(port)
            shown = "".join(traceback.TracebackException.from_exception(caught.value, capture_locals=True).format())
            assert "kelvanto.Meter port=" not in shown
            assert shown.rstrip().splitlines()[-1].startswith(("kelvanto.PortInUse: ", "kelvanto.Error: "))


def test_a_port_in_use(sim):
    with kelvanto.Meter(sim.port) as m:
        with pytest.raises(kelvanto.PortInUse) as caught:
            kelvanto.Meter(sim.port)
        assert caught.value.errno == errno.EBUSY
        tool = run_cli(sim.port, "status")
        assert tool.returncode == 1
        assert str(caught.value) == tool_text(tool) == f"{sim.port} is in use by another program"
        m.read()  # the first owner goes on
    with kelvanto.Meter(sim.port) as again:  # and the port is free once it closed
        again.read()


def test_a_port_that_is_not_there(tmp_path):
    missing = str(tmp_path / "ttyNONE")
    tool = run_cli(missing, "status")
    with pytest.raises(kelvanto.Error) as caught:
        kelvanto.Meter(missing)
    assert caught.value.errno == errno.ENOENT
    assert str(caught.value) == tool_text(tool)


def test_a_meter_that_never_answers(sim):
    sim.freeze()
    with pytest.raises(kelvanto.MeterSilent) as caught:
        kelvanto.Meter(sim.port)
    assert str(caught.value) == f"no meter answers on {sim.port} (nothing within 2 s)"
    sim.thaw()
    with kelvanto.Meter(sim.port) as m:  # nothing was left holding the port
        m.read()


def test_a_stall_raises_meter_silent_and_the_meter_comes_back(sim):
    with kelvanto.Meter(sim.port) as m:
        first = m.read()[0]
        sim.freeze()
        with pytest.raises(kelvanto.MeterSilent) as caught:
            m.read(n=5, timeout=1.5)
        assert caught.value.errno == errno.ETIMEDOUT
        assert str(caught.value) == f"the meter on {sim.port} stopped sending readings"
        stream = m.stream(timeout=0.5)
        with pytest.raises(kelvanto.MeterSilent):
            next(stream)
        sim.thaw()
        later = m.read(n=3, timeout=5)
        # The counter numbers reading requests: it goes on past the stall, and
        # the requests given up during it are steps in it.
        assert later[0].counter > first.counter
        assert m.state == "open"


def test_an_unplug_raises_port_lost(make_sim):
    sim = make_sim("--unplug-after", "0.8")
    with kelvanto.Meter(sim.port) as m:
        with pytest.raises(kelvanto.PortLost) as caught:
            m.read(n=1000, timeout=None)
        assert str(caught.value).startswith(f"the meter on {sim.port} went away (")
        assert caught.value.errno and os.strerror(caught.value.errno) in str(caught.value)
        assert m.state == "lost"
        with pytest.raises(kelvanto.PortLost):
            m.status
        with pytest.raises(kelvanto.PortLost):
            next(m.stream())


def interrupt_soon():
    t = threading.Timer(0.4, os.kill, (os.getpid(), signal.SIGINT))
    t.start()
    return t


# Long waits of every kind, each ended by Ctrl+C.
LONG_WAITS = {
    "read": lambda m, tmp: m.read(n=100000, timeout=None),
    "read_array": lambda m, tmp: m.read_array(seconds=3600),
    "stream": lambda m, tmp: [r for r in m.stream()],
    "statistics": lambda m, tmp: m.statistics(seconds=3600),
    "transfer": lambda m, tmp: m.transfer(str(tmp / "t.txt")),
}


@pytest.mark.parametrize("wait", LONG_WAITS)
def test_ctrl_c_ends_a_wait_and_the_meter_goes_on(make_sim, tmp_path, wait):
    sim = make_sim("--transfer-bytes", "20000", "--transfer-paced")
    with kelvanto.Meter(sim.port) as m:
        before = m.read()[0]
        timer = interrupt_soon()
        with pytest.raises(KeyboardInterrupt):
            LONG_WAITS[wait](m, tmp_path)
        timer.join()
        if wait == "transfer":
            # The rest of the stream is read and dropped; the file keeps what came.
            assert (tmp_path / "t.txt").exists()
        after = m.read(n=2, timeout=None)
        assert after[0].counter > before.counter
        assert m.status["statisticsMode"] == 0  # a run started by the call was stopped


def test_a_progress_callback_that_raises_cancels_the_transfer(make_sim, tmp_path):
    sim = make_sim("--transfer-bytes", "20000", "--transfer-paced")

    def stop(percent):
        if percent > 1:
            raise RuntimeError("enough")

    with kelvanto.Meter(sim.port) as m:
        with pytest.raises(RuntimeError, match="enough"):
            m.transfer(str(tmp_path / "t.txt"), progress=stop)
        m.read(timeout=None)


def test_a_transfer_cut_short_says_how_far_it_got(make_sim, tmp_path):
    sim = make_sim("--transfer-bytes", "4000", "--transfer-stop-after", "1500")
    tool = run_cli(sim.port, "transfer", str(tmp_path / "tool.txt"))
    with kelvanto.Meter(sim.port) as m:
        with pytest.raises(kelvanto.Error) as caught:
            m.transfer(str(tmp_path / "module.txt"))
    assert str(caught.value) == tool_text(tool)
    assert (tmp_path / "module.txt").read_bytes() == (tmp_path / "tool.txt").read_bytes()


def test_a_meter_left_open_is_closed_at_exit(sim):
    script = (
        "import kelvanto, threading\n"
        f"m = kelvanto.Meter({sim.port!r})\n"
        "s = m.stream()\n"
        "next(s)\n"
        # A thread still waiting for readings when the interpreter ends.
        "threading.Thread(target=lambda: [r for r in s], daemon=True).start()\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    with kelvanto.Meter(sim.port) as m:  # its lock went with it
        m.read()


FORKING_SCRIPT = r"""
import os, sys, kelvanto
m = kelvanto.Meter(sys.argv[1])
m.read()
pid = os.fork()
if pid == 0:
    if sys.argv[2] == "call":
        try:
            m.read()
        except kelvanto.Error as e:
            print("child:", e, flush=True)
        try:
            m.close()
        except kelvanto.Error:
            print("child: close refused", flush=True)
    sys.exit(0)  # through the interpreter's exit: atexit, then the Meter's destructor
_, status = os.waitpid(pid, 0)
print("child status:", status, flush=True)
sys.stdin.readline()  # the test looks at the port while this Meter holds it
print("parent reads:", m.read()[0].value, flush=True)
m.close()
"""


@pytest.mark.parametrize("child", ["call", "exit"])
def test_a_forked_child_leaves_the_parents_meter_alone(sim, child):
    parent = subprocess.Popen([sys.executable, "-c", FORKING_SCRIPT, sim.port, child],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        while not (lines and lines[-1].startswith("child status:")):
            line = parent.stdout.readline()
            assert line, f"the forked child did not end: {lines}"
            lines.append(line.strip())
        assert lines[-1] == "child status: 0"
        if child == "call":
            assert lines[0].startswith("child: this Meter belongs to the parent process (pid ")
            assert lines[1] == "child: close refused"
        # The child's exit left the port and its lock with the parent.
        tool = run_cli(sim.port, "status")
        assert tool.returncode == 1 and "in use" in tool.stderr
        out, _ = parent.communicate("\n", timeout=30)
        assert out.startswith("parent reads: 0.0123")
        assert parent.returncode == 0
    finally:
        if parent.poll() is None:
            parent.kill()


@pytest.mark.parametrize("call,error,text", [
    (lambda m: m.read(n=2.5), TypeError, "n must be an int, not float"),
    (lambda m: m.read(n="3"), TypeError, "n must be an int, not str"),
    (lambda m: m.read(n=True), TypeError, "n must be an int, not bool"),
    (lambda m: m.read(n=10**20), ValueError, "n must be at most 4294967296"),
    (lambda m: m.read(n=-1), ValueError, "n must be 1 or more"),
    (lambda m: m.read(timeout="2"), TypeError, "timeout must be a number of seconds, not str"),
    (lambda m: m.read(timeout=float("inf")), ValueError, "timeout must be a finite number of seconds, not inf"),
    (lambda m: m.read(timeout=-1), ValueError, "timeout must be 0 or more seconds"),
    (lambda m: m.read_array(n=2.5), TypeError, "n must be an int, not float"),
    (lambda m: m.read_array(seconds="1"), TypeError, "seconds must be a number of seconds, not str"),
    (lambda m: m.read_array(seconds=float("nan")), ValueError, "seconds must be a finite number of seconds, not nan"),
    (lambda m: m.statistics(seconds=float("nan")), ValueError,
     "seconds must be a finite number of seconds, not nan"),
    (lambda m: m.statistics(seconds=-2), ValueError, "seconds must be 0 or more seconds"),
    (lambda m: m.stream(timeout=[1]), TypeError, "timeout must be a number of seconds, not list"),
    (lambda m: m.set(3, 532), TypeError, "name must be a str, not int"),
    (lambda m: m.set("wavelength", [532]), TypeError, "value must be a str, an int, a float or a bool, not list"),
    (lambda m: m.set("wavelength", 200), ValueError, "wavelength 200 nm is outside the head's window 400\u20131100 nm"),
    (lambda m: m.save(1), TypeError, "what must be a str, not int"),
    (lambda m: m.transfer(3), TypeError, "path must be a str or an os.PathLike, not int"),
    (lambda m: m.transfer("x", mode="replace"), ValueError, 'mode must be "append" or "overwrite", not "replace"'),
    (lambda m: m.transfer("x", progress=5), TypeError, "progress must be callable or None, not int"),
])
def test_wrong_arguments_are_type_and_value_errors(sim, call, error, text):
    with kelvanto.Meter(sim.port) as m:
        m.read()
        before = len([line for line in sim.requests() if not line.startswith(("b0 04", "b2 04"))])
        with pytest.raises(error) as caught:
            call(m)
        assert str(caught.value) == text
        m.read()
        assert len([line for line in sim.requests() if not line.startswith(("b0 04", "b2 04"))]) == before



def test_importing_without_numpy_says_so():
    done = subprocess.run([sys.executable, "-c", "import sys; sys.modules['numpy'] = None; import kelvanto"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: kelvanto needs numpy (Debian: python3-numpy; in a venv: pip install numpy): ")


def test_importing_with_another_python_says_which_one_it_was_built_for(tmp_path):
    # The compiled part as another CPython would name it: this one finds the
    # package but not a _kelvanto it can load.
    package = tmp_path / "kelvanto"
    package.mkdir()
    here = os.path.dirname(kelvanto.__file__)
    shutil.copy(os.path.join(here, "__init__.py"), package)
    built = [f for f in os.listdir(here) if f.startswith("_kelvanto.")]
    shutil.copy(os.path.join(here, built[0]), package / "_kelvanto.cpython-399-x86_64-linux-gnu.so")
    done = subprocess.run([sys.executable, "-c", "import kelvanto"], capture_output=True, text=True,
                          cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)}, timeout=60)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    this = f"Python {sys.version_info.major}.{sys.version_info.minor}"
    assert last.startswith(f"ImportError: kelvanto was built for Python 3.99 "
                           f"(_kelvanto.cpython-399-x86_64-linux-gnu.so in {package}), not for this {this} "
                           f"({sys.executable}, "), last
    assert "initialization failed" not in done.stderr
