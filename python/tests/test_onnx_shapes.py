"""run() in an imported model's ONNX shapes: frame models take (N, ...) batches and give
PyTorch's batch outputs, stream models take PyTorch's (1, C, T) as well as (T, 1, C) frames;
the run plan is kept until a declaration; dtype, shape and name errors speak the model's terms;
NaN and inf inputs warn."""

import os
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import quorvex

DATA = Path(os.environ.get("QUORVEX_TEST_DATA", Path(__file__).parents[2] / "tests" / "data"))
TORCH = DATA / "onnx_torch"


def imported(name, stream=False, ware="GNA_SW", **options):
    return quorvex.import_onnx(TORCH / f"{name}.onnx", stream=stream, ware=ware,
                               calibration=np.load(TORCH / f"{name}.cal.npy"), **options)[0]


def close_to(got, expected):
    np.testing.assert_allclose(got, expected, atol=0.01 * float(np.abs(expected).max()))


# Frame fixtures: .in.npy is (N, 1, C, L), .out.npy the model's output per item, (N, 1, ...).
@pytest.mark.parametrize("name,options", [("dw_separable_mean", {}), ("grouped", {}),
                                          ("tcn_symmetric", {"length": 32})])
def test_a_frame_model_takes_pytorch_batches(name, options):
    runner = imported(name, **options)
    x = np.load(TORCH / f"{name}.in.npy")
    expected = np.load(TORCH / f"{name}.out.npy")
    batch = runner.run({"x": x[:, 0]})["y"]  # PyTorch's (N, C, L) -> (N, K, ...)
    assert batch.shape == expected[:, 0].shape
    close_to(batch, expected[:, 0])
    # (N,) + the ONNX shape gives (N,) + the ONNX output shape; one item is the ONNX shape.
    assert runner.run({"x": x})["y"].tobytes() == batch.tobytes()
    single = runner.run({"x": x[0]})["y"]
    assert single.shape == tuple(runner.outputs[0].shape) and single.tobytes() == batch[:1].tobytes()
    # Bit for bit what stepping each item (steps=N, the form quorvex run takes) gives.
    assert runner.run({"x": x}, len(x))["y"].tobytes() == batch.tobytes()


@pytest.mark.parametrize("ware", ["GNA_SW", "DNNL"])
def test_a_stream_model_takes_pytorch_sequences_and_frames(ware):
    runner = imported("dw_separable_stream", stream=True, ware=ware)
    frames = np.load(TORCH / "dw_separable_stream.in.npy")  # (T, 1, C)
    expected = np.load(TORCH / "dw_separable_stream.out.npy")  # PyTorch's (1, K, T)
    sequence = np.ascontiguousarray(frames.transpose(1, 2, 0))
    got = runner.run({"x": sequence}, reset=True)["y"]
    assert got.shape == expected.shape
    close_to(got, expected)
    stepped = runner.run({"x": frames}, reset=True)["y"]  # (T, 1, K), steps taken from T
    assert stepped.shape == (len(frames), 1, expected.shape[1])
    assert np.ascontiguousarray(stepped[:, 0].T).tobytes() == got[0].tobytes()
    assert runner.run({"x": sequence[0]}, reset=True)["y"].tobytes() == got[0].tobytes()  # (C, T) -> (K, T)
    # No frames: empty outputs, nothing run.
    assert runner.run({"x": sequence[..., :0]})["y"].shape == expected.shape[:2] + (0,)
    assert runner.run({"x": frames[:0]})["y"].shape == (0, 1, expected.shape[1])
    # Two halves continue one stream.
    first = runner.run({"x": sequence[..., :20]}, reset=True)["y"]
    rest = runner.run({"x": sequence[..., 20:]})["y"]
    assert np.concatenate([first, rest], axis=-1).tobytes() == got.tobytes()


def test_calibration_in_pytorch_layouts_gives_the_same_import():
    cal = np.load(TORCH / "dw_separable_stream.cal.npy")  # (T, 1, C)
    a = quorvex.import_onnx(TORCH / "dw_separable_stream.onnx", stream=True, calibration=cal)[1]
    b = quorvex.import_onnx(TORCH / "dw_separable_stream.onnx", stream=True, calibration=cal.transpose(1, 2, 0))[1]
    assert [t["scale"] for t in a["tensors"]] == [t["scale"] for t in b["tensors"]]
    frame_cal = np.load(TORCH / "grouped.cal.npy")  # (N, 1, C, L)
    c = quorvex.import_onnx(TORCH / "grouped.onnx", calibration=frame_cal)[1]
    d = quorvex.import_onnx(TORCH / "grouped.onnx", calibration=frame_cal[:, 0])[1]
    assert [t["scale"] for t in c["tensors"]] == [t["scale"] for t in d["tensors"]]
    with pytest.raises(ValueError, match="layout: expected 'TNC'"):
        quorvex.import_onnx(TORCH / "grouped.onnx", calibration=frame_cal, layout="CTN")


