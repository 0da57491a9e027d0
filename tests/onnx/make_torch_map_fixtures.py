#!/usr/bin/python3
"""Writes the PyTorch-exported fixtures of models over maps and with pooling
into tests/data/onnx_torch/ (listed in maps.txt).

Keyword spotters that PyTorch 1.13 (Debian's python3-torch) exports at
opset 13: a DS-CNN over a (1, 1, F, T) spectrogram, a res8-like CNN that
unsqueezes a (1, F, T) input, with MaxPool2d and AvgPool2d, an M5-like 1-D
network with MaxPool1d, a BC-ResNet block (a mean over frequency broadcast
back), a TC-ResNet with a stride-2 block imported as a stream, and a causal
DS-CNN (dilated along time) as a stream of spectrogram frames. Expected outputs come from PyTorch itself, computed in float64. The
committed files let the tests run without torch; this script only
regenerates them, and exits quietly when torch is missing:

    /usr/bin/python3 tests/onnx/make_torch_map_fixtures.py

maps.txt: name, mode, then the input's shape per sample (frame mode) or per
step (stream mode: C, or C and H). Files per NAME: NAME.onnx, NAME.cal.npy (calibration),
NAME.in.npy (test inputs), NAME.out.npy (PyTorch's outputs for them: (N,
...) per sample in frame mode; the whole sequence's output (1, C', T') in
stream mode; (1, C', H', T') for a map), with inputs (N, ...) or frames (T, C[, H]).
"""
import io
import os
import sys

import numpy as np

try:
    import torch
    import torch.nn as nn
    import torch.nn.functional as F
except ImportError:
    print('make_torch_map_fixtures: torch is not installed; nothing written')
    sys.exit(0)

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'data', 'onnx_torch')
OPSET = 13

torch.manual_seed(31)


