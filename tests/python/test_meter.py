"""A Meter against the simulated meter: readings, what the meter knows,
settings and commands, each compared with what kelvanto-cli says and sends
to the same simulated meter."""
import datetime
import errno
import json
import math
import warnings

import numpy
import pytest

import kelvanto
from conftest import run_cli

POLLS = ("b0 04", "b2 04")  # the reading and statistics requests


def commands(sim):
    """The requests other than the polls, in order."""
    return [line for line in sim.requests() if not line.startswith(POLLS)]


@pytest.mark.parametrize("head,signal,unit,rng", [
    ("power", "0.0123", "W", "30mW"),
    ("energy", "0.002", "J", "3mJ"),
])
def test_readings_match_the_meter(make_sim, head, signal, unit, rng):
    sim = make_sim("--head", head, "--signal", signal, "--noise", "0", "--serial", "A1")
    cli = run_cli(sim.port, "read", "-n", "3", "--format", "json")
    assert cli.returncode == 0, cli.stderr
    row = json.loads(cli.stdout.splitlines()[0])
    with kelvanto.Meter(sim.port) as m:
        readings = m.read(n=5)
    assert len(readings) == 5
    for r in readings:
        assert r.value == pytest.approx(float(signal), rel=1e-5)
        assert (r.unit, r.range, r.port, r.serial) == (unit, rng, sim.port, "A1")
        assert r.time.tzinfo == datetime.timezone.utc
        d = r.to_dict()
        assert d.keys() == row.keys()
        assert (d["unit"], d["range"], d["port"], d["serial"]) == (row["unit"], row["range"], row["port"], row["serial"])
        assert d["value"] == pytest.approx(row["value"], rel=1e-6)
    counters = [r.counter for r in readings]
    assert counters == sorted(counters) and len(set(counters)) == 5
    assert all(b.seconds > a.seconds and b.time >= a.time for a, b in zip(readings, readings[1:]))


def test_array_and_stream(sim):
    with kelvanto.Meter(sim.port) as m:
        a = m.read_array(n=4)
        assert a.dtype.names == ("time", "value", "unit", "counter")
        assert a.dtype["time"] == numpy.dtype("datetime64[ns]")
        assert a.dtype["counter"] == numpy.uint64
        assert len(a) == 4
        assert numpy.allclose(a["value"], 0.0123, rtol=1e-5)
        assert list(a["unit"]) == ["W"] * 4
        assert numpy.all(numpy.diff(a["counter"].astype(numpy.int64)) == 1)
        now = numpy.datetime64(datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None), "ns")
        assert abs(a["time"][-1] - now) < numpy.timedelta64(60, "s")
        timed = m.read_array(seconds=0.5)
        # Whole milliseconds of the wall clock beside the monotonic half second.
        assert 1 <= len(timed) and timed["time"][-1] - timed["time"][0] <= numpy.timedelta64(510, "ms")
        assert timed["counter"][0] > a["counter"][-1]
        seen = []
        for r in m.stream():
            seen.append(r.counter)
            if len(seen) == 3:
                break
        assert seen == list(range(seen[0], seen[0] + 3))
        with pytest.raises(ValueError):
            m.read_array()
        with pytest.raises(ValueError):
            m.read(n=0)


def test_array_units_follow_the_meter(make_sim):
    sim = make_sim("--head", "photodiode", "--signal", "0.0123", "--noise", "0")
    with kelvanto.Meter(sim.port) as m:
        assert list(m.read_array(n=2)["unit"]) == ["W", "W"]
        m.set("power-unit", "dBm")
        m.read()
        d = m.read_array(n=2)
        # dBm figures say so in their own column, not as watts.
        assert list(d["unit"]) == ["dBm", "dBm"]
        assert d["value"][0] == pytest.approx(10 * math.log10(12.3), abs=1e-4)


def test_a_closed_meter_ends_its_stream(sim):
    m = kelvanto.Meter(sim.port)
    stream = m.stream()
    next(stream)
    m.close()
    assert list(stream) == []
    assert m.closed and m.state == "closed"
    with pytest.raises(kelvanto.Error):
        m.read()


