"""ONNX Runtime's interface (InferenceSession, get_inputs, run with output names) on a frame
and a stream model, the wares, and the metadata kept across save and load."""

import os
from pathlib import Path

import numpy as np
import pytest

import quorvex

DATA = Path(os.environ.get("QUORVEX_TEST_DATA", Path(__file__).parents[2] / "tests" / "data"))
TORCH = DATA / "onnx_torch"


def ort_script(ort, model, feed_from, **options):
    """What a script written for onnxruntime does, with `ort` as the module."""
    session = ort.InferenceSession(str(model), providers=["CPUExecutionProvider"], **options)
    first = session.get_inputs()[0]
    outputs = [o.name for o in session.get_outputs()]
    return session, first, session.run(outputs, {first.name: feed_from(first)})


def test_an_onnx_runtime_script_runs_a_frame_model():
    x = np.load(TORCH / "grouped.in.npy")[:, 0]  # (N, C, L)
    session, first, (y,) = ort_script(quorvex, TORCH / "grouped.onnx", lambda _: x,
                                      calibration=np.load(TORCH / "grouped.cal.npy"))
    assert (first.name, first.shape, first.type) == ("x", [1, 32, 20], "tensor(float)")
    assert session.get_outputs()[0].shape == [1, 16, 20]
    assert session.get_providers() == ["DNNL"]
    expected = np.load(TORCH / "grouped.out.npy")[:, 0]
    assert y.shape == expected.shape
    np.testing.assert_allclose(y, expected, atol=1e-3 * float(np.abs(expected).max()))
    assert y.tobytes() == session.runner.run({"x": x})["y"].tobytes()  # what Runner.run gives
    assert session.run(None, {"x": x})[0].tobytes() == y.tobytes()


def test_an_onnx_runtime_script_runs_a_stream_model_one_sequence_per_call(tmp_path):
    frames = np.load(TORCH / "dw_separable_stream.in.npy")
    sequence = np.ascontiguousarray(frames.transpose(1, 2, 0))  # (1, C, T)
    session, first, (y,) = ort_script(quorvex, TORCH / "dw_separable_stream.onnx", lambda _: sequence, stream=True)
    assert first.shape == [1, 40, "T"] and session.get_outputs()[0].shape == [1, 12, "T"]
    assert session.run(None, {"x": sequence})[0].tobytes() == y.tobytes()  # no state between runs
    runner = quorvex.import_onnx(TORCH / "dw_separable_stream.onnx", stream=True, ware="DNNL")[0]
    assert runner.run({"x": sequence})["y"].tobytes() == y.tobytes()
    # The same from a saved model file (saved at the stream's start: a save keeps the
    # stream's state), and from a Runner.
    session.runner.reset()
    session.runner.save(tmp_path / "m.qvm")
    again = quorvex.InferenceSession(tmp_path / "m.qvm", providers=["dnnl"])
    assert again.run(["y"], {"x": sequence})[0].tobytes() == y.tobytes()
    assert quorvex.InferenceSession(runner).run(None, {"x": sequence})[0].tobytes() == y.tobytes()
    assert quorvex.InferenceSession((TORCH / "dw_separable_stream.onnx").read_bytes(), stream=True,
                                    providers=["DNNL"]).run(None, {"x": sequence})[0].tobytes() == y.tobytes()


def test_wares_in_any_case_and_their_list():
    assert quorvex.get_available_wares() == ["GNA_SW", "GNA_HW", "AUTO", "DNNL"]
    described = quorvex.get_available_wares(describe=True)
    assert "software device gna2sim" in described["GNA_HW"] and "none here" in described["GNA_HW"]
    assert quorvex.Runner("r", "dnnl").ware == "DNNL" and quorvex.Runner("r", "Gna_Hw").ware == "GNA_HW"
    with pytest.raises(ValueError) as error:
        quorvex.InferenceSession(TORCH / "grouped.onnx", providers=["CUDAExecutionProvider", "cpu"])
    assert "none of ['CUDAExecutionProvider', 'cpu'] is a quorvex ware; the wares: GNA_SW, GNA_HW, AUTO, DNNL" \
        in str(error.value)
    with pytest.raises(ValueError, match=r"unknown gna2_ware: cpu \(the wares: GNA_SW, GNA_HW, AUTO, DNNL"):
        quorvex.import_onnx(TORCH / "grouped.onnx", ware="cpu")


def test_metadata_and_the_name_survive_save_and_load(tmp_path):
    runner = quorvex.import_onnx(TORCH / "tcn_causal.onnx", stream=True)[0]
    assert runner.name == "onnx"
    meta = dict(runner.metadata, mode="stream", delay=2, warm_up=3, scales={"x": 4096.0}, name="kws")
    runner.set_metadata(meta)
    assert runner.metadata == meta
    runner.save(tmp_path / "m.qvm")
    loaded = quorvex.load(tmp_path / "m.qvm", "DNNL")
    assert loaded.metadata == meta and loaded.name == "kws"
    loaded.save(tmp_path / "again.qvm")  # a plain save after a load keeps it
    assert quorvex.load(tmp_path / "again.qvm").metadata == meta
    plain = quorvex.import_onnx(TORCH / "tcn_causal.onnx", stream=True)[0]
    plain.save(tmp_path / "plain.qvm")
    assert quorvex.load(tmp_path / "plain.qvm").name == "onnx"  # the graph's own name
    with pytest.raises(ValueError, match="metadata: not JSON"):
        runner.set_metadata({"x": float("nan")})
    with pytest.raises(ValueError, match="metadata: not one JSON object"):
        runner.set_metadata("[1, 2]")
    with pytest.raises(TypeError, match="metadata: expected a dict or a JSON object's text, got list"):
        runner.set_metadata([1])


def test_model_file_mistakes_raise_what_they_are(tmp_path):
    with pytest.raises(quorvex.ModelFileError, match="this is an ONNX model: use import_onnx"):
        quorvex.load(TORCH / "grouped.onnx")
    renamed = tmp_path / "model.bin"
    renamed.write_bytes((TORCH / "grouped.onnx").read_bytes())
    with pytest.raises(quorvex.ModelFileError, match="model.bin: this is an ONNX model: use import_onnx"):
        quorvex.Runner("r", "DNNL").load(renamed)
    runner = quorvex.import_onnx(TORCH / "grouped.onnx")[0]
    for path, kind in [(tmp_path, IsADirectoryError), (tmp_path / "no" / "m.qvm", FileNotFoundError),
                       (Path("/dev/full"), OSError)]:
        with pytest.raises(kind) as error:
            runner.save(path)
        assert error.value.filename == str(path)
    (tmp_path / "m.qvm").write_bytes(b"")
    runner.save(tmp_path / "m.qvm")
    assert quorvex.load(tmp_path / "m.qvm").run({"x": np.zeros((1, 32, 20), np.float32)})["y"].shape == (1, 16, 20)