def test_the_run_plan_is_kept_until_a_declaration():
    runner = quorvex.Runner("chain", "DNNL")
    runner.alloc_memory(256, 512)
    shape = [1, 1, 2, 16]

    def tensor(name, at):
        runner.add_tensor(name, quorvex.DeviceTensor("GNA2", shape, "int16", "ntfc", 64.0, offset=at * 64),
                          quorvex.DeviceTensor("DNNL", shape, "float32", "ntfc", 64.0, offset=at * 128))

    for i in range(3):
        tensor(f"t{i}", i)
    runner.add_operator_Pad1D("op0", 0, "t0", "t1", "f", [0, 0])
    x = np.arange(32, dtype=np.float32).reshape(shape) / 64
    assert [t.name for t in runner.inputs] == ["t0"] and [t.name for t in runner.outputs] == ["t1"]
    assert list(runner.run({"t0": x})) == ["t1"]
    listed = runner.inputs
    listed.clear()  # a copy: the runner's own list is not touched
    assert [t.name for t in runner.inputs] == ["t0"]
    # A declaration after a run: the next run and the lists see the new graph.
    runner.add_operator_Pad1D("op1", 0, "t1", "t2", "f", [0, 0])
    assert [t.name for t in runner.outputs] == ["t2"]
    result = runner.run({"t0": x})
    assert list(result) == ["t2"] and result["t2"].tobytes() == x.tobytes()
    with pytest.raises(ValueError, match=r"not a graph input \(the graph inputs: 't0'\)"):
        runner.run({"t0": x, "t1": x})
    # The metadata is a declaration too; a load brings a plan of its own.
    runner.set_metadata({"name": "chain"})
    assert runner.run({"t0": x})["t2"].tobytes() == x.tobytes()


def test_float16_converts_with_a_warning_and_nan_warns_once_per_call():
    runner = imported("grouped")
    x = np.load(TORCH / "grouped.in.npy")[:2, 0]
    with pytest.warns(UserWarning, match="input 'x': float16 array converted to float32"):
        half = runner.run({"x": x.astype(np.float16)})["y"]
    assert half.tobytes() == runner.run({"x": x.astype(np.float16).astype(np.float32)})["y"].tobytes()
    bad = x.copy()
    bad[0, 0, :3] = [np.nan, np.inf, -np.inf]
    for ware, what in [("GNA_SW", "saturates them"), ("DNNL", "carries them into the outputs")]:
        runner = imported("grouped", ware=ware)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = runner.run({"x": bad})["y"]
        found = [w for w in caught if issubclass(w.category, RuntimeWarning)]
        assert len(found) == 1 and "input 'x' holds NaN or infinite values" in str(found[0].message)
        assert what in str(found[0].message)
        assert np.isfinite(out).all() == (ware == "GNA_SW")


STREAM_BAD = [
    ("int array", {"x": np.zeros((4, 1, 40), np.int32)}, {}, ValueError,
     "input 'x': an array of dtype int32, the input takes float32 (float64 and float16 arrays are converted)"),
    ("wrong channels", {"x": np.zeros((4, 1, 39), np.float32)}, {}, ValueError,
     "input 'x': the array is (4, 1, 39) of float32; the model takes frames of the model's ONNX input (1, 40): "
     "(T, 1, 40) (step axis first) or PyTorch's (1, 40, T)"),
    ("several sequences", {"x": np.zeros((2, 40, 8), np.float32)}, {}, ValueError,
     "input 'x': the array is (2, 40, 8) of float32: 2 sequences; a stream runs one sequence per call"),
    ("steps and frames", {"x": np.zeros((1, 40, 8), np.float32)}, {"steps": 5}, ValueError,
     "input 'x': the array is (1, 40, 8) of float32: 8 frames, but steps=5"),
    ("unknown input", {"z": np.zeros((1, 40), np.float32)}, {}, KeyError,
     "the model has no tensor named 'z' (the graph inputs: 'x')"),
    ("unknown output", {"x": np.zeros((1, 40), np.float32)}, {"outputs": ["q"]}, KeyError,
     "the model has no tensor named 'q' (the graph outputs: 'y')"),
    ("bad layout", {"x": np.zeros((1, 40), np.float32)}, {"layout": "TCN"}, ValueError,
     "layout: expected 'TNC' ((T, 1, C) frames, step axis first) or 'NCT'"),
    ("layout says otherwise", {"x": np.zeros((1, 40, 8), np.float32)}, {"layout": "tnc"}, ValueError,
     "(layout='TNC' was asked)"),
    ("layout not a str", {"x": np.zeros((1, 40), np.float32)}, {"layout": 3}, TypeError,
     "layout: expected str, got int"),
]