def test_status_version_sampling_as_the_tool(sim):
    status = json.loads(run_cli(sim.port, "status", "--json").stdout)
    sampling = json.loads(run_cli(sim.port, "sampling", "--json").stdout)
    version = run_cli(sim.port, "version").stdout.splitlines()
    with kelvanto.Meter(sim.port) as m:
        assert m.status == status
        assert m.sampling == sampling
        v = m.version
        assert [v["device"], "Firmware: " + v["firmware"]] == version
        assert repr(m) == f"<kelvanto.Meter port='{sim.port}' head='{status['detectorName']}' state='open'>"
        assert m.head == status["detectorName"]
        assert m.wavelength == status["wavelengthNm"]
        assert m.energy_mode is False
        stats = m.statistics(seconds=0.3)
    cli_stats = json.loads(run_cli(sim.port, "stats", "--json", "--seconds", "0.3").stdout)
    assert stats.keys() == cli_stats.keys()
    assert stats["unit"] == "W" and stats["average"] == pytest.approx(0.0123, rel=1e-4)


# Each row: what the tool is told, and the same through the module.
SAME_BYTES = [
    (["set", "wavelength", "532"], lambda m: m.set("wavelength", 532)),
    (["set", "wavelength", "600"], lambda m: setattr(m, "wavelength", 600)),
    (["set", "range", "3W"], lambda m: setattr(m, "range", "3W")),
    (["set", "range", "auto"], lambda m: m.set("range", "auto")),
    (["set", "multiplier1", "1.25"], lambda m: m.set("multiplier1", 1.25)),
    (["set", "offset2", "0.9mW"], lambda m: m.set("offset2", "0.9mW")),
    (["set", "hi-res", "on"], lambda m: m.set("hi-res", True)),
    (["set", "energy-mode", "on"], lambda m: setattr(m, "energy_mode", True)),
    (["set", "statistics", "start"], lambda m: m.set("statistics", "start")),
    (["zero"], lambda m: m.zero()),
    (["save", "start"], lambda m: m.save("start")),
    (["save", "stop"], lambda m: m.save("stop")),
    (["sampling", "set", "rate", "5", "pts/Second", "duration", "Continuous", "time-stamp", "yes"],
     lambda m: setattr(m, "sampling", {"rate": "5 pts/Second", "duration": "Continuous", "time_stamp": True})),
    (["sampling", "set", "period", "10", "Minutes"], lambda m: setattr(m, "sampling", {"period": "10 Minutes"})),
]


@pytest.mark.parametrize("words,call", SAME_BYTES, ids=[" ".join(w) for w, _ in SAME_BYTES])
def test_same_bytes_on_the_wire_as_the_tool(make_sim, words, call):
    by_tool, by_module = make_sim(), make_sim()
    done = run_cli(by_tool.port, *words)
    assert done.returncode == 0, done.stderr
    with kelvanto.Meter(by_module.port) as m:
        call(m)
    assert commands(by_module) == commands(by_tool)
    assert len(commands(by_tool)) >= 2  # the first status, then the command's own


def test_photodiode_zero_as_the_tool(make_sim):
    by_tool, by_module = make_sim("--head", "photodiode"), make_sim("--head", "photodiode")
    done = run_cli(by_tool.port, "diode-zero", "--yes")
    assert done.returncode == 0, done.stderr
    with kelvanto.Meter(by_module.port) as m:
        shown = m.diode_zero()
        with pytest.raises(kelvanto.Error, match=r"zeroed with diode_zero\(\)"):
            m.zero()
    assert commands(by_module) == commands(by_tool)
    assert (shown or "") == done.stdout.strip()


