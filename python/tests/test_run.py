"""runner.run: what `quorvex run` does, bit for bit, and the checks before it."""

import subprocess

import numpy as np
import pytest

import quorvex
from conftest import frames


def cli_run(cli, model, ware, steps, inputs, outputs, tmp_path):
    args = [cli, "run", str(model), "--ware", ware, "--quiet"]
    if steps:
        args += ["--steps", str(steps)]
    for name, array in inputs.items():
        path = tmp_path / f"in_{name}.npy"
        np.save(path, array)
        args += ["--input", f"{name}={path}"]
    for name in outputs:
        args += ["--output", f"{name}={tmp_path / f'out_{name}.npy'}"]
    subprocess.run(args, check=True)
    return {name: np.load(tmp_path / f"out_{name}.npy") for name in outputs}


@pytest.mark.parametrize("ware,device", [("GNA_SW", "GNA2"), ("DNNL", "DNNL")])
@pytest.mark.parametrize("steps", [0, 6])
def test_run_matches_the_command_line_byte_for_byte(cli, kws_model, tmp_path, ware, device, steps):
    x = frames(max(steps, 1))
    inputs = {"x": x if steps else x[0]}
    got = quorvex.load(kws_model, ware).run(inputs, steps, device, outputs=["y", "h1"])
    expected = cli_run(cli, kws_model, ware, steps, inputs, ["y", "h1"], tmp_path)
    for name in ["y", "h1"]:
        assert got[name].dtype == expected[name].dtype
        assert got[name].shape == expected[name].shape == ((steps,) if steps else ()) + (1, 32, 10, 1)
        assert got[name].tobytes() == expected[name].tobytes()


def test_float64_and_unit_axes_are_taken_as_quorvex_run_takes_them(cli, kws_model, tmp_path):
    x = frames(3).astype(np.float64).reshape(3, 32, 10)  # size-1 axes dropped
    with pytest.warns(UserWarning, match="input 'x': float64 array converted to float32"):
        got = quorvex.load(kws_model, "GNA_SW").run({"x": x}, 3, "GNA2", outputs=["y"])
    expected = cli_run(cli, kws_model, "GNA_SW", 3, {"x": x}, ["y"], tmp_path)
    assert got["y"].shape == expected["y"].shape
    assert got["y"].tobytes() == expected["y"].tobytes()


def test_default_outputs_are_the_graphs_outputs(kws_model):
    runner = quorvex.load(kws_model, "GNA_SW")
    result = runner.run({"x": frames(3)}, 3, "GNA2")
    assert list(result) == ["y"]
    # Stepping on from a fresh load gives the same as one longer run's start.
    again = quorvex.load(kws_model, "GNA_SW").run({"x": frames(3)}, 3, "GNA2")
    assert again["y"].tobytes() == result["y"].tobytes()


def test_non_contiguous_inputs_are_taken_as_their_values(kws_model):
    x = frames(4)
    strided = np.asfortranarray(x)
    a = quorvex.load(kws_model, "DNNL").run({"x": x}, 4, "DNNL")
    b = quorvex.load(kws_model, "DNNL").run({"x": strided}, 4, "DNNL")
    assert a["y"].tobytes() == b["y"].tobytes()


BAD_RUNS = [
    ("wrong dtype", {"x": frames(2).astype(np.int16)}, 2, "DNNL", None, ValueError,
     "input 'x': an array of dtype int16, the input takes float32 (float64 and float16 arrays are converted)"),
    ("steps and frames differ", {"x": frames(3)}, 2, "DNNL", None, ValueError,
     "input 'x': the array is (3, 1, 32, 10, 1) of float32, the tensor's DNNL copy needs "
     "(2, 1, 32, 10, 1) of float32 (one frame per step, step axis first)"),
    ("wrong frame size", {"x": frames(1)[:, :, :16]}, 0, "DNNL", None, ValueError,
     "input 'x': the array is (1, 1, 16, 10, 1) of float32, the tensor's DNNL copy needs "
     "(1, 32, 10, 1) of float32"),
    ("unknown input", {"nope": frames(1)}, 1, "DNNL", None, KeyError, "the model has no tensor named 'nope'"),
    ("unknown output", {"x": frames(1)}, 1, "DNNL", ["nope"], KeyError, "the model has no tensor named 'nope'"),
    ("output named twice", {}, 1, "DNNL", ["y", "y"], ValueError, "outputs: a tensor is named twice"),
    ("not an array", {"x": None}, 1, "DNNL", None, TypeError, "input 'x': expected an array, got NoneType"),
    ("negative steps", {}, -1, "DNNL", None, ValueError, "steps: 0"),
    ("unknown device", {}, 1, "CPU", None, ValueError, "device: expected 'GNA2' or 'DNNL', got 'CPU'"),
]


@pytest.mark.parametrize("what,inputs,steps,device,outputs,kind,message", BAD_RUNS, ids=[c[0] for c in BAD_RUNS])
def test_bad_runs_raise_before_executing(kws_model, what, inputs, steps, device, outputs, kind, message):
    runner = quorvex.load(kws_model, "DNNL")
    with pytest.raises(kind) as error:
        runner.run(inputs, steps, device, outputs=outputs)
    assert str(error.value).startswith(message)
    assert runner.get_tensor_current_device("y") == quorvex.load(kws_model, "DNNL").get_tensor_current_device("y")
