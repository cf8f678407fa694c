"""Builds tqv._tqv with the project's CMake (the module target alone, the
library linked in statically) and puts it into the package, so that the
wheel needs nothing but the interpreter.

The source tree is the folder above this one (or TQV_SOURCE_DIR).
TQV_CMAKE_BUILD_DIR names a configured build tree of the project to reuse
instead of configuring a new one; TQV_CMAKE_ARGS adds options to the
configure step.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = Path(os.environ.get("TQV_SOURCE_DIR", HERE.parent)).resolve()


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tqv VERSION ([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("TQV_CMAKE_BUILD_DIR")
        if not build_dir:
            build_dir = str(Path(self.build_temp).resolve() / "cmake")
            configure = ["cmake", "-S", str(ROOT), "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                         "-DTQV_BUILD_TESTS=OFF", "-DTQV_BUILD_TOOLS=OFF", "-DTQV_BUILD_PYTHON=ON",
                         f"-DTQV_PYTHON={sys.executable}"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            configure += shlex.split(os.environ.get("TQV_CMAKE_ARGS", ""))
            subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", build_dir, "--target", "_tqv", "-j", jobs], check=True)
        built = list((Path(build_dir) / "python" / "tqv").glob("_tqv*.so"))
        if not built:
            raise RuntimeError(f"no _tqv module in {build_dir}/python/tqv")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("tqv._tqv")],
    cmdclass={"build_ext": CMakeBuild},
)