def test_settings_are_asked_of_the_meter(sim):
    with kelvanto.Meter(sim.port) as m:
        m.read()
        for read in (lambda: m.wavelength, lambda: m.range, lambda: m.energy_mode, lambda: m.wavelength_window):
            before = commands(sim).count("ed 03")
            read()
            assert commands(sim).count("ed 03") == before + 1
        m.sampling = {"rate": "5 pts/Second"}
        assert (m.sampling["rate"], m.sampling["rateUnit"]) == (5, "pts/Second")
        with pytest.raises(ValueError, match="sampling takes rate, period, duration and time_stamp, not speed"):
            m.sampling = {"speed": 5}
        with pytest.raises(TypeError):
            m.sampling = "rate 5"

    with kelvanto.Meter(sim.port) as m:
        m.range = "300mW"
        assert m.range == "300mW"
        m.range = "auto"
        assert m.range == "auto"
        m.wavelength = 633
        assert m.wavelength == 633 and m.status["wavelengthNm"] == 633


def test_truncation_note_is_a_warning(sim):
    tool = run_cli(sim.port, "set", "wavelength", "633.5")
    assert tool.returncode == 0
    note = tool.stderr.strip().removeprefix("kelvanto-cli: ")
    with kelvanto.Meter(sim.port) as m:
        with pytest.warns(UserWarning) as caught:
            m.set("wavelength", 633.5)
        assert [str(w.message) for w in caught] == [note]
        assert m.wavelength == 633
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            m.set("wavelength", 640)  # sent as given: no warning


@pytest.mark.parametrize("name,value", [
    ("bogus", "1"),
    ("wavelength", "green"),
    ("range", "7mW"),
    ("range", "3uJ"),  # a power head reads watts
    ("hi-res", "maybe"),
    ("multiplier1", 1e9),
    ("wavelength", 2000),  # outside the head's window
])
def test_wrong_settings_raise_before_anything_is_sent(sim, name, value):
    tool = run_cli(sim.port, "set", name, str(value))
    assert tool.returncode != 0
    with kelvanto.Meter(sim.port) as m:
        m.read()
        before = len(commands(sim))
        with pytest.raises(ValueError) as caught:
            m.set(name, value)
        m.read()  # a poll round later, still nothing new was sent
        assert len(commands(sim)) == before
    told = tool.stderr.strip().removeprefix("kelvanto-cli: ").removesuffix(" (see kelvanto-cli --help)")
    if name == "wavelength" and value == 2000:
        # A script is told the number and the window in nm.
        told = "wavelength 2000 nm is outside the head's window 400\u20131100 nm"
    assert str(caught.value) == told


def test_transfer_writes_the_tools_file(make_sim, tmp_path):
    by_tool = make_sim("--transfer-bytes", "3000")
    by_module = make_sim("--transfer-bytes", "3000")
    assert run_cli(by_tool.port, "transfer", str(tmp_path / "tool.txt")).returncode == 0
    progress = []
    with kelvanto.Meter(by_module.port) as m:
        m.transfer(str(tmp_path / "module.txt"), progress=progress.append)
        assert m.read()[0].value == pytest.approx(0.0123, rel=0.05)  # still in step afterwards
    assert (tmp_path / "module.txt").read_bytes() == (tmp_path / "tool.txt").read_bytes()
    assert progress and progress == sorted(progress) and progress[-1] == 100.0


def test_transfer_modes_and_paths(make_sim, tmp_path):
    sim = make_sim("--transfer-bytes", "3000")
    target = tmp_path / "memory.txt"
    with kelvanto.Meter(sim.port) as m:
        # A path that cannot be written is refused before the meter is asked.
        before = len(commands(sim))
        with pytest.raises(kelvanto.Error) as caught:
            m.transfer(tmp_path / "no such folder" / "x.txt")
        assert caught.value.errno == errno.ENOENT
        assert str(caught.value) == f"cannot write {tmp_path / 'no such folder' / 'x.txt'}: No such file or directory"
        assert len(commands(sim)) == before
        m.transfer(target)  # a pathlib.Path
        once = target.read_bytes()
        assert once
        m.transfer(str(target))  # appended, as the tool does
        assert target.read_bytes() == once + once
        m.transfer(target, mode="overwrite")
        assert target.read_bytes() == once


