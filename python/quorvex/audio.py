"""Audio in, detections out: the library's front end from Python.

The same C++ code as `quorvex spot`: files read through libsndfile (WAV, FLAC, ...; mono
mix-down, resampled with libsamplerate), the log-mel front end, and the spotter over a
stream model that carries its front end and classes in its metadata::

    import quorvex, quorvex.audio
    samples, rate = quorvex.audio.read("words.wav", rate=16000)
    frames = quorvex.audio.log_mel(samples, rate)            # (T, 40) float32
    runner = quorvex.load("kws.qvm", ware="GNA_SW")
    spotter = quorvex.audio.Spotter(runner, threshold=0.9, smooth=20)
    for d in spotter.feed(samples):
        print(d.time, d.keyword, d.score)

A frame t covers samples [t * hop, t * hop + window): a periodic Hann window, the power
spectrum of an `fft`-point FFT, triangular mel filters (2595 log10(1 + f / 700)) with
`bands` + 2 edges evenly spaced from low_hz to high_hz (bin frequencies times `warp`),
log(energy + floor) when `log`, then (value - mean) / std per band when given.
"""

import json
import os
from typing import NamedTuple

import numpy as np

from ._core import audio as _audio

__all__ = ["Detection", "LogMel", "Spotter", "frontend", "log_mel", "read"]


def frontend(rate=16000, *, window=400, hop=160, fft=512, bands=40, low_hz=20.0, high_hz=7600.0,
             floor=1e-6, log=True, warp=1.0, mean=None, std=None):
    """The front end's description as a model's metadata keeps it (a dict), checked:
    ValueError names a parameter out of range. `mean` and `std` (one value per band, or
    None) normalise each band."""
    settings = {"type": "log_mel", "sample_rate": int(rate), "window": int(window), "hop": int(hop),
                "fft": int(fft), "bands": int(bands), "low_hz": float(low_hz), "high_hz": float(high_hz),
                "floor": float(floor), "log": bool(log), "warp": float(warp)}
    if (mean is None) != (std is None):
        raise ValueError("mean and std go together")
    if mean is not None:
        settings["mean"] = [float(v) for v in np.asarray(mean, dtype=np.float64).ravel()]
        settings["std"] = [float(v) for v in np.asarray(std, dtype=np.float64).ravel()]
    return json.loads(_audio.frontend(json.dumps(settings)))


def _samples(samples):
    x = np.asarray(samples)
    if x.dtype == np.int16:
        return x.astype(np.float32) / np.float32(32768.0)
    return x


def log_mel(samples, rate=16000, **params):
    """(T, bands) float32 log-mel frames of mono `samples` (floats at full scale 1, or
    int16, scaled by 1 / 32768) at `rate` Hz; T = (len - window) // hop + 1, 0 when
    shorter than a window. `params` as for frontend(); `frontend=DICT` takes a whole
    description (a model's) instead."""
    settings = params.pop("frontend", None)
    if settings is None:
        settings = frontend(rate, **params)
    elif params:
        raise TypeError("log_mel: give frontend= or the parameters, not both")
    return _audio.log_mel(_samples(samples), json.dumps(settings))


def read(path, rate=None):
    """(samples, rate): a file's mono float32 samples (the channels' mean) at `rate` Hz
    (resampled), or at the file's own rate when rate is None. FileNotFoundError,
    IsADirectoryError, PermissionError for a path that cannot be opened; quorvex.Error
    naming the file for one that is not audio libsndfile reads (or not a regular file)."""
    if rate is not None and (not isinstance(rate, (int, np.integer)) or rate <= 0):
        raise ValueError(f"rate: a positive whole number of Hz, not {rate!r}")
    return _audio.read(os.fspath(path), 0 if rate is None else int(rate))


class LogMel:
    """The front end as a stream: push(samples) returns the (n, bands) frames the samples
    complete; the frames of a signal pushed in any pieces equal log_mel's of the whole,
    bit for bit."""

    def __init__(self, rate=16000, **params):
        settings = params.pop("frontend", None)
        self._core = _audio.LogMel(json.dumps(settings if settings is not None else frontend(rate, **params)))

    @property
    def frontend(self):
        return json.loads(self._core.frontend_json)

    def push(self, samples):
        return self._core.push(_samples(samples))

    def reset(self):
        self._core.reset()


class Detection(NamedTuple):
    time: float      # seconds of audio when it fired (the end of the frame's window)
    keyword: str
    score: float     # the keyword's smoothed posterior
    step: int


class Spotter:
    """Keyword detections of a stream model (a quorvex.Runner, e.g. quorvex.load(...) or
    import_onnx(..., classes=, frontend=)) whose metadata names its classes and front
    end. threshold: one value in (0, 1] for every keyword, a dict {keyword: value}, or a
    "yes=0.7,no=0.9" text; without it, the stored operating point with the most false
    alarms per hour not above target_fa_per_hour (default 1). smooth: steps of the
    posteriors' moving average (default: the operating point's, else 1). A detection is
    where some keyword's smoothed softmax posterior reaches its threshold while the
    detector is armed; it re-arms once every keyword is below its threshold and 0.5 s
    have passed (the rule `quorvex evaluate` scores). ValueError for a model or options
    that cannot spot."""

    def __init__(self, runner, threshold=None, smooth=None, target_fa_per_hour=None):
        if threshold is None:
            text = ""
        elif isinstance(threshold, str):
            text = threshold
        elif isinstance(threshold, dict):
            text = ",".join(f"{k}={float(v)!r}" for k, v in threshold.items())
        else:
            text = repr(float(threshold))
        self._core = _audio.Spotter(runner, text,
                                    0.0 if target_fa_per_hour is None else float(target_fa_per_hour),
                                    0 if smooth is None else int(smooth))

    sample_rate = property(lambda self: self._core.sample_rate)
    classes = property(lambda self: self._core.classes)
    thresholds = property(lambda self: self._core.thresholds)
    smooth = property(lambda self: self._core.smooth)
    seconds = property(lambda self: self._core.seconds)

    def feed(self, samples):
        """Mono samples at sample_rate (floats, or int16) -> the detections they complete."""
        return [Detection(*d) for d in self._core.feed(_samples(samples))]

    def reset(self):
        """A fresh stream: front end, model state and smoothing start over."""
        self._core.reset()