@pytest.mark.parametrize("what,inputs,options,kind,text", STREAM_BAD, ids=[c[0] for c in STREAM_BAD])
def test_bad_stream_inputs_say_what_the_model_takes(what, inputs, options, kind, text):
    runner = imported("dw_separable_stream", stream=True)
    with pytest.raises(kind) as error:
        runner.run(inputs, **options)
    assert text in str(error.value)


def test_frame_shape_errors_speak_onnx_and_square_streams_need_a_layout():
    runner = imported("grouped")
    with pytest.raises(ValueError) as error:
        runner.run({"x": np.zeros((3, 16, 20), np.float32)})
    assert str(error.value) == ("input 'x': the array is (3, 16, 20) of float32; the model's ONNX input is "
                                "(1, 32, 20) of float32: give (N, 32, 20) for N inferences")
    with pytest.raises(ValueError, match="layout: for a stream model's inputs only"):
        runner.run({"x": np.zeros((1, 32, 20), np.float32)}, layout="NCT")
    # A stream of C channels given as a (C, C) array: frames or channels? Say it.
    stream = imported("grouped_stream", stream=True)
    channels = stream.inputs[0].shape[1]
    square = np.random.RandomState(0).rand(channels, channels).astype(np.float32)
    with pytest.raises(ValueError, match="say layout='TNC' or layout='NCT'"):
        stream.run({"x": square})
    a = stream.run({"x": square}, layout="NCT", reset=True)["y"]
    b = stream.run({"x": np.ascontiguousarray(square.T)}, layout="TNC", reset=True)["y"]
    assert a.tobytes() == np.ascontiguousarray(b[:, 0].T if b.ndim == 3 else b.T).tobytes()


def test_quorvex_run_warns_of_non_finite_inputs_and_streams_its_outputs(cli, kws_model, tmp_path):
    x = np.zeros((3, 1, 32, 10, 1), np.float32)
    x[1, 0, 0, 0, 0] = np.nan
    np.save(tmp_path / "x.npy", x)
    out = tmp_path / "y.npy"
    run = subprocess.run([cli, "run", str(kws_model), "--ware", "dnnl", "-n", "3", "-i", f"x={tmp_path / 'x.npy'}",
                          "-o", f"y={out}", "-q"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "input 'x' (" in run.stderr and "holds NaN or infinite values" in run.stderr
    y = np.load(out)
    assert y.shape == (3, 1, 32, 10, 1) and np.isnan(y[1:]).any() and not list(tmp_path.glob("*.part"))
    # A run that fails leaves an existing output as it was, and no part file.
    before = out.read_bytes()
    failed = subprocess.run([cli, "run", str(kws_model), "--ware", "DNNL", "-n", "3", "-o", f"y={out}",
                             "-o", f"nope={tmp_path / 'n.npy'}"], capture_output=True, text=True)
    assert failed.returncode == 1 and "nope" in failed.stderr
    assert out.read_bytes() == before and not list(tmp_path.glob("*.part"))


def test_python_m_quorvex_runs_the_tool(cli, kws_model):
    import sys
    env = dict(os.environ, QUORVEX_CLI=cli)
    done = subprocess.run([sys.executable, "-m", "quorvex", "inspect", str(kws_model)], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0 and "x" in done.stdout, done.stderr
    twice = subprocess.run([cli, "run", str(kws_model), "--ware", "DNNL", "-o", f"y={kws_model}.y.npy",
                            "-o", f"h1={kws_model}.y.npy"], capture_output=True, text=True)
    assert twice.returncode == 2 and "is named twice" in twice.stderr
