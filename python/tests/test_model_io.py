"""Graph inputs and outputs, run()'s defaults, the stream reset, and import_onnx from
a path, bytes or an onnx.ModelProto."""

import os
import types
import warnings
from pathlib import Path

import numpy as np
import pytest

import quorvex
from quorvex import builder
from conftest import frames

ONNX_DIR = Path(os.environ.get("QUORVEX_TEST_DATA", Path(__file__).parents[2] / "tests" / "data")) / "onnx"
STREAM_MODEL = ONNX_DIR / "stream_two_outputs.onnx"


def stream_frames(count, seed=2):
    return np.random.RandomState(seed).uniform(-1, 1, (count, 1, 32)).astype(np.float32)


def test_a_models_inputs_and_outputs_in_its_own_terms(kws_model):
    # A model made by hand: the input is the tensor the first operator reads and
    # nothing writes, the output the one nothing reads; CPU shapes.
    runner = quorvex.load(kws_model, "GNA_SW")
    (x,), (y,) = runner.inputs, runner.outputs
    assert (x.name, x.shape, x.dtype) == ("x", (1, 32, 10, 1), np.dtype(np.float32))
    assert (y.name, y.shape, y.dtype) == ("y", (1, 32, 10, 1), np.dtype(np.float32))
    assert repr(x) == "TensorInfo(name='x', shape=(1, 32, 10, 1), dtype=dtype('float32'))"
    # An imported model: the ONNX names and shapes, as the import reported them
    # (its y0_copy, an Identity of y0, under its own name).
    imported, report = quorvex.import_onnx(STREAM_MODEL, stream=True)
    assert [(t.name, list(t.shape)) for t in imported.inputs] == [(report["input"]["name"], report["input"]["shape"])]
    reported = {o["name"]: o["shape"] for o in report["io_outputs"]}
    assert [(t.name, list(t.shape)) for t in imported.outputs] == list(reported.items()) == \
        [("y0", [1, 32]), ("y0_copy", [1, 32]), ("y1", [1, 16])]
    # run() takes arrays of exactly those shapes and returns them.
    result = imported.run({"x": stream_frames(4)}, 4)
    assert {name: array.shape for name, array in result.items()} == \
        {t.name: (4,) + t.shape for t in imported.outputs}


@pytest.mark.parametrize("ware,device", [("GNA_SW", "GNA2"), ("DNNL", "DNNL")])
def test_run_defaults_to_the_wares_device_and_every_output(kws_model, ware, device):
    x = frames(3)
    implicit = quorvex.load(kws_model, ware).run({"x": x}, 3)
    explicit = quorvex.load(kws_model, ware).run({"x": x}, 3, device, outputs=["y"])
    assert list(implicit) == ["y"]
    assert implicit["y"].tobytes() == explicit["y"].tobytes()
    whole = quorvex.load(kws_model, ware).run({"x": x[0]})  # steps=0: one whole execution
    assert whole["y"].shape == (1, 32, 10, 1)
    # Any Mapping will do, a read-only view too.
    proxied = quorvex.load(kws_model, ware).run(types.MappingProxyType({"x": x}), 3)
    assert proxied["y"].tobytes() == implicit["y"].tobytes()


@pytest.mark.parametrize("ware", ["GNA_SW", "DNNL"])
def test_reset_starts_the_stream_afresh_without_the_file(tmp_path, ware):
    imported, _ = quorvex.import_onnx(STREAM_MODEL, stream=True, ware=ware)
    path = tmp_path / "stream.qvm"
    imported.save(path)
    runner = quorvex.load(path, ware)
    path.unlink()  # the reset reads nothing from disk
    x = stream_frames(5)
    first = runner.run({"x": x}, 5)
    continued = runner.run({"x": x}, 5)  # the default continues the stream
    assert any(not np.array_equal(first[k], continued[k]) for k in first)
    fresh = runner.run({"x": x}, 5, reset=True)
    runner.reset()
    again = runner.run({"x": x}, 5)
    for name in first:
        assert fresh[name].tobytes() == first[name].tobytes()
        assert again[name].tobytes() == first[name].tobytes()
    # A runner fresh from the import starts where the saved file does.
    assert imported.run({"x": x}, 5)["y1"].tobytes() == first["y1"].tobytes()


def test_keep_current_runs_on_the_inputs_current_data(kws_model):
    runner = quorvex.load(kws_model, "DNNL")
    given = runner.run({"x": frames(1)[0]})
    kept = runner.run({}, keep_current=True, reset=True)
    assert kept["y"].tobytes() == given["y"].tobytes()


def test_import_onnx_takes_a_path_bytes_or_a_model_proto():
    expected = quorvex.import_onnx(STREAM_MODEL, stream=True)[0].run({"x": stream_frames(3)}, 3)
    sources = [str(STREAM_MODEL), STREAM_MODEL.read_bytes(), bytearray(STREAM_MODEL.read_bytes())]
    try:
        import onnx
        sources.append(onnx.load(str(STREAM_MODEL)))
    except ImportError:  # the onnx module is optional
        pass
    for source in sources:
        runner, report = quorvex.import_onnx(source, stream=True)
        assert report["mode"] == "stream"
        got = runner.run({"x": stream_frames(3)}, 3)
        assert {k: v.tobytes() for k, v in got.items()} == {k: v.tobytes() for k, v in expected.items()}
    with pytest.raises(quorvex.OnnxImportError):
        quorvex.import_onnx(b"not an onnx model")


def test_big_endian_and_float64_are_converted_with_one_warning_each(kws_model):
    x = frames(2)
    expected = quorvex.load(kws_model, "DNNL").run({"x": x}, 2)["y"]
    for array, text in [(x.astype(">f4"), "input 'x': big-endian array converted"),
                        (x.astype(np.float64), "input 'x': float64 array converted to float32"),
                        (x.astype(">f8"), None)]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = quorvex.load(kws_model, "DNNL").run({"x": array}, 2)["y"]
        assert got.tobytes() == expected.tobytes()
        assert len(caught) == (2 if text is None else 1), [str(w.message) for w in caught]
        if text:
            assert str(caught[0].message).startswith(text)
    # The builder alike.
    g = builder.GraphBuilder("net")
    g.input("x", (1, 8, 4), builder.scale_for_range(2.0))
    runner = g.build("DNNL")
    values = np.linspace(-1, 1, 32).reshape(4, 8)
    with pytest.warns(UserWarning, match="values: float64 array converted to float32"):
        builder.write_tensor(runner, "x", values)
    with pytest.warns(UserWarning, match="values: big-endian array converted"):
        builder.write_tensor(runner, "x", values.astype(">f4"))
    np.testing.assert_array_equal(builder.read_tensor(runner, "x").reshape(4, 8), values.astype(np.float32))
