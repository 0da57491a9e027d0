"""quorvex.audio: the library's log-mel front end against a float64 numpy reference of the
same definition, streaming against whole-signal frames, audio files (wave-module WAVs,
resampling, refusals) and the Spotter against the model run frame by frame."""

import json
import os
import wave

import numpy as np
import pytest

import quorvex
import quorvex.audio as qa

DATA = os.environ.get("QUORVEX_TEST_DATA", os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data"))


def reference_log_mel(x, rate=16000, window=400, hop=160, fft=512, bands=40, low_hz=20.0, high_hz=7600.0,
                      floor=1e-6, warp=1.0, mean=None, std=None):
    """The front end's definition in float64 numpy."""
    x = np.asarray(x, dtype=np.float64)
    frames = 1 + (x.size - window) // hop
    if frames <= 0:
        return np.zeros((0, bands))
    idx = np.arange(window)[None, :] + hop * np.arange(frames)[:, None]
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(window) / window)
    power = np.abs(np.fft.rfft(x[idx] * hann, fft)) ** 2

    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bins = np.fft.rfftfreq(fft, 1.0 / rate) * warp
    edges = mel_to_hz(np.linspace(hz_to_mel(low_hz), hz_to_mel(high_hz), bands + 2))
    fb = np.zeros((bands, bins.size))
    for b in range(bands):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        fb[b] = np.maximum(0.0, np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid)))
    out = np.log(power @ fb.T + floor)
    if mean is not None:
        out = (out - np.asarray(mean)) / np.asarray(std)
    return out


