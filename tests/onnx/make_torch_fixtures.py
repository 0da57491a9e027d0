#!/usr/bin/python3
"""Writes the PyTorch-exported import fixtures into tests/data/onnx_torch/.

The model families users train for keyword spotting, exported by PyTorch 1.13
(Debian's python3-torch) as a user would export them, with the expected
outputs from PyTorch itself (in float64). The committed files let the tests
run without torch; this script only regenerates them, and exits quietly when
torch is missing:

    /usr/bin/python3 tests/onnx/make_torch_fixtures.py

Files per accepted model NAME (manifest.txt: name, mode, then 'relu',
'table', 'softsign' or 'approximated' (SiLU, GELU, HardSwish, ELU, Softplus,
Mish tables) for the SQNR bound that applies, then options):
  NAME.onnx, NAME.cal.npy, NAME.in.npy, NAME.out.npy   as in tests/data/onnx
Options: 'length=L' (frame mode of a dynamic time axis), 'zeros=P' (at most P % of the
accelerator's multiply-adds by weights of 0, the import report's share), 'accelerator_only'
(an activation the CPU's convolutions do not have: the DNNL ware refuses it),
'pending=KIND' (a model that imports only once the graph builder has the
activation table KIND; until then its import is refused naming KIND; none now).
Refused models are listed in refusals.txt with every line their error must hold.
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
    print('make_torch_fixtures: torch is not installed; nothing written')
    sys.exit(0)

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'data', 'onnx_torch')
OPSET = 13

torch.manual_seed(2027)


def frames_data(seed, n, c, length):
    """Smooth features in [-1, 1]: a few sinusoids per channel plus noise (as tests/onnx/make_fixtures.py)."""
    rng = np.random.default_rng(seed)
    t = np.arange(length)[None, None, :]
    freq = rng.uniform(0.05, 0.6, (n, c, 1))
    phase = rng.uniform(0, 2 * np.pi, (n, c, 1))
    x = 0.7 * np.sin(freq * t + phase) + 0.25 * rng.uniform(-1, 1, (n, c, length))
    return x.astype(np.float32)


def settle(model):
    """Trained-looking BatchNorm statistics, then eval mode."""
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, nn.BatchNorm1d):
                m.running_mean.uniform_(-0.2, 0.2)
                m.running_var.uniform_(0.5, 1.5)
                m.weight.uniform_(0.8, 1.2)
                m.bias.uniform_(-0.1, 0.1)
    return model.eval()


def export(model, c, length, dynamic):
    buf = io.BytesIO()
    kwargs = {}
    if dynamic:
        kwargs['dynamic_axes'] = {'x': {2: 'L'}, 'y': {2: 'L'}} if dynamic == 'stream' else {'x': {2: 'L'}}
    torch.onnx.export(model, torch.zeros(1, c, length), buf, input_names=['x'], output_names=['y'],
                      opset_version=OPSET, do_constant_folding=True, **kwargs)
    return buf.getvalue()


def reference(model, x):
    with torch.no_grad():
        return model.double()(torch.from_numpy(x.astype(np.float64))).numpy()


manifest = []
refusals = []


def save(name, data):
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)


def save_npy(name, array):
    np.save(os.path.join(OUT, name), np.ascontiguousarray(array, dtype=np.float32))


def frame_fixture(name, model, c, length, bound, dynamic=False, options=(), cal_n=24, test_n=8):
    model = settle(model)
    save(name + '.onnx', export(model, c, length, 'frame' if dynamic else None))
    cal = frames_data(5000 + len(manifest), cal_n, c, length)
    test = frames_data(6000 + len(manifest), test_n, c, length)
    save_npy(name + '.cal.npy', cal[:, None])
    save_npy(name + '.in.npy', test[:, None])
    out = np.stack([reference(model, test[n:n + 1]) for n in range(test_n)])
    save_npy(name + '.out.npy', out)
    manifest.append((name, 'frame', bound) + tuple(options) + ((f'length={length}',) if dynamic else ()))


def stream_fixture(name, model, c, bound, dynamic=True, options=(), cal_t=96, test_t=64):
    """The model's whole-sequence output over the test frames is the reference."""
    model = settle(model)
    save(name + '.onnx', export(model, c, 16, 'stream' if dynamic else None))
    cal = frames_data(7000 + len(manifest), 1, c, cal_t)[0].T
    test = frames_data(8000 + len(manifest), 1, c, test_t)[0].T
    save_npy(name + '.cal.npy', cal[:, None])
    save_npy(name + '.in.npy', test[:, None])
    save_npy(name + '.out.npy', reference(model, test.T[None]))
    manifest.append((name, 'stream', bound) + tuple(options))