def smooth(seed, shape):
    """Features in [-1, 1]: sinusoids along the last axis plus noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(shape[-1])
    freq = rng.uniform(0.05, 0.6, shape[:-1] + (1,))
    phase = rng.uniform(0, 2 * np.pi, shape[:-1] + (1,))
    x = 0.7 * np.sin(freq * t + phase) + 0.25 * rng.uniform(-1, 1, shape)
    return x.astype(np.float32)


def settle(model):
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, (nn.BatchNorm1d, nn.BatchNorm2d)):
                m.running_mean.uniform_(-0.2, 0.2)
                m.running_var.uniform_(0.5, 1.5)
                m.weight.uniform_(0.8, 1.2)
                m.bias.uniform_(-0.1, 0.1)
    return model.eval()


def export(model, shape, dynamic_time=False, out_rank=3):
    buf = io.BytesIO()
    kwargs = {}
    if dynamic_time:
        axis = len(shape) - 1
        kwargs['dynamic_axes'] = {'x': {axis: 'T'}, 'y': {out_rank - 1: 'T'}}
    torch.onnx.export(model, torch.zeros(*shape), buf, input_names=['x'], output_names=['y'],
                      opset_version=OPSET, do_constant_folding=True, **kwargs)
    return buf.getvalue()


def reference(model, x):
    with torch.no_grad():
        return model.double()(torch.from_numpy(x.astype(np.float64))).numpy()


manifest = []


def save(name, data):
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)


def save_npy(name, array):
    np.save(os.path.join(OUT, name), np.ascontiguousarray(array, dtype=np.float32))


def frame_fixture(name, model, shape, cal_n=16, test_n=6):
    model = settle(model)
    save(name + '.onnx', export(model, (1,) + shape))
    cal = smooth(5100 + len(manifest), (cal_n,) + shape)
    test = smooth(6100 + len(manifest), (test_n,) + shape)
    save_npy(name + '.cal.npy', cal)
    save_npy(name + '.in.npy', test)
    save_npy(name + '.out.npy', np.stack([reference(model, test[n:n + 1])[0] for n in range(test_n)]))
    manifest.append((name, 'frame') + tuple(str(d) for d in shape))


def stream_fixture(name, model, channels, cal_t=96, test_t=64):
    model = settle(model)
    save(name + '.onnx', export(model, (1, channels, 16), dynamic_time=True))
    cal = smooth(7100 + len(manifest), (channels, cal_t)).T
    test = smooth(8100 + len(manifest), (channels, test_t)).T
    save_npy(name + '.cal.npy', cal)
    save_npy(name + '.in.npy', test)
    save_npy(name + '.out.npy', reference(model, test.T[None]))
    manifest.append((name, 'stream', str(channels)))


def map_stream_fixture(name, model, channels, height, cal_t=64, test_t=48):
    """A (1, C, H, T) model as a stream of (C, H) frames: frames (T, C, H)."""
    model = settle(model)
    save(name + '.onnx', export(model, (1, channels, height, 16), dynamic_time=True, out_rank=4))
    cal = smooth(7300 + len(manifest), (channels, height, cal_t)).transpose(2, 0, 1)
    test = smooth(8300 + len(manifest), (channels, height, test_t)).transpose(2, 0, 1)
    save_npy(name + '.cal.npy', cal)
    save_npy(name + '.in.npy', test)
    save_npy(name + '.out.npy', reference(model, test.transpose(1, 2, 0)[None]))
    manifest.append((name, 'stream', str(channels), str(height)))


def conv_bn_relu(cin, cout, k, stride=1, pad=0, groups=1):
    return nn.Sequential(nn.Conv2d(cin, cout, k, stride, pad, groups=groups, bias=False), nn.BatchNorm2d(cout), nn.ReLU())


class DsCnn(nn.Module):
    """Hello Edge's DS-CNN, small: a strided first convolution, two
    depthwise-separable blocks, the mean over the map, a linear classifier."""

    def __init__(self, c=32, classes=6):
        super().__init__()
        self.first = conv_bn_relu(1, c, (5, 3), (2, 1), (2, 1))
        blocks = []
        for _ in range(2):
            blocks += [conv_bn_relu(c, c, 3, 1, 1, groups=c), conv_bn_relu(c, c, 1)]
        self.blocks = nn.Sequential(*blocks)
        self.fc = nn.Linear(c, classes)

    def forward(self, x):
        x = self.blocks(self.first(x))
        x = F.adaptive_avg_pool2d(x, 1)
        return self.fc(torch.flatten(x, 1))


class Res8(nn.Module):
    """res8-like: (1, F, T) unsqueezed, a convolution, MaxPool2d, a residual
    block, AvgPool2d, the mean, a linear classifier."""

    def __init__(self, c=32, classes=6):
        super().__init__()
        self.conv0 = nn.Conv2d(1, c, 3, padding=1, bias=False)
        self.pool = nn.MaxPool2d(2)
        self.conv1 = conv_bn_relu(c, c, 3, 1, 1)
        self.conv2 = nn.Sequential(nn.Conv2d(c, c, 3, padding=1, bias=False), nn.BatchNorm2d(c))
        self.avg = nn.AvgPool2d(2)
        self.fc = nn.Linear(c, classes)

    def forward(self, x):
        x = self.pool(F.relu(self.conv0(x.unsqueeze(1))))
        x = F.relu(x + self.conv2(self.conv1(x)))
        x = self.avg(x)
        return self.fc(x.mean((2, 3)))


class BcResNet(nn.Module):
    """A BC-ResNet block, small: a depthwise kernel along frequency, the mean
    over frequency, a depthwise kernel along time on it, broadcast back over
    frequency and added."""

    def __init__(self, c=32, classes=6):
        super().__init__()
        self.first = conv_bn_relu(1, c, 3, 1, 1)
        self.freq = nn.Sequential(nn.Conv2d(c, c, (3, 1), padding=(1, 0), groups=c, bias=False), nn.BatchNorm2d(c))
        self.time = nn.Sequential(nn.Conv2d(c, c, (1, 3), padding=(0, 1), groups=c, bias=False), nn.BatchNorm2d(c),
                                  nn.ReLU(), nn.Conv2d(c, c, 1))
        self.fc = nn.Linear(c, classes)

    def forward(self, x):
        x = self.first(x)
        f = self.freq(x)
        aux = self.time(f.mean(2, keepdim=True))
        x = F.relu(x + f + aux)
        return self.fc(x.mean((2, 3)))


class M5(nn.Module):
    """M5 on raw audio, small: strided first convolution, MaxPool1d after
    each block, the mean over time, a linear classifier."""

    def __init__(self, c=32, classes=6):
        super().__init__()
        self.net = nn.Sequential(
            nn.Conv1d(1, c, 16, stride=4, bias=False), nn.BatchNorm1d(c), nn.ReLU(), nn.MaxPool1d(2),
            nn.Conv1d(c, c, 3, bias=False), nn.BatchNorm1d(c), nn.ReLU(), nn.MaxPool1d(2),
            nn.Conv1d(c, c, 3, bias=False), nn.BatchNorm1d(c), nn.ReLU(), nn.MaxPool1d(2))
        self.fc = nn.Linear(c, classes)

    def forward(self, x):
        return self.fc(self.net(x).mean(-1))


class CausalDsCnn(nn.Module):
    """A DS-CNN made causal along time (left padding only), per-frame logits
    over frequency: a stream of (1, F) spectrogram frames."""

    def __init__(self, c=32, classes=4):
        super().__init__()
        self.first = nn.Sequential(nn.Conv2d(1, c, 3, padding=(1, 0), bias=False), nn.BatchNorm2d(c), nn.ReLU())
        self.dw = nn.Sequential(nn.Conv2d(c, c, (3, 3), padding=(1, 0), dilation=(1, 2), groups=c, bias=False),
                                nn.BatchNorm2d(c), nn.ReLU())
        self.pw = nn.Sequential(nn.Conv2d(c, c, 1, bias=False), nn.BatchNorm2d(c), nn.ReLU())
        self.head = nn.Conv2d(c, classes, (3, 1), padding=(1, 0))

    def forward(self, x):
        x = self.first(F.pad(x, (2, 0)))
        x = self.pw(self.dw(F.pad(x, (4, 0))))
        return self.head(x)


class TcResNetStream(nn.Module):
    """TC-ResNet's published block (stride 2 along time, with a strided 1 x 1
    shortcut), causal left padding, per-frame logits: a stream."""

    def __init__(self, cin=40, c=32, classes=8):
        super().__init__()
        self.first = nn.Conv1d(cin, c, 3, padding=0, bias=False)
        self.a = nn.Sequential(nn.Conv1d(c, c, 3, stride=2, bias=False), nn.BatchNorm1d(c), nn.ReLU())
        self.b = nn.Sequential(nn.Conv1d(c, c, 3, bias=False), nn.BatchNorm1d(c))
        self.short = nn.Sequential(nn.Conv1d(c, c, 1, stride=2, bias=False), nn.BatchNorm1d(c), nn.ReLU())
        self.head = nn.Conv1d(c, classes, 1)

    def forward(self, x):
        x = self.first(F.pad(x, (2, 0)))
        main = self.b(F.pad(self.a(F.pad(x, (2, 0))), (2, 0)))
        return self.head(F.relu(main + self.short(x)))


def main():
    os.makedirs(OUT, exist_ok=True)
    frame_fixture('ds_cnn', DsCnn(), (1, 10, 12))
    frame_fixture('res8_pools', Res8(), (8, 12))
    frame_fixture('m5_maxpool', M5(), (1, 256))
    frame_fixture('bc_resnet_broadcast', BcResNet(), (1, 8, 12))
    stream_fixture('tc_resnet_strided_stream', TcResNetStream(), 40)
    map_stream_fixture('ds_cnn_causal_stream', CausalDsCnn(), 1, 8)
    with open(os.path.join(OUT, 'maps.txt'), 'w') as f:
        f.write('# written by tests/onnx/make_torch_map_fixtures.py: name, mode, input shape per sample or step\n')
        for row in manifest:
            f.write(' '.join(row) + '\n')


if __name__ == '__main__':
    main()