def test_ports_as_the_tool(tmp_path, monkeypatch):
    # A machine of its own: one USB adapter laid out as sysfs and udev show it.
    dev = tmp_path / "sys/devices/usb1/1-2/1-2:1.0/ttyUSB0"
    dev.mkdir(parents=True)
    (tmp_path / "sys/devices/usb1/1-2/idVendor").write_text("0403\n")
    (tmp_path / "sys/devices/usb1/1-2/idProduct").write_text("6001\n")
    (tmp_path / "sys/class/tty/ttyUSB0").mkdir(parents=True)
    (tmp_path / "sys/class/tty/ttyUSB0/device").symlink_to(dev)
    (tmp_path / "dev/serial/by-id").mkdir(parents=True)
    (tmp_path / "dev/ttyUSB0").touch()
    (tmp_path / "dev/serial/by-id/usb-FTDI_X-if00-port0").symlink_to("../../ttyUSB0")
    monkeypatch.setenv("KELVANTO_SYS_CLASS_TTY", str(tmp_path / "sys/class/tty"))
    monkeypatch.setenv("KELVANTO_DEV_DIR", str(tmp_path / "dev"))
    tool = run_cli("ports", "--no-check").stdout
    ports = kelvanto.ports(check=False)
    assert [p["device"] for p in ports] == [str(tmp_path / "dev/ttyUSB0")]
    p = ports[0]
    assert p["name"] == "ttyUSB0" and p["use"] == "not checked"
    assert p["by_id"] == str(tmp_path / "dev/serial/by-id/usb-FTDI_X-if00-port0")
    assert f"{p['vendor_id']}:{p['product_id']}" == "0403:6001"
    assert tool.splitlines()[0] == p["device"]
    assert f"by-id         {p['by_id']}" in tool and "0403:6001" in tool


