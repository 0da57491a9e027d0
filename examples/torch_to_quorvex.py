#!/usr/bin/python3
"""From a PyTorch keyword-spotting model to a streaming quorvex model.

A small temporal-convolution network (causal and symmetric convolutions,
BatchNorm, a residual block, per-frame class scores) is exported to ONNX with
torch.onnx.export, imported in stream mode with `quorvex import --stream`,
and run one frame per step with `quorvex run`. From the warm-up on, step s
must equal PyTorch's whole-sequence output at time s - delay: within float
rounding on the CPU ware, and at an SQNR of at least 40 dB on the
accelerator's software ware.

    /usr/bin/python3 examples/torch_to_quorvex.py [--quorvex build/tools/quorvex]

Exits 77 (skipped) when torch is not installed.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

try:
    import torch
    import torch.nn.functional as F
    from torch import nn
except ImportError:
    print('torch_to_quorvex: torch is not installed; skipped')
    sys.exit(77)

CHANNELS = 32    # features per frame (the accelerator takes multiples of 32)
CLASSES = 12
FRAMES = 120     # frames of the test sequence
CAL_FRAMES = 200


class TemporalKws(nn.Module):
    """Temporal convolutions over (1, C, T) feature frames, scores per frame."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv1d(CHANNELS, 32, 3)                  # causal: padded on the left
        self.bn1 = nn.BatchNorm1d(32)
        self.conv2 = nn.Conv1d(32, 32, 5, padding=2)             # symmetric: 2 frames of delay
        self.bn2 = nn.BatchNorm1d(32)
        self.conv3 = nn.Conv1d(32, 32, 3, padding=1)             # 1 more
        self.head = nn.Conv1d(32, CLASSES, 1)

    def forward(self, x):
        h = F.relu(self.bn1(self.conv1(F.pad(x, (2, 0)))))
        r = F.relu(self.bn2(self.conv2(h)))
        r = self.conv3(r)
        h = F.relu(h + r)                                         # branches of delay 0 and 3 meet
        return self.head(h)


def features(seed, frames):
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[None, :]
    freq = rng.uniform(0.05, 0.5, (CHANNELS, 1))
    phase = rng.uniform(0, 2 * np.pi, (CHANNELS, 1))
    x = 0.7 * np.sin(freq * t + phase) + 0.25 * rng.uniform(-1, 1, (CHANNELS, frames))
    return x.astype(np.float32)  # (C, T)


def run(cmd):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f'torch_to_quorvex: {" ".join(cmd)} failed:\n{result.stderr}')
    return result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument('--quorvex', default=os.path.join(here, '..', 'build', 'tools', 'quorvex'))
    args = parser.parse_args()

    torch.manual_seed(1455)
    model = TemporalKws()
    # A few training-mode passes give BatchNorm running statistics of its own.
    model.train()
    with torch.no_grad():
        for seed in range(4):
            model(torch.from_numpy(features(100 + seed, CAL_FRAMES))[None])
    model.eval()

    with tempfile.TemporaryDirectory() as work:
        onnx_path = os.path.join(work, 'kws.onnx')
        torch.onnx.export(model, torch.zeros(1, CHANNELS, 50), onnx_path, opset_version=13,
                          input_names=['features'], output_names=['scores'])
        # (T, 1, C) frames; a transposed view would be saved in Fortran order,
        # which .npy readers of quorvex refuse.
        cal = np.ascontiguousarray(features(1, CAL_FRAMES).T[:, None, :])
        x = features(2, FRAMES)
        np.save(os.path.join(work, 'cal.npy'), cal.astype(np.float64))  # numpy's default dtype
        np.save(os.path.join(work, 'x.npy'), np.ascontiguousarray(x.T[:, None, :]))
        with torch.no_grad():
            want = model(torch.from_numpy(x)[None]).numpy()[0]  # (classes, T)

        qvm = os.path.join(work, 'kws.qvm')
        report = run([args.quorvex, 'import', onnx_path, '-o', qvm, '--stream', '--calibration',
                      os.path.join(work, 'cal.npy')])
        print(report, end='')
        delay = int(re.search(r'^delay: (\d+) frames$', report, re.M).group(1))
        warm_up = int(re.search(r'^warm-up: (\d+) frames$', report, re.M).group(1))

        failures = 0
        for ware, check in (('DNNL', 'max_error'), ('GNA_SW', 'sqnr')):
            out = os.path.join(work, f'scores_{ware}.npy')
            run([args.quorvex, 'run', qvm, '-w', ware, '-n', str(FRAMES), '-i', 'features=' +
                 os.path.join(work, 'x.npy'), '-o', 'scores=' + out, '-q'])
            got = np.load(out)[:, 0, :].T                      # (classes, steps)
            steps = np.arange(max(warm_up, delay), FRAMES)
            g, w = got[:, steps], want[:, steps - delay]
            err = np.abs(g - w).max()
            sqnr = 10 * np.log10((w ** 2).sum() / max(((g - w) ** 2).sum(), 1e-30))
            ok = err <= 1e-4 * np.abs(w).max() + 1e-5 if check == 'max_error' else sqnr >= 40.0
            print(f'{ware}: steps {steps[0]}..{FRAMES - 1} against time s - {delay}: '
                  f'max error {err:.3g}, SQNR {sqnr:.1f} dB: {"ok" if ok else "FAILED"}')
            failures += 0 if ok else 1
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
