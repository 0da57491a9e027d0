"""Fixtures of the quorvex pytest suite: the command-line program, the example
programs' model saved by `quorvex demo`, and a small chain graph declared here."""

import os
import subprocess

import numpy as np
import pytest

import quorvex

SHAPE = [1, 1, 2, 16]  # n, t, f, c: 32 values per tensor
SCALE = 64.0
GNA2_BYTES = 64  # 32 int16 values
DNNL_BYTES = 128  # 32 floats


@pytest.fixture(scope="session")
def cli():
    path = os.environ.get("QUORVEX_CLI")
    if not path or not os.path.exists(path):
        pytest.skip("QUORVEX_CLI does not name the built quorvex program")
    return path


@pytest.fixture(scope="session")
def kws_model(cli, tmp_path_factory):
    """The demo's keyword-spotting graph (Pad1D, BatchedConv1D, Conv1D, Pad1D, Add)."""
    path = tmp_path_factory.mktemp("model") / "kws.qvm"
    subprocess.run([cli, "demo", "--steps", "1", "--save", str(path)], check=True, stdout=subprocess.DEVNULL)
    return path


def frames(steps, seed=1):
    """Inputs for the kws graph's x: (steps, 1, 32, 10, 1) floats, CPU order n c f t."""
    return (np.random.RandomState(seed).rand(steps, 1, 32, 10, 1).astype(np.float32) - 0.5) * 1.6


def declare_chain(runner, steps):
    """t0 -> t1 -> ...: one Pad1D copy per start step given, int16 on GNA2, float32 on DNNL."""
    count = len(steps) + 1
    runner.alloc_memory(count * GNA2_BYTES, count * DNNL_BYTES)
    for i in range(count):
        runner.add_tensor(
            f"t{i}",
            quorvex.DeviceTensor("GNA2", SHAPE, "int16", "ntfc", SCALE, offset=i * GNA2_BYTES),
            {"device": "DNNL", "shape": SHAPE, "data_type": "float32", "layout": "ntfc",
             "scale_factor": SCALE, "offset": i * DNNL_BYTES},
        )
    for i, step in enumerate(steps):
        runner.add_operator_Pad1D(f"op{i}", step, f"t{i}", f"t{i + 1}", "f", [0, 0])
    return runner


@pytest.fixture(params=["GNA_SW", "DNNL"])
def chain(request):
    """A three-operator chain on each ware."""
    with quorvex.Runner("chain", request.param) as runner:
        yield declare_chain(runner, [0, 0, 1])


def grid(count, seed=3):
    """Values on the int16 grid of SCALE, so that both devices carry them exactly."""
    return (np.random.RandomState(seed).randint(-500, 500, count) / SCALE).astype(np.float32)