def refusal(name, model, c, length, mode, *lines):
    save(name + '.onnx', export(settle(model), c, length, None))
    refusals.append((name, mode) + lines)


# ---------------------------------------------------------------- families


def conv_bn(cin, cout, k, act, groups=1, dilation=1, pad=None):
    pad = (k - 1) * dilation // 2 if pad is None else pad
    return nn.Sequential(nn.Conv1d(cin, cout, k, padding=pad, groups=groups, dilation=dilation, bias=False),
                         nn.BatchNorm1d(cout), act())


class DepthwiseSeparable(nn.Module):
    """40 MFCCs -> 48 channels, two depthwise-separable blocks, mean over time, Linear to 12 keywords."""

    def __init__(self, pool):
        super().__init__()
        self.stem = conv_bn(40, 48, 3, nn.ReLU)
        self.blocks = nn.Sequential(conv_bn(48, 48, 3, nn.ReLU, groups=48), conv_bn(48, 48, 1, nn.ReLU),
                                    conv_bn(48, 48, 5, nn.ReLU, groups=48), conv_bn(48, 48, 1, nn.ReLU))
        self.pool = pool
        self.fc = nn.Linear(48, 12)

    def forward(self, x):
        h = self.blocks(self.stem(x))
        h = h.mean(dim=2) if self.pool == 'mean' else torch.flatten(F.adaptive_avg_pool1d(h, 1), 1)
        return self.fc(h)


class CausalConv(nn.Module):
    def __init__(self, cin, cout, k, dilation=1, groups=1):
        super().__init__()
        self.left = (k - 1) * dilation
        self.conv = nn.Conv1d(cin, cout, k, dilation=dilation, groups=groups)

    def forward(self, x):
        return self.conv(F.pad(x, (self.left, 0)))


class StreamSeparable(nn.Module):
    """Streaming depthwise-separable stack with causal pads, 1 x 1 head per frame."""

    def __init__(self):
        super().__init__()
        self.stem = CausalConv(40, 48, 3)
        self.dw = CausalConv(48, 48, 5, groups=48)
        self.pw = nn.Conv1d(48, 48, 1)
        self.head = nn.Conv1d(48, 12, 1)

    def forward(self, x):
        h = F.relu(self.stem(x))
        h = F.relu(self.pw(F.relu(self.dw(h))))
        return self.head(h)


class Grouped(nn.Module):
    """Grouped convolutions (4 and 2 groups) with symmetric pads."""

    def __init__(self):
        super().__init__()
        self.a = conv_bn(32, 64, 3, nn.ReLU, groups=4)
        self.b = conv_bn(64, 32, 5, nn.ReLU, groups=2)
        self.out = nn.Conv1d(32, 16, 1)

    def forward(self, x):
        return self.out(self.b(self.a(x)))


