"""Builds the ferrypy package with CMake: the readferry library and the module that links it,
with the library put beside the module, the type stubs and py.typed. Offline, from Debian's
build tools (docs/python.md):

    python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation --no-index .

READFERRY_BUILD_JOBS sets the parallel jobs (default: the processors); a compiler launcher
such as ccache is taken from CMAKE_CXX_COMPILER_LAUNCHER as CMake takes it.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(readferry VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        staging = os.path.abspath(os.path.join(self.build_temp, "staging"))
        package = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        jobs = os.environ.get("READFERRY_BUILD_JOBS", str(os.cpu_count() or 1))
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DREADFERRY_BUILD_TESTS=OFF", "-DREADFERRY_BUILD_BENCHMARKS=OFF",
            # The module lands in staging/ferrypy and finds the library beside it.
            "-DREADFERRY_PYTHON_INSTALL_DIR=ferrypy", "-DREADFERRY_FERRYPY_RPATH=$ORIGIN"])
        subprocess.check_call(["cmake", "--build", build, "--target", "ferrypy", "-j", jobs])
        shutil.rmtree(staging, ignore_errors=True)
        subprocess.check_call(["cmake", "--install", build, "--component", "python", "--prefix", staging])
        os.makedirs(package, exist_ok=True)
        modules = glob.glob(os.path.join(staging, "ferrypy", "ferrypy*.so"))
        if len(modules) != 1:
            raise RuntimeError("the CMake build installed %d ferrypy modules, not one: %s" % (len(modules), modules))
        shutil.copyfile(modules[0], self.get_ext_fullpath(ext.name))
        # The library under its SONAME, the name the module asks for.
        libraries = glob.glob(os.path.join(build, "libreadferry.so.*.*.*"))
        if len(libraries) != 1:
            raise RuntimeError("no single libreadferry in %s: %s" % (build, libraries))
        shutil.copyfile(libraries[0], os.path.join(package, "libreadferry.so.0"))


setup(
    version=version(),
    packages=["ferrypy"],
    package_dir={"ferrypy": "python/ferrypy"},
    package_data={"ferrypy": ["ferrypy.pyi", "py.typed"]},
    ext_modules=[Extension("ferrypy.ferrypy", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
