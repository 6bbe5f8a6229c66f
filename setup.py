"""The wheel's compiled part, kelvanto/_kelvanto*.so, made by the project's
CMake build for the Python that runs this (the target kelvanto_python and
the core it links, nothing else), then packed by setuptools with the
package's Python files (pyproject.toml has the rest).

KELVANTO_CMAKE_BUILD names an existing CMake build folder to take the
compiled part from (it is brought up to date, not configured again);
without it a Release build is configured under setuptools' build folder.
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    # One version for the program, its packages and the wheel.
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(Kelvanto VERSION ([0-9.]+)", f.read()).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("KELVANTO_CMAKE_BUILD") or os.path.join(os.path.abspath(self.build_temp), "cmake")
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                         "-DKELVANTO_GUI=OFF", "-DKELVANTO_PYTHON=ON", "-DKELVANTO_TESTS=OFF", "-DKELVANTO_MQTT=OFF",
                         f"-DPython3_EXECUTABLE={sys.executable}"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            try:
                import pybind11
                configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
            except ImportError:
                pass  # found by CMake where pybind11-dev put it
            subprocess.run(configure, check=True)
        jobs = self.parallel or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 1
        subprocess.run(["cmake", "--build", build, "--target", "kelvanto_python", "-j", str(jobs)], check=True)
        built = os.path.join(build, "python", "kelvanto", "_kelvanto" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not os.path.exists(built):
            there = sorted(os.listdir(os.path.dirname(built))) if os.path.isdir(os.path.dirname(built)) else []
            raise RuntimeError(f"the CMake build in {build} made no {os.path.basename(built)} for this Python "
                               f"({sys.executable}); it holds {there}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("kelvanto._kelvanto")],
    cmdclass={"build_ext": CMakeBuild},
)