def test_the_stub_names_what_the_module_has():
    import ast
    import os
    from conftest import SOURCE
    tree = ast.parse(open(os.path.join(SOURCE, "python", "kelvanto", "__init__.pyi")).read())
    stub = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            stub[node.name] = {n.name for n in node.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
        elif isinstance(node, ast.FunctionDef):
            stub[node.name] = set()
    public = {name for name in dir(kelvanto) if not name.startswith("_")}
    assert set(stub) == public
    for name, members in stub.items():
        obj = getattr(kelvanto, name)
        if isinstance(obj, type):
            assert members <= set(dir(obj)), name
            assert {m for m in vars(obj) if not m.startswith("_")} <= members, name
        assert obj.__doc__, name
    for member in ("read", "read_array", "stream", "set", "statistics", "transfer", "status", "range"):
        assert getattr(kelvanto.Meter, member).__doc__, member


def public_callables():
    """Every function, class and method a script may call, by name."""
    for name in kelvanto.__all__:
        obj = getattr(kelvanto, name)
        # Readings and streams are made by the Meter, not by calling the class.
        made_by_the_meter = obj in (kelvanto.Reading, kelvanto.ReadingStream)
        if not made_by_the_meter:
            yield name, obj
        if isinstance(obj, type):
            for member in vars(obj):
                if callable(getattr(obj, member)) and not (member == "__init__" and made_by_the_meter):
                    yield f"{name}.{member}", getattr(obj, member)


def test_every_public_callable_has_a_typed_signature():
    import inspect
    import pydoc

    seen = set()
    for name, obj in public_callables():
        seen.add(name)
        sig = inspect.signature(obj)
        for p in sig.parameters.values():
            if p.name in ("self", "cls") or p.kind is p.VAR_POSITIONAL:
                continue
            assert p.annotation is not p.empty, (name, p.name)
            # Protocol methods take any object (__eq__'s other), the calls a type.
            if not name.split(".")[-1].startswith("__"):
                assert inspect.formatannotation(p.annotation) != "object", (name, str(sig))
        if not name.endswith("__init__") and not isinstance(obj, type):
            assert sig.return_annotation is not sig.empty, name
        assert "handle" not in str(sig), (name, str(sig))
    assert {"Meter", "Meter.read", "Meter.__exit__", "AsyncMeter.read", "Reading.to_dict", "Reading.__eq__",
            "ReadingStream.__next__", "AsyncMeter.open", "ports"} <= seen
    shown = pydoc.render_doc(kelvanto.Meter, renderer=pydoc.plaintext)
    assert "read(self, n: int = 1, timeout: Optional[float] = 2.0) -> List[kelvanto.Reading]" in shown
    assert "handle" not in shown


@pytest.mark.parametrize("call,signature", [
    (kelvanto.Meter, "(port: Union[str, os.PathLike]) -> None"),
    (kelvanto.Meter.read_array, "(self, n: Optional[int] = None, seconds: Optional[float] = None, "
                                "timeout: Optional[float] = 2.0) -> numpy.ndarray"),
    (kelvanto.Meter.set, "(self, name: str, value: Union[str, int, float, bool]) -> None"),
    (kelvanto.Meter.transfer, "(self, path: Union[str, os.PathLike], progress: Optional[Callable[[float], object]] "
                              "= None, mode: str = 'append') -> None"),
    (kelvanto.Meter.statistics, "(self, seconds: float = 0.0, keep: bool = False) -> Dict[str, Any]"),
    (kelvanto.ports, "(check: bool = True) -> List[Dict[str, Optional[str]]]"),
])
def test_signatures_name_the_types_and_defaults(call, signature):
    import inspect

    assert str(inspect.signature(call)) == signature


def test_a_reading_pickles_under_the_package_name():
    import pickle

    assert (kelvanto.Reading.__module__, kelvanto.Reading.__qualname__) == ("kelvanto", "Reading")
    assert (kelvanto.Meter.__module__, kelvanto.AsyncMeter.__module__) == ("kelvanto", "kelvanto")
    # A reading pickled before the module became a package names kelvanto.Reading.
    assert pickle.GLOBAL + b"kelvanto\nReading\n" in pickle.dumps(kelvanto.Reading, protocol=0)


# What the simulated meter sends for a steady signal (the finest decade whose
# mantissa fits in 2e9), and the decimal figure that is on the wire.
@pytest.mark.parametrize("head,signal,mantissa,code", [
    ("energy", "0.0025", 2500000, 4),
    ("power", "0.012413917", 12413917, 4),
    ("power", "0.009", 9000000, 4),
    ("power", "1.234e-7", 123400000, 6),
    ("power", "4.3", 4300000, 3),
    ("energy", "7e-9", 7000000, 6),
])
def test_values_are_the_meters_decimal_figure(make_sim, head, signal, mantissa, code):
    exact = float(f"{mantissa}e-{3 * (code - 1)}")
    assert exact == float(signal)
    sim = make_sim("--head", head, "--signal", signal, "--noise", "0")
    cli = run_cli(sim.port, "read", "-n", "1", "--format", "json")
    assert cli.returncode == 0, cli.stderr
    # The tool's row carries the figure as written, no binary noise.
    assert f'"value":{signal}' in cli.stdout.replace("1.234e-07", "1.234e-7").replace("7e-09", "7e-9")
    assert json.loads(cli.stdout)["value"] == exact
    with kelvanto.Meter(sim.port) as m:
        r = m.read()[0]
        a = m.read_array(n=1)
    assert r.value == exact and a["value"][0] == exact
    assert r.to_dict()["value"] == exact


def test_readings_pickle_copy_compare_and_go_to_json(make_sim):
    import copy
    import pickle
    sim = make_sim("--noise", "0", "--signal", "0.0025", "--head", "energy", "--serial", "S-1")
    with kelvanto.Meter(sim.port) as m:
        first, second = m.read(n=2)
    for again in (pickle.loads(pickle.dumps(first)), copy.copy(first), copy.deepcopy(first)):
        assert again == first and again is not first
        assert (again.time, again.value, again.unit, again.range, again.serial) == \
            (first.time, first.value, first.unit, first.range, first.serial)
    assert first != second and first != "a reading"
    assert len({first, copy.copy(first), second}) == 2
    cli = json.loads(run_cli(sim.port, "read", "-n", "1", "--format", "json").stdout)
    d = json.loads(json.dumps(first.to_dict()))
    assert d.keys() == cli.keys()
    assert d["value"] == 0.0025 and d["serial"] == "S-1" and d["range"] == first.range
    assert datetime.datetime.fromisoformat(d["time"].replace("Z", "+00:00")) == first.time
