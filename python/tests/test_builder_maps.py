"""2-D feature maps in the Python graph builder: conv2d, input_conv2d, pool2d and the means over a
map, against a float64 numpy model of the same weights (the C++ suite's bounds: SQNR of at least
50 dB on the accelerator's software model, 1e-4 of the largest value plus 1e-5 on the CPU)."""

import numpy as np
import pytest

import quorvex
from quorvex import builder

WARES = [("GNA_SW", "GNA2"), ("DNNL", "DNNL")]


def conv2d_ref(x, w, b=None, groups=1, stride=(1, 1), pads=(0, 0, 0, 0), dilation=1, relu=False):
    """x (C, T, P), w (O, C / groups, KF, KP); pads (frames before, after, positions before, after)."""
    xp = np.pad(x, ((0, 0), pads[0:2], pads[2:4]))
    out, ipg, kf, kp = w.shape
    opg = out // groups
    tf = (xp.shape[1] - (kf - 1) * dilation - 1) // stride[0] + 1
    tp = (xp.shape[2] - kp) // stride[1] + 1
    y = np.zeros((out, tf, tp))
    for o in range(out):
        xs = xp[o // opg * ipg:(o // opg + 1) * ipg]
        for a in range(kf):
            for p in range(kp):
                window = xs[:, a * dilation:a * dilation + stride[0] * (tf - 1) + 1:stride[0],
                            p:p + stride[1] * (tp - 1) + 1:stride[1]]
                y[o] += np.tensordot(w[o, :, a, p].astype(np.float64), window, axes=1)
        if b is not None:
            y[o] += b[o]
    return np.maximum(y, 0) if relu else y


def maxpool_ref(x, kf, kp, sf, sp):
    tf, tp = (x.shape[1] - kf) // sf + 1, (x.shape[2] - kp) // sp + 1
    return np.array([[[x[c, k * sf:k * sf + kf, q * sp:q * sp + kp].max() for q in range(tp)] for k in range(tf)]
                     for c in range(x.shape[0])])


def scale_for(ref):
    return builder.scale_for_range(1.25 * float(np.abs(ref).max()))


def read_map(runner, m):
    """The map's frames as (C, T, P)."""
    channels, positions = m.frames[0].dims[2], m.frames[0].dims[1]
    return np.stack([builder.read_tensor(runner, f.name).reshape(channels, positions) for f in m.frames], axis=1)


def check(ware, ref, got, what):
    ref = np.asarray(ref, dtype=np.float64).ravel()
    got = np.asarray(got, dtype=np.float64).ravel()
    assert got.shape == ref.shape, what
    if ware == "DNNL":
        worst = np.abs(got - ref).max()
        assert worst <= 1e-4 * np.abs(ref).max() + 1e-5, f"{what}: max error {worst}"
    else:
        noise = np.sum((got - ref) ** 2)
        sqnr = 200.0 if noise == 0 else 10 * np.log10(np.sum(ref ** 2) / noise)
        assert sqnr >= 50.0, f"{what}: SQNR {sqnr:.1f} dB"


def weights(rng, *shape):
    fan_in = int(np.prod(shape[1:]))
    return (rng.uniform(-1, 1, shape) * 1.5 / np.sqrt(fan_in)).astype(np.float32)


class DsCnn:
    """input_conv2d 3x3 stride (2, 1) -> depthwise 3x3 -> pointwise 1x1 (all Relu) -> mean -> fully
    connected: a small DS-CNN keyword spotter over a (10 frames, 8 positions, 1 channel) input."""

    def __init__(self, elementwise=False):
        rng = np.random.RandomState(3)
        self.x = rng.uniform(-1, 1, (1, 10, 8))
        self.w1, self.b1 = weights(rng, 32, 1, 3, 3), rng.uniform(-0.1, 0.1, 32).astype(np.float32)
        self.wd, self.bd = weights(rng, 32, 1, 3, 3), rng.uniform(-0.1, 0.1, 32).astype(np.float32)
        self.wp, self.bp = weights(rng, 32, 32, 1, 1), rng.uniform(-0.1, 0.1, 32).astype(np.float32)
        self.wf = weights(rng, 4, 32, 1)
        self.c1 = conv2d_ref(self.x, self.w1, self.b1, stride=(2, 1), pads=(1, 1, 1, 1), relu=True)
        self.dw = conv2d_ref(self.c1, self.wd, self.bd, groups=32, pads=(1, 1, 1, 1), relu=True)
        self.pw = conv2d_ref(self.dw, self.wp, self.bp, relu=True)
        self.avg = self.pw.mean(axis=(1, 2))
        self.fc = self.wf[:, :, 0].astype(np.float64) @ self.avg

        g = builder.GraphBuilder("ds_cnn")
        self.input = g.input("x", (10, 8, 1), builder.scale_for_range(1.0))
        self.c1_map = g.input_conv2d("c1", self.input, out_channels=32, weights=self.w1, bias=self.b1,
                                     kernel_frames=3, kernel_positions=3, stride_frames=2, pad_frames_before=1,
                                     pad_frames_after=1, pad_positions_before=1, pad_positions_after=1,
                                     activation="relu", out_scale=scale_for(self.c1))
        self.dw_map = g.conv2d("dw", self.c1_map, out_channels=32, groups=32, weights=self.wd, bias=self.bd,
                               kernel_frames=3, kernel_positions=3, pad_frames_before=1, pad_frames_after=1,
                               pad_positions_before=1, pad_positions_after=1, activation="relu",
                               out_scale=scale_for(self.dw), elementwise=elementwise)
        self.pw_map = g.conv2d("pw", self.dw_map, out_channels=32, weights=self.wp, bias=self.bp,
                               activation="relu", out_scale=scale_for(self.pw))
        self.avg_tensor = g.mean("avg", self.pw_map, elementwise=elementwise)
        self.fc_tensor = g.conv1d("fc", self.avg_tensor, out_channels=4, weights=self.wf, out_scale=scale_for(self.fc))
        self.graph = g

    def run(self, ware, device):
        runner = self.graph.build(ware)
        builder.write_tensor(runner, "x", self.x.astype(np.float32))
        runner.execute(device)
        return runner


@pytest.mark.parametrize("ware,device", WARES)
def test_a_ds_cnn_of_maps_matches_the_float_model(ware, device):
    net = DsCnn()
    assert isinstance(net.c1_map, builder.Map) and len(net.c1_map) == 5
    assert [f.name for f in net.c1_map.frames][:2] == ["c1.t0", "c1.t1"]
    assert net.c1_map.frames[0].dims == (1, 8, 32) and net.fc_tensor.dims == (1, 1, 4)
    runner = net.run(ware, device)
    check(ware, net.dw, read_map(runner, net.dw_map), "depthwise")
    check(ware, net.pw, read_map(runner, net.pw_map), "pointwise")
    check(ware, net.avg, builder.read_tensor(runner, net.avg_tensor.name), "mean")
    check(ware, net.fc, builder.read_tensor(runner, net.fc_tensor.name), "fully connected")


def test_the_element_wise_ds_cnn_runs_on_the_accelerator_alone():
    plain, net = DsCnn(), DsCnn(elementwise=True)
    runner = net.run("GNA_SW", "GNA2")
    check("GNA_SW", net.dw, read_map(runner, net.dw_map), "depthwise")
    check("GNA_SW", net.fc, builder.read_tensor(runner, net.fc_tensor.name), "fully connected")
    with pytest.raises(ValueError, match=r"operator \[dw"):
        net.graph.build("DNNL")
    # The block-diagonal depthwise multiplies by 31 zeros of every 32; the Adds do not.
    ours, theirs = net.graph.multiply_adds(), plain.graph.multiply_adds()
    assert set(ours) == {"total", "zero_weight"}
    assert ours["zero_weight"] < theirs["zero_weight"] and ours["total"] < theirs["total"]
    assert 0 <= theirs["zero_weight"] < theirs["total"]


def test_dilated_position_taps_match_the_dense_kernel():
    # A kernel of 3 taps spaced 2 positions apart: as element-wise taps on the accelerator alone
    # (fewer multiply-adds than the dense kernel's zeros), as a dense kernel on both wares.
    rng = np.random.RandomState(5)
    x = rng.uniform(-1, 1, (32, 1, 12))
    w, b = weights(rng, 32, 32, 1, 3), rng.uniform(-0.1, 0.1, 32).astype(np.float32)
    dense = np.zeros((32, 32, 1, 5), np.float32)
    dense[:, :, :, ::2] = w
    ref = conv2d_ref(x, dense, b, pads=(0, 0, 2, 2), relu=True)
    counts = {}
    for elementwise in (False, True):
        g = builder.GraphBuilder("dilated")
        frames = g.frames("x", g.input("x", (1, 12, 32), builder.scale_for_range(1.0)))
        y = g.conv2d("y", frames, out_channels=32, weights=w, bias=b, kernel_positions=3, dilation_positions=2,
                     pad_positions_before=2, pad_positions_after=2, activation="relu", out_scale=scale_for(ref),
                     elementwise=elementwise)
        g.set_outputs([y.frames[0].name])
        counts[elementwise] = g.multiply_adds()
        for ware, device in WARES:
            if elementwise and ware == "DNNL":
                with pytest.raises(ValueError):
                    g.build(ware)
                continue
            runner = g.build(ware)
            builder.write_tensor(runner, "x", x.astype(np.float32))
            runner.execute(device)
            check(ware, ref, read_map(runner, y), f"{ware}, elementwise {elementwise}")
    assert counts[True]["total"] < counts[False]["total"]
    assert counts[True]["zero_weight"] < counts[False]["zero_weight"]


@pytest.mark.parametrize("ware,device", WARES)
def test_pools_means_and_maxima_of_a_map(ware, device):
    x = np.random.RandomState(5).uniform(-1, 1, (32, 6, 8))
    g = builder.GraphBuilder("pools")
    m = g.frames("x", g.input("x", (6, 8, 32), builder.scale_for_range(1.0)))
    results = [
        (maxpool_ref(x, 2, 2, 2, 2), g.pool2d("max", m, "max", kernel_frames=2, kernel_positions=2,
                                             stride_frames=2, stride_positions=2)),
        (conv2d_ref(x, np.full((32, 1, 3, 3), 1 / 9, np.float32), groups=32, pads=(1, 1, 1, 1)),
         g.pool2d("avg", m, "average", kernel_frames=3, kernel_positions=3, pad_frames_before=1,
                  pad_frames_after=1, pad_positions_before=1, pad_positions_after=1)),
        (x.mean(axis=2, keepdims=True), g.mean_over_positions("mean_p", m)),
        (x.mean(axis=1), g.mean_over_frames("mean_t", m)),
        (x.max(axis=1), g.max_over_frames("top", m)),
        (x.mean(axis=(1, 2)), g.mean("mean", m, out_scale=16384.0)),
    ]
    runner = g.build(ware)
    builder.write_tensor(runner, "x", x.astype(np.float32))
    runner.execute(device)
    for ref, out in results:
        got = read_map(runner, out) if isinstance(out, builder.Map) else builder.read_tensor(runner, out.name)
        check(ware, ref, got, out.frames[0].name if isinstance(out, builder.Map) else out.name)


def test_kept_positions_are_read_by_the_mean():
    x = np.random.RandomState(6).uniform(-1, 1, (32, 4, 11))
    g = builder.GraphBuilder("kept")
    m = g.frames("x", g.input("x", (4, 11, 32), builder.scale_for_range(1.0)))
    pooled = g.pool2d("pool", m, "max", kernel_positions=3, stride_positions=2, elementwise=True,
                      keep_positions=True)
    assert (pooled.position_stride, pooled.positions) == (2, 5)
    assert "position_stride=2" in repr(pooled)
    mean = g.mean("mean", pooled, elementwise=True)
    runner = g.build("GNA_SW")
    builder.write_tensor(runner, "x", x.astype(np.float32))
    runner.execute("GNA2")
    check("GNA_SW", maxpool_ref(x, 1, 3, 1, 2).mean(axis=(1, 2)), builder.read_tensor(runner, mean.name), "mean")


@pytest.mark.parametrize("ware,device", WARES)
def test_stream_convolution_and_pooling_are_causal(ware, device):
    """Step s's output is the frame-mode one over the steps up to s, zero frames before the first."""
    rng = np.random.RandomState(7)
    steps, x = 7, rng.uniform(-1, 1, (32, 7, 6))
    w, b = weights(rng, 16, 32, 3, 3), rng.uniform(-0.1, 0.1, 16).astype(np.float32)
    y_ref = conv2d_ref(x, w, b, pads=(2, 0, 1, 1), relu=True)
    pool_ref = maxpool_ref(np.pad(y_ref, ((0, 0), (1, 0), (0, 0))), 2, 1, 1, 1)
    g = builder.GraphBuilder("stream")
    frame = g.frames("x", g.input("x", (1, 6, 32), builder.scale_for_range(1.0))).frames[0]
    y = g.conv2d("y", frame, out_channels=16, weights=w, bias=b, kernel_frames=3, kernel_positions=3,
                 pad_positions_before=1, pad_positions_after=1, activation="relu", out_scale=scale_for(y_ref))
    pooled = g.pool2d("pool", y, "max", kernel_frames=2)
    assert isinstance(y, builder.Tensor) and y.dims == (1, 6, 16) and pooled.dims == (1, 6, 16)
    runner = g.build(ware)
    got, got_pool = np.zeros_like(y_ref), np.zeros_like(pool_ref)
    for s in range(steps):
        builder.write_tensor(runner, "x", x[:, s, :].astype(np.float32))
        runner.execute(device)
        got[:, s, :] = builder.read_tensor(runner, y.name).reshape(16, 6)
        got_pool[:, s, :] = builder.read_tensor(runner, pooled.name).reshape(16, 6)
    check(ware, y_ref, got, "conv2d")
    check(ware, pool_ref, got_pool, "pool2d")


def test_add_activation_applies_relu_in_the_sum():
    g = builder.GraphBuilder("add_act")
    a = g.input("a", (1, 8, 32), builder.scale_for_range(1.0))
    b = g.input("b", (1, 8, 32), builder.scale_for_range(1.0))
    y = g.add_activation("y", a, b, "relu", out_scale=builder.scale_for_range(2.0))
    runner = g.build("GNA_SW")
    rng = np.random.RandomState(8)
    xa, xb = rng.uniform(-1, 1, (32, 8)), rng.uniform(-1, 1, (32, 8))
    builder.write_tensor(runner, "a", xa.astype(np.float32))
    builder.write_tensor(runner, "b", xb.astype(np.float32))
    runner.execute("GNA2")
    check("GNA_SW", np.maximum(xa + xb, 0), builder.read_tensor(runner, y.name), "add_activation")
    with pytest.raises(ValueError, match=r"operator \[y\]"):
        g.build("DNNL")


def bad_calls():
    """(what, call(g, x, m), error, text): x a (4, 6, 32) input, m its frames."""
    w = np.zeros((32, 32, 1, 1), np.float32)

    def conv(**changes):
        args = dict(out_channels=32, weights=w, out_scale=1024.0)
        args.update(changes)
        return lambda g, x, m: g.conv2d("c", m, **args)

    return [
        ("conv2d src a str", lambda g, x, m: g.conv2d("c", "m", out_channels=32, weights=w, out_scale=1024.0),
         TypeError, "src: expected quorvex.builder.Map or quorvex.builder.Tensor, got str"),
        ("out_channels a float", conv(out_channels=32.0), TypeError, "out_channels: expected int, got float"),
        ("groups too large", conv(groups=2 ** 40), OverflowError, "groups: 1099511627776 is outside"),
        ("kernel_frames None", conv(kernel_frames=None), TypeError, "kernel_frames: expected int, got NoneType"),
        ("unknown activation", conv(activation="swish"), ValueError, "activation: expected one of"),
        ("elu_alpha a str", conv(elu_alpha="1"), TypeError, "elu_alpha: expected float, got str"),
        ("partial_scale a str", conv(partial_scale="x"), TypeError, "partial_scale: expected float, got str"),
        ("elementwise an int", conv(elementwise=1), TypeError, "elementwise: expected bool, got int"),
        ("weights of the wrong count", conv(weights=np.zeros(5, np.float32)), ValueError, r"operator [c]: "),
        ("groups not dividing", conv(groups=3), ValueError, r"operator [c]: "),
        ("a kernel beyond the map", conv(kernel_frames=9, weights=np.zeros((32, 32, 9, 1), np.float32)), ValueError,
         r"operator [c]: "),
        ("input_conv2d of a non-input", lambda g, x, m: g.input_conv2d(
            "c", m.frames[0], out_channels=32, weights=w, out_scale=1024.0), ValueError, r"operator [c]: "),
        ("input_conv2d of a map", lambda g, x, m: g.input_conv2d(
            "c", m, out_channels=32, weights=w, out_scale=1024.0), TypeError, "input: expected quorvex.builder.Tensor"),
        ("pool kind unknown", lambda g, x, m: g.pool2d("p", m, "min"), ValueError,
         "kind: expected 'max' or 'average', got 'min'"),
        ("pool src an int", lambda g, x, m: g.pool2d("p", 3, "max"), TypeError,
         "src: expected quorvex.builder.Map or quorvex.builder.Tensor, got int"),
        ("pool keep_positions None", lambda g, x, m: g.pool2d("p", m, "max", keep_positions=None), TypeError,
         "keep_positions: expected bool, got NoneType"),
        ("mean of a tensor", lambda g, x, m: g.mean("a", x), TypeError, "src: expected quorvex.builder.Map"),
        ("mean out_scale a str", lambda g, x, m: g.mean("a", m, out_scale="x"), TypeError,
         "out_scale: expected float, got str"),
        ("mean_over_frames elementwise None", lambda g, x, m: g.mean_over_frames("a", m, elementwise=None), TypeError,
         "elementwise: expected bool"),
        ("max_over_frames of a list", lambda g, x, m: g.max_over_frames("a", list(m.frames)), TypeError,
         "src: expected quorvex.builder.Map, got list"),
        ("frames of a map", lambda g, x, m: g.frames("f", m), TypeError, "input: expected quorvex.builder.Tensor"),
        ("add_activation with tanh", lambda g, x, m: g.add_activation("s", m.frames[0], m.frames[1], "tanh",
                                                                       out_scale=1024.0), ValueError, r"operator [s]: "),
        ("add_activation unknown act", lambda g, x, m: g.add_activation("s", m.frames[0], m.frames[1], "nope",
                                                                         out_scale=1024.0), ValueError,
         "activation: expected one of"),
        ("Map of a str", lambda g, x, m: builder.Map("abc"), TypeError,
         "frames: expected a sequence of quorvex.builder.Tensor, got str"),
        ("Map of ints", lambda g, x, m: builder.Map([1, 2]), TypeError, "frames: expected quorvex.builder.Tensor, got int"),
        ("Map position_stride a float", lambda g, x, m: builder.Map(m.frames, 2.0), TypeError,
         "position_stride: expected int, got float"),
        ("an empty Map", lambda g, x, m: g.mean("a", builder.Map([])), ValueError, r"operator [a]: "),
        ("Map positions beyond its frames", lambda g, x, m: g.mean("a", builder.Map(m.frames, 2, 4), elementwise=True),
         ValueError, "operator [a]: the map's positions do not fit its frames"),
        ("Map of strided positions but none", lambda g, x, m: g.mean_over_positions(
            "a", builder.Map(m.frames, 2, 0), elementwise=True), ValueError, "operator [a]: the map's positions"),
        ("Map position_stride 0", lambda g, x, m: g.mean("a", builder.Map(m.frames, 0)), ValueError,
         "operator [a]: the map's position_stride must be at least 1"),
    ]


BAD_CALLS = bad_calls()


@pytest.mark.parametrize("what,call,error,text", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_calls_name_their_argument_and_change_nothing(what, call, error, text):
    g = builder.GraphBuilder("bad")
    x = g.input("x", (4, 6, 32), builder.scale_for_range(1.0))
    m = g.frames("m", x)
    before = [t["name"] for t in g.tensors()]
    with pytest.raises(error) as raised:
        call(g, x, m)
    assert str(raised.value).startswith(text) if text.startswith("operator") else text in str(raised.value)
    assert [t["name"] for t in g.tensors()] == before


def test_a_map_is_made_from_its_frames():
    g = builder.GraphBuilder("made")
    m = g.frames("m", g.input("x", (3, 6, 32), builder.scale_for_range(1.0)))
    again = builder.Map(m.frames)
    assert [f.name for f in again.frames] == ["m.t0", "m.t1", "m.t2"]
    assert (again.position_stride, again.positions) == (1, 0)
    y = g.mean("mean", again)
    assert y.dims == (1, 1, 32)


@pytest.mark.parametrize("ware,device", WARES)
def test_conv2d_passes_its_activation_parameters(ware, device):
    """elu_alpha, hard_alpha and hard_beta reach a one-tap kernel's own table and a multi-tap
    kernel's activation after the sum of its taps, in frame and in stream mode."""
    rng = np.random.RandomState(9)
    x = rng.uniform(-1, 1, (32, 4, 6))
    w1, w2 = weights(rng, 32, 32, 1, 3), weights(rng, 32, 32, 2, 1)
    z1 = conv2d_ref(x, w1 * 3, pads=(0, 0, 1, 1))
    z2 = conv2d_ref(x, w2 * 3)
    elu = np.where(z1 > 0, z1, 0.5 * np.expm1(z1))
    hard = np.clip(0.3 * z2 + 0.4, 0, 1)
    g = builder.GraphBuilder("acts")
    m = g.frames("x", g.input("x", (4, 6, 32), builder.scale_for_range(1.0)))
    e = g.conv2d("e", m, out_channels=32, weights=w1 * 3, kernel_positions=3, pad_positions_before=1,
                 pad_positions_after=1, activation="elu", elu_alpha=0.5, out_scale=scale_for(elu))
    h = g.conv2d("h", m, out_channels=32, weights=w2 * 3, kernel_frames=2, activation="hard_sigmoid",
                 hard_alpha=0.3, hard_beta=0.4, out_scale=scale_for(hard), partial_scale=scale_for(z2))
    runner = g.build(ware)
    builder.write_tensor(runner, "x", x.astype(np.float32))
    runner.execute(device)
    check(ware, elu, read_map(runner, e), "elu")
    check(ware, hard, read_map(runner, h), "hard_sigmoid")


@pytest.mark.parametrize("ware,device", WARES)
def test_input_conv2d_stream_gathers_a_few_channel_input(ware, device):
    rng = np.random.RandomState(10)
    steps, x = 6, rng.uniform(-1, 1, (2, 6, 8))
    w, b = weights(rng, 16, 2, 2, 3), rng.uniform(-0.1, 0.1, 16).astype(np.float32)
    z = conv2d_ref(x, w, b, pads=(1, 0, 1, 1))
    ref = np.where(z > 0, z, 0.25 * np.expm1(z))
    g = builder.GraphBuilder("gather")
    y = g.input_conv2d_stream("y", g.input("x", (1, 8, 2), builder.scale_for_range(1.0)), out_channels=16,
                              weights=w, bias=b, kernel_frames=2, kernel_positions=3, pad_positions_before=1,
                              pad_positions_after=1, activation="elu", elu_alpha=0.25, out_scale=scale_for(ref))
    assert isinstance(y, builder.Tensor) and y.dims == (1, 8, 16)
    runner = g.build(ware)
    got = np.zeros_like(ref)
    for s in range(steps):
        builder.write_tensor(runner, "x", x[:, s, :].astype(np.float32))
        runner.execute(device)
        got[:, s, :] = builder.read_tensor(runner, y.name).reshape(16, 8)
    check(ware, ref, got, "input_conv2d_stream")
