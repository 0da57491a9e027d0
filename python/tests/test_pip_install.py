"""pip install ./python in a fresh venv, offline, as the README says (the wheel's metadata
carries the library's version and the installed package runs a model), and the README's
Python section as written. The extension comes from the test's own CMake build tree
(QUORVEX_CMAKE_BUILD_DIR), so an install takes seconds."""

import os
import re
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
    # The quorvex command comes with it: the console script and python -m quorvex.
    bare = {key: value for key, value in env.items() if key != "QUORVEX_CLI"}
    bare["PATH"] = "/usr/bin:/bin"
    for command in ([str(venv / "bin" / "quorvex"), "info"], [str(venv / "bin" / "python"), "-m", "quorvex", "info"]):
        info = subprocess.run(command, cwd=tmp_path, env=bare, capture_output=True, text=True, timeout=120)
        assert info.returncode == 0, info.stdout + info.stderr
        assert info.stdout.startswith(f"quorvex {version}\n") and "software device" in info.stdout
    demo = subprocess.run([str(venv / "bin" / "quorvex"), "demo", "--steps", "2", "--save", str(tmp_path / "m.qvm")],
                          cwd=tmp_path, env=bare, capture_output=True, text=True, timeout=120)
    assert demo.returncode == 0 and (tmp_path / "m.qvm").exists(), demo.stdout + demo.stderr


@pytest.mark.skipif(Path(os.environ.get("QUORVEX_CMAKE_BUILD_DIR", "/nonexistent")).resolve() != SOURCE.parent / "build",
                    reason="the README's lines use the build tree at <checkout>/build")
def test_the_readmes_python_section_runs_as_written_outside_the_checkout(tmp_path):
    """Its shell lines in a fresh shell (HOME a scratch directory, no PYTHONPATH), then its
    session in the venv they make and with the build tree's package."""
    readme = (SOURCE.parent / "README.md").read_text()
    section = readme[readme.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"```(sh|python)\n(.*?)```", section, re.S)
    assert [kind for kind, _ in blocks] == ["sh", "python"]
    build = os.environ["QUORVEX_CMAKE_BUILD_DIR"]
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "QUORVEX_SRC": str(SOURCE.parent),
           "QUORVEX_CMAKE_BUILD_DIR": build, "PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           "MPLBACKEND": "Agg"}
    shell = subprocess.run(["bash", "-e", "-c", blocks[0][1]], cwd=tmp_path, env=env, capture_output=True,
                           text=True, timeout=600)
    assert shell.returncode == 0, shell.stdout + shell.stderr
    for python in ([str(tmp_path / "quorvex-venv" / "bin" / "python")], ["/usr/bin/python3"]):
        session_env = dict(env, PYTHONPATH=str(Path(build) / "python")) if python == ["/usr/bin/python3"] else env
        session = subprocess.run(python + ["-c", blocks[1][1]], cwd=tmp_path, env=session_env,
                                 capture_output=True, text=True, timeout=300)
        assert session.returncode == 0, session.stdout + session.stderr
        assert "TensorInfo(name='x', shape=(1, 32, 10, 1)" in session.stdout
        assert "{'y': (8, 1, 16)}" in session.stdout
