#!/usr/bin/env python3
"""The cost of one Python call on a quorvex runner, against the step it runs:

  run() of one frame      goal: <= 2 x the step + 2 us, the step being run(steps=N)'s time per frame
  runner.inputs           goal: <= 1 us
  InferenceSession.run    of one frame, for scale (resets the stream: ONNX Runtime keeps no state)

on the demo graph and on imported stream models, both wares. Every figure is the median of
BENCH_REPETITIONS (default 7) repetitions, each the mean over a timed loop of about
BENCH_MIN_TIME seconds (default 0.05), the subjects interleaved so that a neighbour's load
falls on all of them alike.

    PYTHONPATH=build-release/python python3 bench/bench_python_call.py [--cli build-release/tools/quorvex]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import quorvex

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data"


def per_call(call, min_time):
    """Mean seconds of one call over a loop of about min_time seconds."""
    call()
    count = 1
    while True:
        start = time.perf_counter()
        for _ in range(count):
            call()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return elapsed / count
        count = max(count * 2, int(count * min_time / max(elapsed, 1e-9) * 1.1))


def subjects(cli, tmp):
    """(name, runner, one frame's feed, steps=N feed, N, session or None)."""
    out = []
    if cli:
        model = Path(tmp) / "kws.qvm"
        subprocess.run([cli, "demo", "--steps", "1", "--save", str(model)], check=True, stdout=subprocess.DEVNULL)
        for ware in ("GNA_SW", "DNNL"):
            runner = quorvex.load(model, ware)
            frame = np.zeros((1, 1, 32, 10, 1), np.float32)
            many = np.zeros((1000, 1, 32, 10, 1), np.float32)
            out.append((f"demo/{ware}", runner, {"x": frame}, {"x": many}, 1000, None))
    for name in ("dw_separable_stream", "tcn_causal"):
        for ware in ("GNA_SW", "DNNL"):
            path = DATA / "onnx_torch" / f"{name}.onnx"
            cal = np.load(DATA / "onnx_torch" / f"{name}.cal.npy")
            runner, _ = quorvex.import_onnx(path, stream=True, ware=ware, calibration=cal)
            channels = runner.inputs[0].shape[1]
            session = quorvex.InferenceSession(path, providers=[ware], stream=True, calibration=cal)
            out.append((f"{name}/{ware}", runner, {"x": np.zeros((1, 1, channels), np.float32)},
                        {"x": np.zeros((1000, 1, channels), np.float32)}, 1000,
                        (session, {"x": np.zeros((1, channels, 1), np.float32)})))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.environ.get("QUORVEX_CLI"), help="the quorvex program (for the demo model)")
    args = parser.parse_args()
    repetitions = int(os.environ.get("BENCH_REPETITIONS", "7"))
    min_time = float(os.environ.get("BENCH_MIN_TIME", "0.05"))
    with tempfile.TemporaryDirectory() as tmp:
        cases = subjects(args.cli, tmp)
        timers = []
        for name, runner, frame, many, steps, session in cases:
            timers.append((name, "step", lambda r=runner, m=many, n=steps: r.run(m, n), steps))
            timers.append((name, "run", lambda r=runner, f=frame: r.run(f, 1), 1))
            timers.append((name, "inputs", lambda r=runner: r.inputs, 1))
            if session is not None:
                timers.append((name, "session", lambda s=session[0], f=session[1]: s.run(None, f), 1))
        samples = {}
        for _ in range(repetitions):
            random.shuffle(timers)
            for name, what, call, per in timers:
                samples.setdefault((name, what), []).append(per_call(call, min_time) / per * 1e6)
    median = {key: statistics.median(values) for key, values in samples.items()}
    print("%-28s %-34s %9s %9s %-16s %s" % ("subject", "figure", "us", "against", "goal", "status"))
    met = missed = 0
    for name, *_ in cases:
        step = median[(name, "step")]
        rows = [("run() of one frame", median[(name, "run")], 2 * step + 2, "2 x step + 2 us"),
                ("runner.inputs", median[(name, "inputs")], 1.0, "1 us"),
                ("C++ step (run(steps=1000) / 1000)", step, None, "")]
        if (name, "session") in median:
            rows.append(("InferenceSession.run, one frame", median[(name, "session")], None, ""))
        for figure, value, limit, goal in rows:
            status = "" if limit is None else ("ok" if value <= limit else "MISSED")
            met += status == "ok"
            missed += status == "MISSED"
            print("%-28s %-34s %9.2f %9s %-16s %s" % (name, figure, value, "" if limit is None else "%.2f" % limit,
                                                     goal, status))
    print("python call goals met: %d, missed: %d" % (met, missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
