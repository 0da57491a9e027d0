"""pip install ./python in a fresh venv, offline, as the README says: the wheel's
metadata carries the library's version and the installed package runs a model.
The extension comes from the test's own CMake build tree (QUORVEX_CMAKE_BUILD_DIR),
so the install takes seconds."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(not os.environ.get("QUORVEX_CMAKE_BUILD_DIR"), reason="needs QUORVEX_CMAKE_BUILD_DIR")
def test_pip_installs_the_package_with_its_metadata_offline(tmp_path):
    venv = tmp_path / "v"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PIP_NO_INDEX"] = "1"  # offline: nothing may come from a package index
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    install = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", str(SOURCE)],
                             cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert install.returncode == 0, install.stdout + install.stderr
    check = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import importlib.metadata, sys, quorvex\n"
         "assert quorvex.__file__.startswith(sys.prefix), quorvex.__file__\n"
         "assert importlib.metadata.version('quorvex') == quorvex.__version__, quorvex.__version__\n"
         "r = quorvex.Runner('x', 'DNNL')\n"
         "print(quorvex.__version__)"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stdout + check.stderr
    version = check.stdout.strip()
    cmake = (SOURCE.parent / "CMakeLists.txt").read_text()
    assert f"project(quorvex VERSION {version} " in cmake