class TemporalBlock(nn.Module):
    def __init__(self, c, k, dilation, causal):
        super().__init__()
        self.conv1 = CausalConv(c, c, k, dilation) if causal else nn.Conv1d(c, c, k, dilation=dilation,
                                                                           padding=(k - 1) * dilation // 2)
        self.conv2 = CausalConv(c, c, k, dilation) if causal else nn.Conv1d(c, c, k, dilation=dilation,
                                                                           padding=(k - 1) * dilation // 2)

    def forward(self, x):
        return F.relu(x + self.conv2(F.relu(self.conv1(x))))


class Tcn(nn.Module):
    """Dilated temporal convolution network: 24 features, 24 channels, dilations 1, 2, 4."""

    def __init__(self, causal):
        super().__init__()
        self.inp = nn.Conv1d(24, 24, 1)
        self.blocks = nn.Sequential(*[TemporalBlock(24, 3, d, causal) for d in (1, 2, 4)])
        self.head = nn.Conv1d(24, 8, 1)

    def forward(self, x):
        return self.head(self.blocks(self.inp(x)))


class Head(nn.Module):
    def __init__(self, cin, act, gain=1.0):
        super().__init__()
        self.conv = nn.Conv1d(cin, 32, 3, padding=1)
        with torch.no_grad():
            self.conv.weight.mul_(gain)  # a head trained into its activation's bend
        self.act = act
        self.out = nn.Conv1d(32, 16, 1)

    def forward(self, x):
        return self.out(self.act(self.conv(x)))


class Clamp(nn.Module):
    def forward(self, x):
        return torch.clamp(x, min=0.0)


class SignAct(nn.Module):
    def forward(self, x):
        return torch.sign(x)


class AbsSoftsignResidual(nn.Module):
    """Abs after a residual Add (an activation step of its own), then a Softsign head, on 40 features."""

    def __init__(self):
        super().__init__()
        self.inp = nn.Conv1d(40, 24, 1)
        self.conv = nn.Conv1d(24, 24, 3, padding=1)
        self.out = nn.Conv1d(24, 12, 3, padding=1)

    def forward(self, x):
        h = self.inp(x)
        h = torch.abs(h + self.conv(h))
        return F.softsign(self.out(h) * 4.0)


class ExpLogHead(nn.Module):
    """exp, then log of a convolution that stays positive."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(32, 32, 3, padding=1)
        self.pos = nn.Conv1d(32, 16, 1)
        with torch.no_grad():
            self.pos.weight.abs_()
            self.pos.bias.uniform_(0.2, 0.5)

    def forward(self, x):
        return torch.log(self.pos(torch.exp(self.conv(x))))


class SigmoidHead(nn.Module):
    """Sigmoid on 16 channels."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(32, 16, 3, padding=1)
        self.gate = nn.Conv1d(16, 16, 1)

    def forward(self, x):
        return torch.sigmoid(self.gate(F.relu(self.conv(x))))


class Normalised(nn.Module):
    """Input normalisation (x - mean) / std and a scalar gain around unpadded convolutions."""

    def __init__(self):
        super().__init__()
        self.register_buffer('mean', torch.linspace(-0.1, 0.1, 32).reshape(1, 32, 1))
        self.register_buffer('std', torch.linspace(0.8, 1.2, 32).reshape(1, 32, 1))
        self.conv = nn.Conv1d(32, 32, 3)
        self.out = nn.Conv1d(32, 16, 3)

    def forward(self, x):
        h = F.relu(self.conv((x - self.mean) / self.std))
        return self.out(h * 0.5) * 2.0 - 0.25


class Gated(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(32, 32, 3, padding=1)

    def forward(self, x):
        # A gated unit (GLU): one half of the channels times the sigmoid of the other half.
        h = self.conv(x)
        return h[:, :16] * torch.sigmoid(h[:, 16:])


class Recurrent(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(32, 32, 1)
        self.gru = nn.GRU(32, 16, batch_first=True)

    def forward(self, x):
        return self.gru(self.conv(x).transpose(1, 2))[0]


class Classifier(nn.Module):
    def __init__(self, pool):
        super().__init__()
        self.conv = nn.Conv1d(32, 32, 3, padding=1)
        self.pool = pool
        self.fc = nn.Linear(32 * 16, 12)

    def forward(self, x):
        h = self.conv(x)
        h = F.max_pool1d(h, 2) if self.pool else h
        h = torch.flatten(h, 1)
        return torch.softmax(self.fc(F.pad(h, (0, 32 * 16 - h.shape[1]))), dim=1)


class ReluBatchNorm(nn.Module):
    """res8's order: convolution, ReLU, then BatchNorm (the first before a padded convolution)."""
    def __init__(self, causal):
        super().__init__()
        self.pads = (2, 0) if causal else (1, 1)
        self.conv0 = nn.Conv1d(40, 32, 3)
        self.bn0 = nn.BatchNorm1d(32)
        self.conv1 = nn.Conv1d(32, 32, 3)
        self.bn1 = nn.BatchNorm1d(32)
        self.out = nn.Conv1d(32, 12, 1)

    def forward(self, x):
        h = self.bn0(F.relu(self.conv0(F.pad(x, self.pads))))
        h = self.bn1(F.relu(self.conv1(F.pad(h, self.pads))))
        return self.out(h)


class NormalisedPad(nn.Module):
    """Input normalisation (x - mean) / std, then the usual causal zero F.pad before the first convolution."""
    def __init__(self):
        super().__init__()
        self.register_buffer('mean', torch.linspace(-0.2, 0.3, 40).reshape(1, 40, 1))
        self.register_buffer('std', torch.linspace(0.5, 1.5, 40).reshape(1, 40, 1))
        self.conv = nn.Conv1d(40, 32, 3)
        self.out = nn.Conv1d(32, 12, 1)

    def forward(self, x):
        return self.out(F.relu(self.conv(F.pad((x - self.mean) / self.std, (2, 0)))))


class PerFrameLinear(nn.Module):
    """A Linear applied to each frame between two transposes, as (B, T, C) code writes it."""
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(40, 32, 3)
        self.fc = nn.Linear(32, 24)
        self.out = nn.Conv1d(24, 12, 1)

    def forward(self, x):
        h = F.relu(self.conv(F.pad(x, (2, 0))))
        h = F.relu(self.fc(h.transpose(1, 2))).transpose(1, 2)
        return self.out(h)


class SqueezedHead(nn.Module):
    """A mean over time kept as (B, C, 1), squeezed before the classifier."""
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(32, 32, 3, padding=1)
        self.fc = nn.Linear(32, 12)

    def forward(self, x):
        return self.fc(F.relu(self.conv(x)).mean(dim=2, keepdim=True).squeeze(2))


class MultiBranch(nn.Module):
    """Split, Slice and Concat along the channels: two branches of other dilations, joined, and a sliced side path."""
    def __init__(self, causal):
        super().__init__()
        self.pads = ((2, 0), (4, 0)) if causal else ((1, 1), (2, 2))
        self.stem = nn.Conv1d(40, 32, 1)
        self.a = nn.Conv1d(16, 16, 3)
        self.b = nn.Conv1d(16, 16, 3, dilation=2)
        self.side = nn.Conv1d(16, 12, 1)
        self.out = nn.Conv1d(32, 12, 1)

    def forward(self, x):
        h = F.relu(self.stem(x))
        ha, hb = torch.split(h, 16, dim=1)
        y = F.relu(torch.cat([self.a(F.pad(ha, self.pads[0])), self.b(F.pad(hb, self.pads[1]))], dim=1))
        return self.out(y) + self.side(h[:, 8:24])


def channel_prelu(channels):
    """PRelu with a slope of its own per channel (as trained ones are)."""
    act = nn.PReLU(num_parameters=channels)
    with torch.no_grad():
        act.weight.copy_(torch.linspace(0.05, 0.6, channels))
    return act


class LayerNormBlock(nn.Module):
    """A convolution, then LayerNorm over the channels of each frame (as transformers and conformers do)."""
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(32, 32, 3, padding=1)
        self.norm = nn.LayerNorm(32)

    def forward(self, x):
        return F.relu(self.norm(self.conv(x).transpose(1, 2)).transpose(1, 2))


class TinyAttention(nn.Module):
    """One head of self-attention over the frames of a convolution's output."""
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(32, 32, 1)
        self.q = nn.Linear(32, 16)
        self.k = nn.Linear(32, 16)
        self.v = nn.Linear(32, 16)

    def forward(self, x):
        h = self.conv(x).transpose(1, 2)
        scores = torch.softmax(self.q(h) @ self.k(h).transpose(1, 2) / 4.0, dim=-1)
        return (scores @ self.v(h)).transpose(1, 2)


def build_all():
    os.makedirs(OUT, exist_ok=True)
    # Only what this script wrote before (its manifest's and refusals' models): the map fixtures of
    # make_torch_map_fixtures.py share the directory.
    for listing in ('manifest.txt', 'refusals.txt'):
        path = os.path.join(OUT, listing)
        if not os.path.exists(path):
            continue
        with open(path) as f:
            names = [line.split()[0] for line in f if line.strip() and not line.startswith('#')]
        for name in names:
            for suffix in ('.onnx', '.cal.npy', '.in.npy', '.out.npy'):
                if os.path.exists(os.path.join(OUT, name + suffix)):
                    os.remove(os.path.join(OUT, name + suffix))

    frame_fixture('dw_separable_mean', DepthwiseSeparable('mean'), 40, 24, 'relu', options=('zeros=25',))
    frame_fixture('dw_separable_gap', DepthwiseSeparable('gap'), 40, 24, 'relu', options=('zeros=25',))
    stream_fixture('dw_separable_stream', StreamSeparable(), 40, 'relu', options=('zeros=25',))
    frame_fixture('grouped', Grouped(), 32, 20, 'relu')
    stream_fixture('grouped_stream', Grouped(), 32, 'relu')
    stream_fixture('tcn_causal', Tcn(True), 24, 'relu', options=('zeros=25',))
    frame_fixture('tcn_symmetric', Tcn(False), 24, 32, 'relu', dynamic=True, options=('zeros=25',))
    stream_fixture('tcn_symmetric_stream', Tcn(False), 24, 'relu')
    frame_fixture('tanh_head', Head(32, nn.Tanh(), gain=3.0), 32, 16, 'table', options=('accelerator_only',))
    frame_fixture('leaky_relu_head', Head(32, nn.LeakyReLU(0.1)), 32, 16, 'relu')
    stream_fixture('leaky_relu_stream', Head(32, nn.LeakyReLU(0.1)), 32, 'relu')
    frame_fixture('sigmoid_head16', SigmoidHead(), 32, 16, 'table', options=('accelerator_only',))
    frame_fixture('normalised', Normalised(), 32, 16, 'relu')

    # Made here, as the refusal it once was, so that the models after it keep their weights.
    relu6 = Head(32, nn.ReLU6(), gain=6.0)
    refusal('refuse_gated', Gated(), 32, 16, 'frame',
            "node '/Mul' (Mul): an element-wise product of two run-time tensors; no graph of Add, Conv1D, BatchedConv1D and Pad1D computes it")
    refusal('refuse_recurrent', Recurrent(), 32, 16, 'frame',
            "node '/gru/Transpose' (Transpose): perm (2, 0, 1) of a tensor of shape (1, 32, 16); only (1, C, L) <-> (1, L, C)",
            "node '/gru/GRU' (GRU): a recurrent layer; no graph")
    # The MaxPool is taken (by the reader of models with pooling); the Softmax is not.
    refusal('refuse_many', Classifier(True), 32, 16, 'frame',
            "node '/Softmax' (Softmax): export the logits; apply softmax on the host")
    refusal('refuse_stream_mean', DepthwiseSeparable('mean'), 40, 24, 'stream',
            "(ReduceMean): a mean over the whole sequence; only in frame mode")

    # (Last, so that the models above keep their weights and data.) torch.clamp(min=0)
    # exports as a Clip with no upper bound: a Relu.
    frame_fixture('clamp_head', Head(32, Clamp()), 32, 16, 'relu')
    frame_fixture('relu6_head', relu6, 32, 16, 'relu', options=('accelerator_only',))
    stream_fixture('hardtanh_stream', Head(32, nn.Hardtanh(-0.5, 0.5), gain=2.0), 32, 'relu',
                   options=('accelerator_only',))
    frame_fixture('abs_softsign_residual', AbsSoftsignResidual(), 40, 16, 'softsign', options=('accelerator_only',))
    frame_fixture('exp_log_head', ExpLogHead(), 32, 16, 'table', options=('accelerator_only',))
    stream_fixture('sign_stream', Head(32, SignAct()), 32, 'table', options=('accelerator_only',))

    # Inexpressible models: every node that makes them so is named, once.
    refusal('refuse_layer_norm', LayerNormBlock(), 32, 16, 'frame',
            "node '/norm/ReduceMean' (ReduceMean): a tensor of shape (1, 16, 32) in (1, L, C) order (after a Transpose)",
            "node '/norm/Pow' (Pow): a power of a run-time tensor",
            "node '/norm/Sqrt' (Sqrt): operator not supported",
            "node '/norm/Div' (Div): an element-wise quotient of two run-time tensors")
    refusal('refuse_attention', TinyAttention(), 32, 16, 'frame',
            "node '/MatMul' (MatMul): a product of two run-time tensors (attention's scores or weighting)",
            "node '/Softmax' (Softmax): operator not supported",
            "node '/MatMul_1' (MatMul): a product of two run-time tensors (attention's scores or weighting)")

    # BatchNormalization after a Relu, and input normalisation before a zero pad: steps of their own
    # where no convolution takes them exactly.
    frame_fixture('relu_bn', ReluBatchNorm(False), 40, 24, 'relu')
    stream_fixture('relu_bn_stream', ReluBatchNorm(True), 40, 'relu')
    frame_fixture('normalised_pad', NormalisedPad(), 40, 24, 'relu')
    stream_fixture('normalised_pad_stream', NormalisedPad(), 40, 'relu')

    # More activations: PRelu with one slope is a LeakyRelu, HardSigmoid a constant factor and term and a
    # Clip; the others are read as one function of one tensor: one table each.
    frame_fixture('prelu_head', Head(32, nn.PReLU(init=0.2)), 32, 16, 'relu')
    stream_fixture('prelu_stream', Head(32, nn.PReLU(init=0.1)), 32, 'relu')
    frame_fixture('hardsigmoid_head', Head(32, nn.Hardsigmoid(), gain=3.0), 32, 16, 'relu')
    for name, act in (('silu', nn.SiLU()), ('hardswish', nn.Hardswish()), ('mish', nn.Mish()), ('gelu', nn.GELU()),
                      ('elu', nn.ELU()), ('softplus', nn.Softplus())):
        frame_fixture(name + '_head', Head(32, act, gain=2.0), 32, 16, 'approximated')

    # Layout operations that only relabel a tensor: Transpose around a per-frame Linear, Squeeze.
    frame_fixture('per_frame_linear', PerFrameLinear(), 40, 24, 'relu')
    stream_fixture('per_frame_linear_stream', PerFrameLinear(), 40, 'relu')
    frame_fixture('squeezed_head', SqueezedHead(), 32, 16, 'relu')

    frame_fixture('multi_branch', MultiBranch(False), 40, 24, 'relu')
    stream_fixture('multi_branch_stream', MultiBranch(True), 40, 'relu')

    frame_fixture('prelu_channels_head', Head(32, channel_prelu(32)), 32, 16, 'relu')
    stream_fixture('prelu_channels_stream', Head(32, channel_prelu(32)), 32, 'relu')

    with open(os.path.join(OUT, 'manifest.txt'), 'w') as f:
        f.write('# name mode bound options... (see tests/onnx/make_torch_fixtures.py)\n')
        for entry in manifest:
            f.write(' '.join(e.replace(' ', '_') for e in entry) + '\n')
    with open(os.path.join(OUT, 'refusals.txt'), 'w') as f:
        f.write('# name<TAB>mode<TAB>text the error holds<TAB>... (one per refused node)\n')
        for entry in refusals:
            f.write('\t'.join(entry) + '\n')


if __name__ == '__main__':
    build_all()
