"""The graph builder and the ONNX import from Python."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quorvex
from quorvex import builder

ONNX_DIR = Path(os.environ.get("QUORVEX_TEST_DATA", Path(__file__).parents[2] / "tests" / "data")) / "onnx"


def small_graph():
    """pad -> conv (relu) -> add with the padded input's middle: every builder call kind once."""
    g = builder.GraphBuilder("net")
    x = g.input("x", (1, 8, 4), builder.scale_for_range(2.0))
    weights = (np.random.RandomState(0).rand(4, 4, 3).astype(np.float32) - 0.5) * 0.5
    h = g.conv1d("c1", g.pad("p1", x, 1, 1), out_channels=4, kernel=3, weights=weights, bias=np.full(4, 0.1),
                 activation="relu", out_scale=4096.0)
    y = g.add("sum", h, x, out_scale=2048.0)
    return g, weights, y


def reference(frame, weights):
    """The float graph: frame is (C=4, L=8)."""
    padded = np.pad(frame, ((0, 0), (1, 1)))
    conv = np.array([[np.sum(weights[o] * padded[:, p:p + 3]) for p in range(8)] for o in range(4)]) + 0.1
    return np.maximum(conv, 0) + frame


@pytest.mark.parametrize("ware,device", [("GNA_SW", "GNA2"), ("DNNL", "DNNL")])
def test_a_built_graph_runs_on_both_wares(ware, device):
    g, weights, y = small_graph()
    runner = g.build(ware)
    assert runner.name == "net" and runner.ware == ware
    frame = np.random.RandomState(1).uniform(-1, 1, (4, 8)).astype(np.float32)
    builder.write_tensor(runner, "x", frame)
    runner.execute(device)
    got = builder.read_tensor(runner, y.name).reshape(4, 8)
    np.testing.assert_allclose(got, reference(frame, weights), atol=3e-3)


@pytest.mark.parametrize("ware,device", [("GNA_SW", "GNA2"), ("DNNL", "DNNL")])
def test_new_activation_kinds_by_name(ware, device):
    """silu, elu (with its alpha) and a per-channel prelu, against numpy."""
    g = builder.GraphBuilder("kinds")
    x = g.input("x", (1, 8, 4), builder.scale_for_range(4.0))
    s = g.activation("s", x, "silu", out_scale=8192.0)
    e = g.activation("e", s, "elu", out_scale=8192.0, elu_alpha=0.5)
    slopes = np.array([0.1, -0.2, 0.5, 1.5], dtype=np.float32)
    y = g.prelu("y", e, slopes, out_scale=4096.0)
    runner = g.build(ware)
    frame = np.random.RandomState(2).uniform(-3, 3, (4, 8)).astype(np.float32)
    builder.write_tensor(runner, "x", frame)
    runner.execute(device)
    silu = frame / (1 + np.exp(-frame))
    elu = np.where(silu > 0, silu, 0.5 * np.expm1(silu))
    want = np.where(elu > 0, elu, slopes[:, None] * elu)
    got = builder.read_tensor(runner, y.name).reshape(4, 8)
    np.testing.assert_allclose(got, want, atol=1e-5 if ware == "DNNL" else 5e-3)


def test_builder_bookkeeping_and_refusals():
    g, _, y = small_graph()
    roles = {t["name"]: t["role"] for t in g.tensors()}
    assert roles["x"] == "input" and roles["c1.w"] == "weights" and roles["c1.pwl"] == "pwl"
    assert y.dims == (1, 8, 4) and y.scale == 2048.0
    assert g.tensor("c1").name == "c1" and g.gna2_bytes > 0 and g.dnnl_bytes > 0
    with pytest.raises(ValueError, match=r"^tensor \[c1\]: "):
        g.conv1d("c1", y, out_channels=4, weights=np.zeros(16), out_scale=1.0)
    with pytest.raises(ValueError, match="activation: expected"):
        g.activation("a", y, "swish", out_scale=1.0)
    # declare() on a runner of one's own gives the same model as build().
    with quorvex.Runner("net", "GNA_SW") as own:
        g.declare(own)
        assert own.describe()["operators"] == g.build("GNA_SW").describe()["operators"]


def test_import_matches_the_float_model():
    runner, report = quorvex.import_onnx(ONNX_DIR / "conv_relu.onnx", calibration=np.load(ONNX_DIR / "conv_relu.cal.npy"))
    assert report["mode"] == "frame" and report["calibrated"]
    assert report["input"] == {"name": "x", "shape": [1, 32, 20]}
    assert [o["name"] for o in report["outputs"]] == ["y"] and report["outputs"][0]["sqnr_db"] > 40
    assert report["text"].startswith("mode: frame\n")
    x = np.load(ONNX_DIR / "conv_relu.in.npy")
    expected = np.load(ONNX_DIR / "conv_relu.out.npy")
    got = runner.run({"x": x}, len(x), "GNA2")["y"]
    assert got.shape == expected.shape  # outputs in ONNX terms
    np.testing.assert_allclose(got, expected, atol=0.01 * float(np.abs(expected).max()))


