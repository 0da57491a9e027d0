# Parallel streams in one runner from Python: import_onnx(streams=B), run()
# over (steps, B, C), reset(stream=k); every stream equals a one-stream
# import fed the same frames, bit for bit on GNA_SW.
import os
from pathlib import Path

import numpy as np
import pytest

import quorvex

DATA = Path(os.environ.get("QUORVEX_TEST_DATA", Path(__file__).parents[2] / "tests" / "data")) / "evaluate"
CLIPS = ["clip00_yes", "clip01_no", "clip02_up"]


def clips():
    return [np.load(DATA / "clips" / (name + ".npy"))[:, 0, :] for name in CLIPS]


def imported(streams):
    calibration = np.load(DATA / "clips" / "clip00_yes.npy")
    runner, report = quorvex.import_onnx(str(DATA / "kws.onnx"), stream=True, calibration=calibration,
                                         streams=streams)
    return runner, report


def test_every_stream_equals_its_own_runner_and_resets_alone():
    frames = clips()
    steps = 40
    many, report = imported(len(frames))
    assert report["input"]["shape"] == [len(frames), 40]
    first = many.run({"x": np.stack([f[:20] for f in frames], axis=1)}, steps=20)["y"]
    many.reset(stream=1)
    second = many.run({"x": np.stack([f[20:steps] for f in frames], axis=1)}, steps=20)["y"]
    assert first.shape[:2] == (20, len(frames))
    for b, f in enumerate(frames):
        one, _ = imported(1)
        want = one.run({"x": f[:steps, None, :]}, steps=steps)["y"].reshape(steps, -1)
        if b == 1:  # restarted at step 20: a fresh stream from there
            one.reset()
            want[20:] = one.run({"x": f[20:steps, None, :]}, steps=20)["y"].reshape(20, -1)
        got = np.concatenate([first[:, b], second[:, b]]).reshape(steps, -1)
        assert np.count_nonzero(want) > 0
        np.testing.assert_array_equal(got, want)


def test_stream_and_streams_are_checked():
    many, _ = imported(2)
    with pytest.raises(ValueError):
        many.reset(stream=2)
    with pytest.raises(quorvex.OnnxImportError):
        quorvex.import_onnx(str(DATA / "kws.onnx"), streams=2)  # frame mode
    with pytest.raises((ValueError, OverflowError)):
        quorvex.import_onnx(str(DATA / "kws.onnx"), stream=True, streams=0)
    with pytest.raises(ValueError, match=r"\(T, 2, 40\)"):
        many.run({"x": np.zeros((5, 1, 40), np.float32)}, steps=5)
