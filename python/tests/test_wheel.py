"""The wheel builds offline with Debian's tools (pip wheel
--no-build-isolation --no-index), needs no libtqv.so, installs into a fresh
venv made from /usr/bin/python3 and passes the smoke test there.

The module is taken from the project's build tree (already built: the wheel
step reuses it); TQV_WHEEL_FRESH=1 configures and builds a tree of its own,
as a user's `pip wheel` does."""

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SANITIZED, SOURCE_DIR, VECTORS_DIR

pytestmark = pytest.mark.skipif(SANITIZED, reason="the wheel is the plain build's")
PYTHON = "/usr/bin/python3"


def run(*command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, **kwargs)
    assert done.returncode == 0, f"{' '.join(map(str, command))}:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


def test_wheel_installs_into_a_fresh_venv(tmp_path):
    for module in ("pip", "setuptools", "wheel", "venv"):
        if subprocess.run([PYTHON, "-c", f"import {module}"], capture_output=True).returncode:
            pytest.skip(f"{PYTHON} has no {module} (scripts/setup-python.sh installs it)")
    src = tmp_path / "src"
    shutil.copytree(SOURCE_DIR / "python", src, ignore=shutil.ignore_patterns("build", "*.egg-info", "tests", "dist"))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["TQV_SOURCE_DIR"] = str(SOURCE_DIR)
    if os.environ.get("TQV_WHEEL_FRESH") != "1":
        env["TQV_CMAKE_BUILD_DIR"] = str(BUILD_DIR)
    run(PYTHON, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps", "--no-cache-dir",
        "-w", str(tmp_path / "dist"), str(src), env=env)
    wheels = list((tmp_path / "dist").glob("tqv-*.whl"))
    assert len(wheels) == 1, wheels
    with zipfile.ZipFile(wheels[0]) as whl:
        names = whl.namelist()
        assert {"tqv/__init__.py", "tqv/_errors.py", "tqv/TqvImagePlugin.py"} <= set(names)
        (module,) = [n for n in names if n.startswith("tqv/_tqv") and n.endswith(".so")]
        whl.extract(module, tmp_path / "unpacked")
    needed = run("readelf", "-d", str(tmp_path / "unpacked" / module))
    assert "libtqv" not in needed and "libstdc++" in needed

    venv = tmp_path / "venv"
    run(PYTHON, "-m", "venv", "--system-site-packages", str(venv), env=env)
    python = venv / "bin" / "python"
    run(str(python), "-m", "pip", "install", "--no-index", "--no-deps", "--no-cache-dir", str(wheels[0]), env=env)
    args = [str(python), str(SOURCE_DIR / "python" / "tests" / "smoke.py")]
    if VECTORS_DIR.is_dir():
        args.append(str(VECTORS_DIR))
    out = run(*args, env=env, cwd=tmp_path)
    assert "smoke: ok" in out and str(venv) in out, out
