"""Where cmake --install puts the module is where the installing user's
python looks for it."""
import os
import subprocess
import sys

BUILD = os.path.dirname(os.environ["PYTHONPATH"].split(os.pathsep)[0])


def test_a_user_prefix_installs_into_the_user_site(tmp_path):
    home = tmp_path / "home"
    user_base = home / ".local"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONUSERBASE", "PYTHONNOUSERSITE")}
    env["HOME"] = str(home)
    done = subprocess.run(["cmake", "--install", BUILD, "--component", "python", "--prefix", str(user_base)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    found = subprocess.run([sys.executable, "-c", "import kelvanto; print(kelvanto.__file__)"],
                           capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    assert found.returncode == 0, found.stderr
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    assert found.stdout.startswith(str(user_base / "lib" / version / "site-packages" / "kelvanto"))
