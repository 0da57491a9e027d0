"""The build of the quorvex wheel: the extension quorvex._core and the shared
libraries it links (libquorvex, libquorvex_onnx, libgna2sim) come from the project's own
CMake build, installed into a staging prefix and copied next to the package's
Python files; the module finds the libraries through its "$ORIGIN" RPATH. The
quorvex program goes to quorvex/bin/ (finding them through "$ORIGIN/.."), run by
the package's console script.

QUORVEX_CMAKE_BUILD_DIR names a configured build tree to reuse (the tests
point it at theirs); otherwise a Release tree is configured under setuptools'
build_temp. The version is the library's (project(VERSION ...) in the top
CMakeLists.txt), so that importlib.metadata.version("quorvex") equals
quorvex.__version__.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SONAME = re.compile(r"^lib(quorvex|quorvex_onnx|gna2sim)\.so\.\d+$")


def library_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(quorvex\s+VERSION\s+([0-9.]+)", text)
    if not found:
        sys.exit(f"quorvex: no project version in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


class CMakeBuild(build_ext):
    def run(self):
        if not (ROOT / "CMakeLists.txt").exists():
            sys.exit(f"quorvex: {ROOT} is not the quorvex source tree (pip install ./python from its root)")
        build_dir = os.environ.get("QUORVEX_CMAKE_BUILD_DIR")
        if build_dir:
            build_dir = Path(build_dir).resolve()
        else:
            build_dir = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        if not (build_dir / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                            "-DQUORVEX_BUILD_TESTS=OFF", "-DQUORVEX_BUILD_BENCH=OFF",
                            f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        # Everything the install takes (the tool too), not only the module.
        subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs], check=True)
        stage = Path(self.build_temp).resolve() / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(stage)], check=True,
                       stdout=subprocess.DEVNULL)
        modules = list(stage.rglob("quorvex/_core*.so"))
        if len(modules) != 1:
            sys.exit(f"quorvex: the CMake install holds {len(modules)} quorvex._core modules")
        libraries = [path for path in stage.rglob("lib*.so.*") if SONAME.match(path.name)]
        tool = stage / "bin" / "quorvex"
        if not tool.is_file():
            sys.exit(f"quorvex: the CMake install holds no {tool}")
        for ext in self.extensions:
            target = Path(self.get_ext_fullpath(ext.name))
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(modules[0], target)
            for library in libraries:
                shutil.copyfile(library, target.parent / library.name)
            # The quorvex command: run by the console script `quorvex` and by
            # python -m quorvex (quorvex/__main__.py).
            (target.parent / "bin").mkdir(exist_ok=True)
            shutil.copyfile(tool, target.parent / "bin" / "quorvex")
            os.chmod(target.parent / "bin" / "quorvex", 0o755)


setup(
    version=library_version(),
    ext_modules=[Extension("quorvex._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