def test_import_gives_the_model_quorvex_import_writes(cli, tmp_path):
    model = ONNX_DIR / "stream_causal.onnx"
    subprocess.run([cli, "import", str(model), "--stream", "--output", str(tmp_path / "cli.qvm")],
                   check=True, stdout=subprocess.DEVNULL)
    runner, report = quorvex.import_onnx(model, stream=True)
    assert report["mode"] == "stream" and not report["calibrated"]
    runner.save(tmp_path / "python.qvm")
    assert (tmp_path / "python.qvm").read_bytes() == (tmp_path / "cli.qvm").read_bytes()


def refusals():
    for line in (ONNX_DIR / "refusals.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            name, mode, text = line.split("\t")
            yield name, mode, text


@pytest.mark.parametrize("name,mode,text", list(refusals())[:4])
def test_refused_models_raise_onnx_import_error(name, mode, text):
    with pytest.raises(quorvex.OnnxImportError) as error:
        quorvex.import_onnx(ONNX_DIR / f"{name}.onnx", stream=mode == "stream")
    assert text in str(error.value)
    assert isinstance(error.value, quorvex.Error)


def test_import_takes_a_length_and_reports_where_each_convolution_runs():
    # A dynamic time axis in frame mode needs its length; the report tells the
    # accelerator share and what stays on the CPU (here the builder's widening
    # of the padded 24-feature input of several positions).
    model = ONNX_DIR.parent / "onnx_torch" / "tcn_symmetric.onnx"
    with pytest.raises(quorvex.OnnxImportError, match="frame mode needs its length"):
        quorvex.import_onnx(model)
    with pytest.raises(OverflowError, match="length"):
        quorvex.import_onnx(model, length=-1)
    runner, report = quorvex.import_onnx(model, length=20)
    assert report["input"] == {"name": "x", "shape": [1, 24, 20]}
    assert report["io_outputs"] == [{"name": "y", "shape": [1, 8, 20]}]
    assert report["convolutions"] == report["accelerator_convolutions"] == 11
    assert report["accelerator_multiply_adds"] == report["multiply_adds"] > 0
    assert 0 < report["zero_weight_multiply_adds"] < report["multiply_adds"]
    assert report["cpu_convolutions"] == []
    assert len(report["cpu_steps"]) == 1 and report["cpu_steps"][0].startswith("builder step [")
    assert "from 24 to 32 channels" in report["cpu_steps"][0]
    assert report["warnings"] and "--calibration" in report["warnings"][0]
    assert runner.run({"x": np.zeros((1, 24, 20), np.float32)})["y"].shape == (1, 8, 20)


def test_builder_clip_and_padded_outputs():
    # A Clip to [-0.5, 0.5] on 24 channels, then the first 10 of them through
    # Abs: the 10 filters are padded to 32 inside the graph and cropped back,
    # as y is an output; h, which no host reads, is not.
    g = builder.GraphBuilder("clip")
    x = g.input("x", (1, 1, 24), 16384.0)
    h = g.activation("h", x, "clip", out_scale=16384.0, clip_min=-0.5, clip_max=0.5)
    y = g.conv1d("y", h, out_channels=10, weights=np.eye(10, 24, dtype=np.float32), activation="abs",
                 out_scale=16384.0)
    with pytest.raises(quorvex.NotFoundError, match=r"tensor \[nothing\]: not declared"):
        g.set_outputs(["nothing"])
    g.set_outputs([y.name])
    assert g.declared_dims("x") == (1, 1, 24) and g.declared_dims("h") == (1, 1, 24)
    assert g.declared_dims("y") == (1, 1, 10)
    names = [t["name"] for t in g.tensors()]
    assert "y.copy" in names and "h.copy" not in names  # the crop's copies
    runner = g.build("GNA_SW")
    frame = np.linspace(-1, 1, 24, dtype=np.float32)
    builder.write_tensor(runner, "x", frame)
    runner.execute("GNA2")
    np.testing.assert_allclose(builder.read_tensor(runner, "y"), np.abs(np.clip(frame[:10], -0.5, 0.5)), atol=2e-3)


def test_added_steps_are_the_builders_records():
    # The clip graph's 24-channel input widened for the convolution and its
    # 10-channel output cropped through a whole-frame copy; then what an
    # import adds itself: the copy of an output under its own ONNX name.
    g = builder.GraphBuilder("steps")
    x = g.input("x", (1, 1, 24), 16384.0)
    h = g.activation("h", x, "clip", out_scale=16384.0, clip_min=-0.5, clip_max=0.5)
    y = g.conv1d("y", h, out_channels=10, weights=np.eye(10, 24, dtype=np.float32), activation="abs",
                 out_scale=16384.0)
    g.set_outputs([y.name])
    steps = g.added_steps()
    assert [(s["name"], s["kind"], s["source"]) for s in steps] == [
        ("x.wide", "widen", "x"), ("h.wide", "widen", "h"), ("y.copy", "copy", "y.wide"), ("y.crop", "crop", "y.view")]
    fields = {"name", "kind", "source", "in_channels", "out_channels", "identity_conv", "on_cpu", "reason",
              "multiply_adds"}
    assert all(set(s) == fields and s["reason"] and not s["on_cpu"] for s in steps)
    assert (steps[0]["in_channels"], steps[0]["out_channels"]) == (24, 32)
    _, report = quorvex.import_onnx(ONNX_DIR / "stream_two_outputs.onnx", stream=True)
    kinds = {s["name"]: s["kind"] for s in report["added_steps"]}
    assert kinds["y0.aligned"] == "delay" and kinds["y0_copy"] == "copy"
