"""The module installed as Python users install it: a wheel built offline
with Debian's build tools into a fresh venv (pip show, a script against the
simulated meter, mypy against the installed stub), and cmake --install
into the prefixes where the installing user's python looks."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import SOURCE

BUILD = os.path.dirname(os.environ["PYTHONPATH"].split(os.pathsep)[0])


def clean_env(loads_the_module=False, **extra):
    """The environment without the build's module on the path. The
    sanitizer build's runtime, preloaded by ctest, stays only for a python
    that loads the module: the build tools and mypy do without it."""
    dropped = ("PYTHONPATH", "PYTHONUSERBASE", "PYTHONNOUSERSITE") + (() if loads_the_module else ("LD_PRELOAD",))
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env.update(extra)
    return env


@pytest.fixture(scope="session")
def venv(tmp_path_factory):
    """A --system-site-packages venv (numpy from Debian) with the wheel
    installed, built once for the session from the packaging files and this
    build's compiled part."""
    work = tmp_path_factory.mktemp("wheel")
    # A copy of what the wheel is made of, so the build writes nothing into
    # the source tree; the compiled part comes from this CMake build.
    source = work / "source"
    for name in ("pyproject.toml", "setup.py", "CMakeLists.txt", "LICENSE", "docs/python.md"):
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.join(SOURCE, name), source / name)
    shutil.copytree(os.path.join(SOURCE, "python", "kelvanto"), source / "python" / "kelvanto")
    wheels = work / "wheels"
    built = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                            "--no-cache-dir", "-w", str(wheels), str(source)],
                           capture_output=True, text=True, timeout=600, env=clean_env(KELVANTO_CMAKE_BUILD=BUILD))
    assert built.returncode == 0, built.stdout + built.stderr
    wheel, = wheels.glob("kelvanto-*.whl")
    env = work / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env)], check=True, timeout=120)
    python = env / "bin" / "python"
    # Offline: numpy, the one requirement, is Debian's, seen through the system site.
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-cache-dir", str(wheel)],
                          capture_output=True, text=True, timeout=300, env=clean_env())
    assert done.returncode == 0, done.stdout + done.stderr
    return python


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return next(line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_PROJECT_VERSION:"))


def test_pip_knows_the_installed_wheel(venv):
    shown = subprocess.run([str(venv), "-m", "pip", "show", "-f", "kelvanto"], capture_output=True, text=True,
                           timeout=60, env=clean_env())
    assert shown.returncode == 0, shown.stderr
    fields = dict(line.split(": ", 1) for line in shown.stdout.splitlines() if ": " in line)
    assert fields["Name"] == "kelvanto"
    assert fields["Version"] == project_version()
    assert fields["License"] == "MIT"
    assert fields["Summary"] == "Laser power and energy meter sessions on a serial port, for lab scripts"
    assert fields["Requires"] == "numpy"
    assert fields["Location"].startswith(str(venv.parent.parent))
    files = {line.strip() for line in shown.stdout.splitlines()}
    assert {"kelvanto/__init__.py", "kelvanto/__init__.pyi", "kelvanto/py.typed"} <= files
    assert any(f.startswith("kelvanto/_kelvanto.cpython-") for f in files)


def test_a_script_in_the_venv_reads_the_meter(venv, sim, tmp_path):
    script = tmp_path / "measure.py"
    script.write_text(textwrap.dedent("""
        import sys
        import kelvanto
        with kelvanto.Meter(sys.argv[1]) as m:
            m.wavelength = 633
            r = m.read(n=3)[-1]
            a = m.read_array(n=2)
            print(kelvanto.__file__, r.value, r.unit, m.wavelength, len(a), a["value"][0])
    """))
    done = subprocess.run([str(venv), str(script), sim.port], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, env=clean_env(loads_the_module=True))
    assert done.returncode == 0, done.stderr
    where, value, unit, wavelength, count, first = done.stdout.split()
    assert where.startswith(str(venv.parent.parent / "lib")) and where.endswith("site-packages/kelvanto/__init__.py")
    assert (float(value), unit, wavelength, count, float(first)) == (0.0123, "W", "633", "2", 0.0123)


def test_mypy_takes_the_types_from_the_installed_stub(venv, tmp_path):
    example = tmp_path / "typed_example.py"
    example.write_text(textwrap.dedent("""
        import kelvanto

        def mean_power(port: str) -> float:
            with kelvanto.Meter(port) as m:
                m.wavelength = 532
                values = [r.value for r in m.read(n=10, timeout=1.5) if r.value is not None]
                return sum(values) / len(values)

        async def one(port: str) -> kelvanto.Reading:
            async with await kelvanto.AsyncMeter.open(port) as m:
                return (await m.read())[0]

        count: int = kelvanto.Meter("/dev/ttyUSB0").read(n=2)
    """))
    done = subprocess.run(["mypy", "--python-executable", str(venv), "--no-incremental", "--cache-dir", os.devnull,
                           "--strict", str(example)], capture_output=True, text=True, timeout=300,
                          env=clean_env(), cwd=tmp_path)
    # Exactly the one wrong line, and it is wrong by the stub's types.
    errors = [line for line in done.stdout.splitlines() if ": error: " in line]
    assert done.returncode == 1 and len(errors) == 1, done.stdout + done.stderr
    assert errors[0].startswith(f"{example.name}:14: error: Incompatible types in assignment "
                                f"(expression has type \"List[Reading]\", variable has type \"int\")"), errors


@pytest.mark.parametrize("prefix,where", [
    # The installing user's own base: the user site, where python looks
    # without being told.
    ("{home}/.local", "lib/python{v}/site-packages"),
    # Debian's python looks under /usr in lib/python3/dist-packages.
    ("{root}/usr", "lib/python3/dist-packages"),
])
def test_cmake_install_puts_the_package_where_python_looks(tmp_path, prefix, where):
    home = tmp_path / "home"
    home.mkdir()
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    prefix = prefix.format(home=home, root=tmp_path / "root")
    env = clean_env(HOME=str(home))
    done = subprocess.run(["cmake", "--install", BUILD, "--component", "python", "--prefix", prefix],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    package = os.path.join(prefix, where.format(v=version), "kelvanto")
    assert {"__init__.py", "__init__.pyi", "py.typed"} <= set(os.listdir(package))
    if prefix.startswith(str(home)):
        # Found with nothing on the path.
        found = subprocess.run([sys.executable, "-c", "import kelvanto; print(kelvanto.__file__)"], capture_output=True,
                               text=True, env=clean_env(loads_the_module=True, HOME=str(home)), cwd=tmp_path,
                               timeout=60)
        assert found.returncode == 0, found.stderr
        assert found.stdout.strip() == os.path.join(package, "__init__.py")
