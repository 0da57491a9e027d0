"""The quorvex command (`python -m quorvex ...`, and the `quorvex` console script of a pip
install): the C++ tool that ships in the package (quorvex/bin/quorvex), or, in a build tree
or an install without it, the one QUORVEX_CLI names, the build tree's, the prefix's bin/quorvex
or the first on PATH."""

import os
import shutil
import sys
from pathlib import Path


def _program(path):
    """Whether `path` is an executable ELF program (not a script such as this package's own
    console entry point, which would run itself again)."""
    try:
        with open(path, "rb") as file:
            return file.read(4) == b"\x7fELF" and os.access(path, os.X_OK)
    except OSError:
        return False


def tool():
    """The path of the quorvex program this package runs."""
    shipped = Path(__file__).resolve().parent / "bin" / "quorvex"
    if _program(shipped):
        return str(shipped)
    named = os.environ.get("QUORVEX_CLI")
    if named and _program(named):
        return named
    # The build tree's (<build>/python/quorvex -> <build>/tools/quorvex), or next to
    # the package in an install (<prefix>/bin/quorvex).
    here = Path(__file__).resolve().parent
    if _program(here.parents[1] / "tools" / "quorvex"):
        return str(here.parents[1] / "tools" / "quorvex")
    for parent in here.parents:
        candidate = parent / "bin" / "quorvex"
        if _program(candidate):
            return str(candidate)
    found = shutil.which("quorvex")
    return found if found and _program(found) else None


def main(argv=None):
    args = sys.argv[1:] if argv is None else list(argv)
    program = tool()
    if program is None:
        sys.stderr.write("quorvex: the quorvex program is not in this package (quorvex/bin/quorvex); "
                         "reinstall it with pip install ./python, or set QUORVEX_CLI to the built tool\n")
        return 1
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(program, [program] + args)
    return 1  # not reached


if __name__ == "__main__":
    sys.exit(main())