def speech_like(seconds=1.5, rate=16000, seed=0):
    """Voiced stretches (harmonics of a gliding pitch, amplitude-modulated), pauses and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    f0 = 110 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voiced = sum(np.sin(k * phase) / k for k in range(1, 30))
    envelope = np.clip(np.sin(2 * np.pi * 2.3 * t), 0, None)
    return 0.3 * voiced * envelope + 0.01 * rng.standard_normal(t.size)


CASES = [
    ("speech", {}),
    ("speech", {"warp": 0.9}),
    ("speech", {"warp": 1.12, "bands": 24, "fft": 400, "window": 400}),
    ("noise", {"window": 256, "hop": 100, "fft": 256, "bands": 32, "low_hz": 60.0, "high_hz": 4000.0,
               "rate": 8000}),
    ("speech", {"mean": np.linspace(-5, 2, 40), "std": np.linspace(1, 3, 40)}),
]


@pytest.mark.parametrize("kind,params", CASES)
def test_log_mel_matches_the_float64_reference(kind, params):
    params = dict(params)
    rate = params.pop("rate", 16000)
    rng = np.random.default_rng(3)
    x = speech_like(rate=rate) if kind == "speech" else 0.2 * rng.standard_normal(rate)
    x = x.astype(np.float32)
    got = qa.log_mel(x, rate, **params)
    want = reference_log_mel(x, rate=rate, **params)
    assert got.dtype == np.float32 and got.shape == want.shape
    assert np.abs(got - want).max() < 1e-4


def test_int16_samples_scale_to_full_scale_one():
    x = (speech_like() * 32767).astype(np.int16)
    assert np.array_equal(qa.log_mel(x), qa.log_mel(x.astype(np.float32) / np.float32(32768.0)))


def test_streaming_frames_equal_the_whole_signal_bit_for_bit():
    x = speech_like(2.0).astype(np.float32)
    whole = qa.log_mel(x, mean=np.zeros(40), std=np.ones(40) * 2)
    stream = qa.LogMel(mean=np.zeros(40), std=np.ones(40) * 2)
    rng = np.random.default_rng(1)
    for _ in range(2):
        stream.reset()
        parts, at = [], 0
        while at < x.size:
            n = int(rng.integers(1, 700))
            parts.append(stream.push(x[at:at + n]))
            at += n
        assert np.array_equal(np.concatenate(parts), whole)
    assert qa.log_mel(x[:399]).shape == (0, 40)


def test_frontend_checks_its_parameters():
    settings = qa.frontend(16000, bands=20, mean=np.zeros(20), std=np.ones(20))
    assert settings["type"] == "log_mel" and settings["bands"] == 20 and len(settings["std"]) == 20
    for bad, text in [({"hop": 0}, "hop must be positive"), ({"high_hz": 9000.0}, "high_hz"),
                      ({"mean": np.zeros(3), "std": np.ones(3)}, "one value per band (40)")]:
        with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
            qa.frontend(16000, **bad)


def write_wav(path, rate, channels):
    t = np.arange(rate) / rate
    left, right = 0.5 * np.sin(2 * np.pi * 440 * t), 0.25 * np.sin(2 * np.pi * 900 * t)
    data = np.stack([left, right], axis=1)[:, :channels]
    pcm = np.round(data * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return pcm.astype(np.float64) / 32768.0


def test_read_mixes_down_and_resamples(tmp_path):
    pcm = write_wav(tmp_path / "stereo.wav", 16000, 2)
    samples, rate = qa.read(tmp_path / "stereo.wav")
    assert rate == 16000 and samples.dtype == np.float32
    assert np.abs(samples - pcm.mean(axis=1)).max() < 1e-6
    write_wav(tmp_path / "mono48.wav", 48000, 1)
    samples, rate = qa.read(str(tmp_path / "mono48.wav"), rate=16000)
    assert rate == 16000 and abs(samples.size - 16000) <= 2
    t = np.arange(samples.size) / 16000
    assert np.abs(samples[1000:-1000] - 0.5 * np.sin(2 * np.pi * 440 * t[1000:-1000])).max() < 2e-3


def test_read_refuses_with_the_path(tmp_path):
    (tmp_path / "text.wav").write_text("no sound here\n")
    with pytest.raises(FileNotFoundError):
        qa.read(tmp_path / "absent.wav")
    with pytest.raises(IsADirectoryError):
        qa.read(tmp_path)
    with pytest.raises(quorvex.Error, match="text.wav: not an audio file that libsndfile reads"):
        qa.read(tmp_path / "text.wav")
    with pytest.raises(ValueError, match="rate"):
        qa.read(tmp_path / "text.wav", rate=0)


CLASSES = ["yes", "no", "up", "down", "left", "right", "on", "off", "stop", "go", "_unknown_", "_silence_"]


def stream_model(**metadata):
    return quorvex.import_onnx(os.path.join(DATA, "onnx", "stream_kws40.onnx"), stream=True, ware="DNNL",
                               **metadata)[0]


def reference_detections(frames, runner, threshold, smooth, refractory=50):
    """The detection rule on the model's outputs, run frame by frame: a keyword fires when
    armed; the detector re-arms once no keyword is at its threshold and `refractory` steps
    have passed."""
    y = runner.run({"x": frames[:, None, :]}, steps=frames.shape[0], reset=True)["y"].reshape(frames.shape[0], -1)
    p = np.exp(y - y.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    found, armed, last = [], True, 0
    for t in range(p.shape[0]):
        avg = p[max(0, t + 1 - smooth):t + 1].mean(axis=0)
        above = [c for c in range(10) if avg[c] >= threshold]
        if not armed:
            armed = not above and t - last >= refractory
        elif above:
            found.append((t, CLASSES[max(above, key=lambda c: avg[c])]))
            armed, last = False, t
    return found, p


def test_spotter_gives_the_rule_on_the_model_outputs():
    settings = qa.frontend(16000, mean=np.full(40, -4.0), std=np.full(40, 3.0))
    runner = stream_model(classes=CLASSES, frontend=settings)
    x = speech_like(6.0, seed=4).astype(np.float32)
    frames = qa.log_mel(x, frontend=settings)
    # A threshold that some steps reach: the 97th percentile of the keyword posteriors.
    _, p = reference_detections(frames, runner, 1.0, 1)
    threshold = float(np.quantile(p[:, :10].max(axis=1), 0.97))
    expected, _ = reference_detections(frames, runner, threshold, 4)
    assert expected
    spotter = qa.Spotter(runner, threshold=threshold, smooth=4)
    assert spotter.sample_rate == 16000 and spotter.classes == CLASSES and spotter.smooth == 4
    for chunk in (160, 1234, x.size):
        spotter.reset()
        found = []
        for at in range(0, x.size, chunk):
            found += spotter.feed(x[at:at + chunk])
        assert [(d.step, d.keyword) for d in found] == expected
        assert all(abs(d.time - (d.step * 160 + 400) / 16000) < 1e-9 for d in found)
    assert spotter.seconds == pytest.approx(6.0)


def test_spotter_refusals():
    settings = qa.frontend(16000)
    with pytest.raises(ValueError, match="carries no front end"):
        qa.Spotter(stream_model(), threshold=0.5)
    with pytest.raises(ValueError, match="stores no operating points"):
        qa.Spotter(stream_model(classes=CLASSES, frontend=settings))
    with pytest.raises(ValueError, match="'_unknown_' is not a keyword"):
        qa.Spotter(stream_model(classes=CLASSES, frontend=settings), threshold={"_unknown_": 0.5})
    with pytest.raises(ValueError, match="11 names for an output"):
        stream_model(classes=CLASSES[:11])
    with pytest.raises(ValueError, match="20 bands for an input"):
        stream_model(frontend=qa.frontend(16000, bands=20))
    points = [{"fa_per_hour": 0.5, "threshold": {"yes": 0.9, "no": 0.8}, "smooth": 7}]
    spotter = qa.Spotter(stream_model(classes=CLASSES, frontend=settings, operating_points=points))
    assert spotter.smooth == 7 and spotter.thresholds["yes"] == 0.9 and spotter.thresholds["no"] == 0.8
    assert "up" not in spotter.thresholds
