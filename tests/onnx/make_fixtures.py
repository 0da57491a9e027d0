#!/usr/bin/python3
"""Writes the ONNX import fixtures into tests/data/onnx/.

Each model is assembled with onnx.helper; its expected outputs come from the
plain numpy reference below (not from any ONNX runtime), so the importer is
checked against an independent implementation. Run with Debian's interpreter,
which has python3-onnx and python3-numpy:

    /usr/bin/python3 tests/onnx/make_fixtures.py

Files per accepted model NAME (manifest.txt lists them):
  NAME.onnx       the model
  NAME.cal.npy    calibration data: (N, 1, C, L) frames, or (T, 1, C) stream frames
  NAME.in.npy     test data from the same distribution, other seed, same layout
  NAME.out.npy    expected output: (N,) + ONNX output shape in frame mode; in
                  stream mode the whole-sequence output (1, C', T') over the
                  test frames taken as one sequence
Refused models are listed in refusals.txt with the text their error must hold.
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'data', 'onnx')
INT64_MAX = 9223372036854775807

# ---------------------------------------------------------------- reference


def ref_conv(x, w, b, stride=1, pads=(0, 0)):
    """x (N, C, L), w (C', C, K), b (C',) -> (N, C', L')."""
    x = np.pad(x, ((0, 0), (0, 0), pads)).astype(np.float64)
    n, c, length = x.shape
    co, ci, k = w.shape
    assert ci == c
    out_len = (length - k) // stride + 1
    y = np.zeros((n, co, out_len))
    for p in range(out_len):
        window = x[:, :, p * stride:p * stride + k]
        y[:, :, p] = np.einsum('nck,ock->no', window, w.astype(np.float64))
    return y + b.astype(np.float64)[None, :, None]


def ref_bn(x, scale, shift, mean, var, eps):
    return (x - mean[None, :, None]) / np.sqrt(var[None, :, None] + eps) * scale[None, :, None] + shift[None, :, None]


def ref_relu(x):
    return np.maximum(x, 0.0)


def ref_sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def ref_gemm(x, b, c, trans_b):
    return x @ (b.T if trans_b else b) + c


# ---------------------------------------------------------------- helpers

rng_weights = np.random.default_rng(1455)


def weights(*shape):
    fan_in = int(np.prod(shape[1:]))
    return (rng_weights.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)


def small(*shape):
    return (0.1 * rng_weights.standard_normal(shape)).astype(np.float32)


def init(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def const(name, array):
    return helper.make_node('Constant', [], [name], name=name, value=numpy_helper.from_array(np.asarray(array), name))


def model(nodes, inits, in_shape, outputs, opset=13, input_name='x'):
    graph = helper.make_graph(
        nodes, 'fixture',
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, in_shape)],
        [helper.make_tensor_value_info(*(o if isinstance(o, tuple) else (o, None)))
         if isinstance(o, tuple) else helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs],
        initializer=inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid('', opset)], producer_name='quorvex-fixtures')
    m.ir_version = 8
    return m


def torch_pad_nodes(prefix, src, dst, left, right):
    """PyTorch 1.13's F.pad(x, (left, right)) on a 3-D input, as its exporter emits it (opset 11+)."""
    p = prefix
    return [
        const(p + 'pad', np.array([left, right], dtype=np.int64)),
        const(p + 'zero_index', np.array([0], dtype=np.int64)),
        helper.make_node('Shape', [p + 'pad'], [p + 'pad_shape'], name=p + 'Shape'),
        helper.make_node('Gather', [p + 'pad_shape', p + 'zero_index'], [p + 'pad_len'], name=p + 'Gather', axis=0),
        const(p + 'rank', np.array(3, dtype=np.int64)),
        const(p + 'two', np.array(2, dtype=np.int64)),
        helper.make_node('Mul', [p + 'rank', p + 'two'], [p + 'twice_rank'], name=p + 'Mul'),
        helper.make_node('Sub', [p + 'twice_rank', p + 'pad_len'], [p + 'extension'], name=p + 'Sub'),
        helper.make_node('Cast', [p + 'pad'], [p + 'pad64'], name=p + 'Cast', to=TensorProto.INT64),
        helper.make_node('ConstantOfShape', [p + 'extension'], [p + 'zeros'], name=p + 'ConstantOfShape',
                         value=numpy_helper.from_array(np.array([0], dtype=np.int64))),
        helper.make_node('Concat', [p + 'pad64', p + 'zeros'], [p + 'paddings'], name=p + 'Concat', axis=0),
        const(p + 'pairs_shape', np.array([-1, 2], dtype=np.int64)),
        helper.make_node('Reshape', [p + 'paddings', p + 'pairs_shape'], [p + 'pairs'], name=p + 'Reshape'),
        const(p + 'flip_start', np.array([-1], dtype=np.int64)),
        const(p + 'flip_end', np.array([-INT64_MAX], dtype=np.int64)),
        const(p + 'flip_axis', np.array([0], dtype=np.int64)),
        const(p + 'flip_step', np.array([-1], dtype=np.int64)),
        helper.make_node('Slice', [p + 'pairs', p + 'flip_start', p + 'flip_end', p + 'flip_axis', p + 'flip_step'],
                         [p + 'flipped'], name=p + 'Slice'),
        helper.make_node('Transpose', [p + 'flipped'], [p + 'columns'], name=p + 'Transpose', perm=[1, 0]),
        const(p + 'flat_shape', np.array([-1], dtype=np.int64)),
        helper.make_node('Reshape', [p + 'columns', p + 'flat_shape'], [p + 'onnx_pads'], name=p + 'Reshape_1'),
        helper.make_node('Cast', [p + 'onnx_pads'], [p + 'pads64'], name=p + 'Cast_1', to=TensorProto.INT64),
        const(p + 'value', np.array(0.0, dtype=np.float32)),
        helper.make_node('Pad', [src, p + 'pads64', p + 'value'], [dst], name=p + 'Pad', mode='constant'),
    ]


def torch_flatten_nodes(prefix, src, dst):
    """x.view(x.size(0), -1): Shape, Gather, Unsqueeze, Squeeze, Concat and Reshape around the run-time tensor."""
    p = prefix
    return [
        helper.make_node('Shape', [src], [p + 'shape'], name=p + 'Shape'),
        const(p + 'batch_axis', np.array(0, dtype=np.int64)),
        helper.make_node('Gather', [p + 'shape', p + 'batch_axis'], [p + 'batch'], name=p + 'Gather', axis=0),
        const(p + 'axes', np.array([0], dtype=np.int64)),
        helper.make_node('Unsqueeze', [p + 'batch', p + 'axes'], [p + 'batch1'], name=p + 'Unsqueeze'),
        const(p + 'rest', np.array([[-1]], dtype=np.int64)),
        helper.make_node('Squeeze', [p + 'rest', p + 'axes'], [p + 'rest1'], name=p + 'Squeeze'),
        helper.make_node('Concat', [p + 'batch1', p + 'rest1'], [p + 'target'], name=p + 'Concat', axis=0),
        helper.make_node('Reshape', [src, p + 'target'], [dst], name=p + 'Reshape'),
    ]


# ---------------------------------------------------------------- data


def frames_data(seed, n, c, length):
    """Smooth features in [-1, 1]: a few sinusoids per channel plus noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(length)[None, None, :]
    freq = rng.uniform(0.05, 0.6, (n, c, 1))
    phase = rng.uniform(0, 2 * np.pi, (n, c, 1))
    x = 0.7 * np.sin(freq * t + phase) + 0.25 * rng.uniform(-1, 1, (n, c, length))
    return x.astype(np.float32)


# ---------------------------------------------------------------- fixtures

manifest = []
bench_only = []
refusals = []
folds = []


def save_model(name, m):
    m = onnx.shape_inference.infer_shapes(m, strict_mode=True)
    onnx.checker.check_model(m)
    onnx.save(m, os.path.join(OUT, name + '.onnx'))


def save_npy(name, array):
    np.save(os.path.join(OUT, name), np.ascontiguousarray(array, dtype=np.float32))


def save_outputs(name, outputs):
    """One array, or a tuple of one per graph output: NAME.out.npy, NAME.out1.npy, ..."""
    if not isinstance(outputs, tuple):
        outputs = (outputs,)
    for i, out in enumerate(outputs):
        save_npy(name + ('.out.npy' if i == 0 else f'.out{i}.npy'), out)


def frame_fixture(name, m, c, length, forward, cal_n=24, test_n=8):
    """forward: (N, C, L) float64 -> (N,) + ONNX output shape."""
    save_model(name, m)
    cal = frames_data(1000 + len(manifest), cal_n, c, length)
    test = frames_data(2000 + len(manifest), test_n, c, length)
    save_npy(name + '.cal.npy', cal[:, None, :, :])
    save_npy(name + '.in.npy', test[:, None, :, :])
    outputs = forward(test.astype(np.float64))
    outputs = outputs if isinstance(outputs, tuple) else (outputs,)
    save_outputs(name, tuple(o.reshape((test_n, 1) + o.shape[1:]) for o in outputs))
    manifest.append((name, 'frame'))


def stream_fixture(name, m, c, forward, cal_t=96, test_t=64, listed=True):
    """forward: (1, C, T) float64 -> (1, C', T') whole-sequence output.

    listed=False keeps the model out of manifest.txt (and so out of the
    importer's table tests), for models that only the benchmarks import;
    bench_only.txt names them.
    """
    save_model(name, m)
    seed = len(manifest) + len(bench_only)
    cal = frames_data(3000 + seed, 1, c, cal_t)[0].T    # (T, C)
    test = frames_data(4000 + seed, 1, c, test_t)[0].T
    save_npy(name + '.cal.npy', cal[:, None, :])
    save_npy(name + '.in.npy', test[:, None, :])
    save_outputs(name, forward(test.T[None].astype(np.float64)))
    (manifest if listed else bench_only).append((name, 'stream'))


def refusal(name, m, mode, message):
    onnx.save(m, os.path.join(OUT, name + '.onnx'))
    refusals.append((name, mode, message))


def conv_node(name, src, dst, w, b, **attrs):
    return helper.make_node('Conv', [src, w, b], [dst], name=name, **attrs)


def build_all():
    os.makedirs(OUT, exist_ok=True)
    for f in os.listdir(OUT):
        os.remove(os.path.join(OUT, f))

    # Conv with symmetric pads and a fused Relu; 32 -> 16 channels fit the accelerator.
    w1, b1 = weights(16, 32, 3), small(16)
    frame_fixture('conv_relu', model(
        [conv_node('conv', 'x', 'c', 'w', 'b', pads=[1, 1], kernel_shape=[3]),
         helper.make_node('Relu', ['c'], ['y'], name='relu')],
        [init('w', w1), init('b', b1)], [1, 32, 20], ['y']), 32, 20,
        lambda x: ref_relu(ref_conv(x, w1, b1, pads=(1, 1))))

    # Stride 2 with SAME_UPPER pads, BatchNormalization folded, fused Sigmoid.
    w2, b2 = weights(32, 32, 5), small(32)
    bn = [np.abs(small(32)) + 0.8, small(32), small(32), np.abs(small(32)) + 0.5]
    frame_fixture('conv_bn_sigmoid', model(
        [conv_node('conv', 'x', 'c', 'w', 'b', strides=[2], auto_pad='SAME_UPPER'),
         helper.make_node('BatchNormalization', ['c', 'g', 'beta', 'mean', 'var'], ['n'], name='bn', epsilon=1e-3),
         helper.make_node('Sigmoid', ['n'], ['y'], name='sigmoid')],
        [init('w', w2), init('b', b2), init('g', bn[0]), init('beta', bn[1]), init('mean', bn[2]), init('var', bn[3])],
        [1, 32, 21], ['y']), 32, 21,
        lambda x: ref_sigmoid(ref_bn(ref_conv(x, w2, b2, stride=2, pads=(2, 2)), *bn, 1e-3)))

    # PyTorch's F.pad subgraph (causal pad) before an unpadded Conv, then Identity.
    w3, b3 = weights(8, 32, 3), small(8)
    frame_fixture('torch_pad_conv', model(
        torch_pad_nodes('pad/', 'x', 'xp', 2, 0) +
        [conv_node('conv', 'xp', 'c', 'w', 'b'),
         helper.make_node('Identity', ['c'], ['y'], name='identity')],
        [init('w', w3), init('b', b3)], [1, 32, 16], ['y'], opset=11), 32, 16,
        lambda x: ref_conv(x, w3, b3, pads=(2, 0)))

    # Residual block: two padded convs on one branch, the input on the other,
    # Add, then a standalone Relu; a standalone Pad as a second output.
    w4a, b4a, w4b, b4b = weights(32, 32, 3), small(32), weights(32, 32, 5), small(32)
    m = model(
        [conv_node('conv_a', 'x', 'a', 'wa', 'ba', pads=[1, 1]),
         helper.make_node('Relu', ['a'], ['ar'], name='relu_a'),
         conv_node('conv_b', 'ar', 'bb', 'wb', 'bb_', pads=[2, 2]),
         helper.make_node('Add', ['bb', 'x'], ['s'], name='skip'),
         helper.make_node('Relu', ['s'], ['y'], name='relu_out')],
        [init('wa', w4a), init('ba', b4a), init('wb', w4b), init('bb_', b4b)], [1, 32, 16], ['y'])
    frame_fixture('residual', m, 32, 16,
                  lambda x: ref_relu(ref_conv(ref_relu(ref_conv(x, w4a, b4a, pads=(1, 1))), w4b, b4b, pads=(2, 2)) + x))

    # Conv + Relu, Flatten, Gemm (transB) + Relu, Gemm: a keyword classifier head.
    w5, b5 = weights(16, 32, 3), small(16)
    g1, c1 = weights(32, 16 * 14), small(32)
    g2, c2 = weights(32, 12).astype(np.float32), small(12)
    frame_fixture('flatten_gemm', model(
        [conv_node('conv', 'x', 'c', 'w', 'b'),
         helper.make_node('Relu', ['c'], ['cr'], name='relu'),
         helper.make_node('Flatten', ['cr'], ['f'], name='flatten', axis=1),
         helper.make_node('Gemm', ['f', 'g1', 'c1'], ['h'], name='fc1', transB=1),
         helper.make_node('Relu', ['h'], ['hr'], name='relu_fc1'),
         helper.make_node('Gemm', ['hr', 'g2', 'c2'], ['y'], name='fc2', alpha=0.5, beta=2.0)],
        [init('w', w5), init('b', b5), init('g1', g1), init('c1', c1), init('g2', g2), init('c2', c2)],
        [1, 32, 16], ['y']), 32, 16,
        lambda x: ref_gemm(ref_relu(ref_gemm(ref_relu(ref_conv(x, w5, b5)).reshape(x.shape[0], -1), g1, c1, True)),
                           0.5 * g2, 2.0 * c2, False))

    # x.view(x.size(0), -1) (Shape, Gather, Unsqueeze, Squeeze, Concat, Reshape), MatMul + Add bias, Sigmoid.
    m6, a6 = (rng_weights.standard_normal((32 * 8, 8)) / 16).astype(np.float32), small(8)
    frame_fixture('view_matmul', model(
        torch_flatten_nodes('view/', 'x', 'f') +
        [helper.make_node('MatMul', ['f', 'm'], ['mm'], name='matmul'),
         helper.make_node('Add', ['mm', 'a'], ['z'], name='bias'),
         helper.make_node('Sigmoid', ['z'], ['y'], name='sigmoid')],
        [init('m', m6), init('a', a6)], [1, 32, 8], [('y', TensorProto.FLOAT, [1, 8])]), 32, 8,
        lambda x: ref_sigmoid(x.reshape(x.shape[0], -1) @ m6 + a6))

    # Channel counts the accelerator does not take (4 -> 6): the CPU serves them;
    # two outputs, one read by a further 1 x 1 conv.
    w7, b7 = weights(6, 4, 3), small(6)
    w7b, b7b = weights(6, 6, 1), small(6)
    frame_fixture('small_two_outputs', model(
        [conv_node('conv', 'x', 'c', 'w', 'b', pads=[0, 2]),
         helper.make_node('Relu', ['c'], ['y0'], name='relu'),
         conv_node('conv1x1', 'y0', 'y1', 'w1', 'b1')],
        [init('w', w7), init('b', b7), init('w1', w7b), init('b1', b7b)], [1, 4, 12], ['y0', 'y1']), 4, 12,
        lambda x: (ref_relu(ref_conv(x, w7, b7, pads=(0, 2))),
                   ref_conv(ref_relu(ref_conv(x, w7, b7, pads=(0, 2))), w7b, b7b)))

    # An output that is an Identity of another output: both name one tensor.
    w8, b8 = weights(8, 32, 3), small(8)
    frame_fixture('identity_outputs', model(
        [conv_node('conv', 'x', 'y', 'w', 'b', pads=[1, 1]),
         helper.make_node('Identity', ['y'], ['y_copy'], name='copy')],
        [init('w', w8), init('b', b8)], [1, 32, 10], ['y', 'y_copy']), 32, 10,
        lambda x: (ref_conv(x, w8, b8, pads=(1, 1)), ref_conv(x, w8, b8, pads=(1, 1))))

    # ------------------------------------------------ stream mode

    # Causal: PyTorch pad of K - 1 frames before each conv.
    ws1, bs1, ws2, bs2 = weights(32, 32, 3), small(32), weights(16, 32, 4), small(16)
    stream_fixture('stream_causal', model(
        torch_pad_nodes('pad1/', 'x', 'xp', 2, 0) +
        [conv_node('conv1', 'xp', 'c1', 'w1', 'b1'),
         helper.make_node('Relu', ['c1'], ['r1'], name='relu1')] +
        torch_pad_nodes('pad2/', 'r1', 'rp', 3, 0) +
        [conv_node('conv2', 'rp', 'y', 'w2', 'b2')],
        [init('w1', ws1), init('b1', bs1), init('w2', ws2), init('b2', bs2)], [1, 32, 16], ['y']), 32,
        lambda x: ref_conv(ref_relu(ref_conv(x, ws1, bs1, pads=(2, 0))), ws2, bs2, pads=(3, 0)))

    # Symmetric pads: delay 1 + 2.
    wy1, by1, wy2, by2 = weights(32, 32, 3), small(32), weights(32, 32, 5), small(32)
    stream_fixture('stream_symmetric', model(
        [conv_node('conv1', 'x', 'c1', 'w1', 'b1', pads=[1, 1]),
         helper.make_node('Relu', ['c1'], ['r1'], name='relu1'),
         conv_node('conv2', 'r1', 'y', 'w2', 'b2', pads=[2, 2])],
        [init('w1', wy1), init('b1', by1), init('w2', wy2), init('b2', by2)], [1, 32, 16], ['y']), 32,
        lambda x: ref_conv(ref_relu(ref_conv(x, wy1, by1, pads=(1, 1))), wy2, by2, pads=(2, 2)))

    # Residual block whose branches differ in delay (2 against 0), BatchNorm and a 1x1 conv.
    wr1, br1, wr2, br2 = weights(32, 32, 3), small(32), weights(32, 32, 3), small(32)
    wr3, br3 = weights(16, 32, 1), small(16)
    bnr = [np.abs(small(32)) + 0.8, small(32), small(32), np.abs(small(32)) + 0.5]
    stream_fixture('stream_residual', model(
        [conv_node('conv1', 'x', 'c1', 'w1', 'b1', pads=[1, 1]),
         helper.make_node('BatchNormalization', ['c1', 'g', 'beta', 'mean', 'var'], ['n1'], name='bn1'),
         helper.make_node('Relu', ['n1'], ['r1'], name='relu1'),
         conv_node('conv2', 'r1', 'c2', 'w2', 'b2', pads=[1, 1]),
         helper.make_node('Add', ['c2', 'x'], ['s'], name='skip'),
         helper.make_node('Relu', ['s'], ['sr'], name='relu_skip'),
         conv_node('head', 'sr', 'y', 'w3', 'b3')],
        [init('w1', wr1), init('b1', br1), init('w2', wr2), init('b2', br2), init('w3', wr3), init('b3', br3),
         init('g', bnr[0]), init('beta', bnr[1]), init('mean', bnr[2]), init('var', bnr[3])], [1, 32, 16], ['y']), 32,
        lambda x: ref_conv(ref_relu(ref_conv(ref_relu(ref_bn(ref_conv(x, wr1, br1, pads=(1, 1)), *bnr, 1e-5)),
                                              wr2, br2, pads=(1, 1)) + x), wr3, br3))

    # Kernels longer than the accelerator's 8-frame window: 9 causal, 12 with pads (5, 6).
    wl1, bl1, wl2, bl2 = weights(32, 32, 9), small(32), weights(16, 32, 12), small(16)
    stream_fixture('stream_long_kernel', model(
        torch_pad_nodes('pad/', 'x', 'xp', 8, 0) +
        [conv_node('conv1', 'xp', 'c1', 'w1', 'b1'),
         helper.make_node('Relu', ['c1'], ['r1'], name='relu1'),
         conv_node('conv2', 'r1', 'y', 'w2', 'b2', pads=[5, 6])],
        [init('w1', wl1), init('b1', bl1), init('w2', wl2), init('b2', bl2)], [1, 32, 24], ['y']), 32,
        lambda x: ref_conv(ref_relu(ref_conv(x, wl1, bl1, pads=(8, 0))), wl2, bl2, pads=(5, 6)))

    # ------------------------------------------------ refusals
    wq, bq = weights(8, 32, 3), small(8)
    base_inits = [init('w', wq), init('b', bq)]

    def conv_model(**attrs):
        return model([conv_node('conv', 'x', 'y', 'w', 'b', **attrs)], base_inits, [1, 32, 16], ['y'])

    refusal('refuse_maxpool', model(
        [helper.make_node('MaxPool', ['x'], ['y'], name='pool', kernel_shape=[2], ceil_mode=1)], [], [1, 32, 16], ['y']),
        'frame', "node 'pool' (MaxPool): ceil_mode 1")
    refusal('refuse_group', model(
        [conv_node('conv', 'x', 'y', 'w', 'b', group=2)], [init('w', weights(8, 16, 3)), init('b', bq)], [1, 64, 16], ['y']),
        'frame', "node 'conv' (Conv): group 2: weights for 32 input channels, the input has 64")
    refusal('refuse_dilation', conv_model(dilations=[0]), 'frame', "node 'conv' (Conv): dilation 0 outside 1")
    # A strided stream runs at the frame rate, but not ahead of its input.
    refusal('refuse_stream_stride', conv_model(strides=[2], pads=[3, 0]), 'stream',
            "node 'conv' (Conv): a left padding longer than the kernel's span is not causal")
    refusal('refuse_missing_initializer', model(
        [conv_node('conv', 'x', 'y', 'w', 'b')], [init('b', bq)], [1, 32, 16], ['y']),
        'frame', "node 'conv' (Conv): input 'w' comes from no earlier node, initializer or graph input")
    bad = init('w', wq)
    bad.raw_data = bad.raw_data[:-4]
    refusal('refuse_initializer_size', model(
        [conv_node('conv', 'x', 'y', 'w', 'b')], [bad, init('b', bq)], [1, 32, 16], ['y']),
        'frame', "node 'conv' (Conv): initializer 'w': tensor w has 767 values, its shape (8, 32, 3) needs 768")
    refusal('refuse_dynamic', model(
        [conv_node('conv', 'x', 'y', 'w', 'b')], base_inits, [1, 32, 'L'], ['y']),
        'frame', "graph input 'x': dynamic dimension 'L'; frame mode needs its length")
    refusal('refuse_batch', model(
        [conv_node('conv', 'x', 'y', 'w', 'b')], base_inits, [4, 32, 16], ['y']),
        'frame', "graph input 'x': batch 4; only batch 1 is supported")
    refusal('refuse_conv2d', model(
        [conv_node('conv', 'x', 'y', 'w', 'b')], [init('w', weights(8, 32, 3, 3)), init('b', bq)], [1, 32, 16], ['y']),
        'frame', "node 'conv' (Conv): weights of shape (8, 32, 3, 3); only 1-D convolutions")
    refusal('refuse_reflect_pad', model(
        [const('pads', np.array([0, 0, 1, 0, 0, 1], dtype=np.int64)),
         helper.make_node('Pad', ['x', 'pads'], ['y'], name='pad', mode='reflect')], [], [1, 32, 16], ['y']),
        'frame', "node 'pad' (Pad): mode 'reflect'; only constant padding is supported")
    refusal('refuse_channel_pad', model(
        [const('pads', np.array([0, 1, 0, 0, 1, 0], dtype=np.int64)),
         helper.make_node('Pad', ['x', 'pads'], ['y'], name='pad')], [], [1, 32, 16], ['y']),
        'frame', "node 'pad' (Pad): pads (0, 1, 0, 0, 1, 0) outside L")
    refusal('refuse_stream_gemm', model(
        [helper.make_node('Flatten', ['x'], ['f'], name='flatten'),
         helper.make_node('Gemm', ['f', 'g', 'c'], ['y'], name='fc', transB=1)],
        [init('g', weights(4, 32 * 16)), init('c', small(4))], [1, 32, 16], ['y']),
        'stream', "node 'flatten' (Flatten): only at the end of a frame-mode graph")
    refusal('refuse_opset', model([conv_node('conv', 'x', 'y', 'w', 'b')], base_inits, [1, 32, 16], ['y'], opset=10),
            'frame', 'model: opset 10 of the default domain; opsets 11 to 17 are supported')
    refusal('refuse_broadcast_add', model(
        [conv_node('conv', 'x', 'c', 'w', 'b'),
         helper.make_node('Add', ['c', 'x'], ['y'], name='add')], base_inits, [1, 32, 16], ['y']),
        'frame', "node 'add' (Add): inputs of shapes (1, 8, 14) and (1, 32, 16); only equal shapes are added")
    refusal('refuse_bn_size', model(
        [helper.make_node('BatchNormalization', ['x', 'g', 'beta', 'mean', 'var'], ['y'], name='bn')],
        [init('g', bnr[0][:8]), init('beta', bnr[1][:8]), init('mean', bnr[2][:8]), init('var', bnr[3][:8])], [1, 32, 16], ['y']),
        'frame', "node 'bn' (BatchNormalization): parameters of 8 values for 32 channels")
    refusal('refuse_future_pad', model(
        [const('pads', np.array([0, 0, 4, 0, 0, 0], dtype=np.int64)),
         helper.make_node('Pad', ['x', 'pads'], ['xp'], name='pad'),
         conv_node('conv', 'xp', 'y', 'w', 'b')], base_inits, [1, 32, 16], ['y']),
        'stream', "node 'conv' (Conv): left pad of 4 for a kernel of 3 would need frames from the future")
    refusal('refuse_clip_bounds', model(
        [conv_node('conv', 'x', 'c', 'w', 'b'), const('lo', np.array(1.0, dtype=np.float32)),
         const('hi', np.array(0.5, dtype=np.float32)),
         helper.make_node('Clip', ['c', 'lo', 'hi'], ['y'], name='clip')], base_inits, [1, 32, 16], ['y']),
        'frame', "node 'clip' (Clip): Clip to [1, 0.5]: its min must be below its max")
    with open(os.path.join(OUT, 'not_onnx.onnx'), 'wb') as f:
        f.write(b'\x08\x07garbage that is not a protobuf message \xff\xff\xff')
    refusals.append(('not_onnx', 'frame', 'not an ONNX model'))

    # ------------------------------------------------ constant folding
    # x (1, 4, 8) -> Pad(x, pads computed from constants) -> y: the output
    # length shows what the fold gave.
    def i64(v):
        return np.array(v, dtype=np.int64)

    def fold_case(name, nodes, result, length=None, message=None, opset=13):
        m = model(nodes + [helper.make_node('Pad', ['x', result], ['y'], name='pad')], [], [1, 4, 8], ['y'], opset=opset)
        onnx.save(m, os.path.join(OUT, name + '.onnx'))
        folds.append((name, str(length) if length is not None else '-', message or '-'))

    big = INT64_MAX
    fold_case('fold_slice_huge_step', [
        const('c', i64([0, 0, 2, 0, 0, 3])), const('s0', i64([0])), const('e0', i64([big])), const('a', i64([0])),
        const('st', i64([big])), const('rest', i64([0, 2, 0, 0, 3])),
        helper.make_node('Slice', ['c', 's0', 'e0', 'a', 'st'], ['first'], name='slice'),
        helper.make_node('Concat', ['first', 'rest'], ['p'], name='concat', axis=0)], 'p', 8 + 2 + 3)
    fold_case('fold_slice_min_step', [
        const('c', i64([3, 0, 0, 2, 0, 0])), const('s0', i64([-1])), const('e0', i64([-big - 1])), const('a', i64([0])),
        const('st', i64([-big - 1])), const('tail', i64([0, 2, 0, 0, 3])),
        helper.make_node('Slice', ['c', 's0', 'e0', 'a', 'st'], ['last'], name='slice'),
        helper.make_node('Concat', ['last', 'tail'], ['p0'], name='concat', axis=0),
        const('zero', i64([0])),
        helper.make_node('Mul', ['p0', 'zero'], ['p'], name='mul')], 'p', 8)
    fold_case('fold_gather_reshape', [
        const('table', i64([[7, 2], [3, 0]])), const('idx', i64([-1, 0])),
        helper.make_node('Gather', ['table', 'idx'], ['rows'], name='gather', axis=1),   # [[2, 7], [0, 3]]
        const('shape', i64([-1])),
        helper.make_node('Reshape', ['rows', 'shape'], ['flat'], name='reshape'),       # [2, 7, 0, 3]
        const('lead', i64([0, 0])),
        const('pick', i64([0, 3])),
        helper.make_node('Gather', ['flat', 'pick'], ['lr'], name='gather2', axis=0),    # [2, 3]
        const('zeros', i64([0, 0])),
        const('one', i64([1])),
        helper.make_node('Unsqueeze', ['lr', 'one'], ['lr2'], name='unsqueeze'),       # [[2], [3]]
        helper.make_node('Squeeze', ['lr2', 'one'], ['lr3'], name='squeeze'),          # [2, 3]
        helper.make_node('Identity', ['lr3'], ['lr4'], name='id'),
        const('sel_l', i64([0])), const('sel_r', i64([1])),
        helper.make_node('Gather', ['lr4', 'sel_l'], ['l'], name='gl', axis=0),
        helper.make_node('Gather', ['lr4', 'sel_r'], ['r'], name='gr', axis=0),
        helper.make_node('Concat', ['lead', 'l', 'zeros', 'r'], ['p'], name='concat', axis=0)], 'p', 8 + 5)
    fold_case('fold_cast_div', [
        const('f', np.array([0, 0, 4.9, 0, 0, 6.2], dtype=np.float32)),
        helper.make_node('Cast', ['f'], ['i'], name='cast', to=TensorProto.INT64),     # truncates: 4, 6
        const('two', i64(2)),
        helper.make_node('Div', ['i', 'two'], ['p'], name='div')], 'p', 8 + 2 + 3)
    fold_case('fold_transpose_shape', [
        helper.make_node('Shape', ['x'], ['xs'], name='shape', start=1),               # [4, 8], of the run-time input
        const('k', i64([[0, 0], [0, 0], [1, 1]])),
        helper.make_node('Transpose', ['k'], ['kt'], name='transpose', perm=[1, 0]),  # [[0,0,1],[0,0,1]]
        const('flat', i64([6])),
        helper.make_node('Reshape', ['kt', 'flat'], ['ones'], name='reshape'),
        const('first', i64([0])),
        helper.make_node('Gather', ['xs', 'first'], ['channels'], name='gather', axis=0),  # [4]
        helper.make_node('Mul', ['ones', 'channels'], ['p'], name='mul')], 'p', 8 + 8, opset=15)
    fold_case('fold_div_zero', [
        const('c', i64([0, 0, 2, 0, 0, 2])), const('z', i64(0)),
        helper.make_node('Div', ['c', 'z'], ['p'], name='div')], 'p',
        message="node 'div' (Div): integer division by zero")
    fold_case('fold_slice_step_zero', [
        const('c', i64([0, 0, 2, 0, 0, 2])), const('s0', i64([0])), const('e0', i64([6])), const('a', i64([0])),
        const('st', i64([0])),
        helper.make_node('Slice', ['c', 's0', 'e0', 'a', 'st'], ['p'], name='slice')], 'p',
        message="node 'slice' (Slice): slice step 0")
    fold_case('fold_huge_constant', [
        const('shape', i64([1 << 20, 1 << 20, 0])),
        helper.make_node('ConstantOfShape', ['shape'], ['p'], name='fill')], 'p',
        message="node 'fill' (ConstantOfShape): constant of more than 16777216 elements")
    with open(os.path.join(OUT, 'folds.txt'), 'w') as f:
        f.write('# name<TAB>output length or -<TAB>text the error holds or -\n')
        for name, length, message in folds:
            f.write(f'{name}\t{length}\t{message}\n')

    # Stream outputs of different delays (1 and 3), one of them also read by
    # the other and copied by an Identity: the earlier output is delayed to
    # the later one's time and still read by its ONNX name.
    # (Last, so that the fixtures above keep their weights and data.)
    wt1, bt1, wt2, bt2 = weights(32, 32, 3), small(32), weights(16, 32, 5), small(16)
    stream_fixture('stream_two_outputs', model(
        [conv_node('conv1', 'x', 'c1', 'w1', 'b1', pads=[1, 1]),
         helper.make_node('Relu', ['c1'], ['y0'], name='relu1'),
         helper.make_node('Identity', ['y0'], ['y0_copy'], name='copy'),
         conv_node('conv2', 'y0', 'y1', 'w2', 'b2', pads=[2, 2])],
        [init('w1', wt1), init('b1', bt1), init('w2', wt2), init('b2', bt2)], [1, 32, 16], ['y0', 'y0_copy', 'y1']),
        32, lambda x: (ref_relu(ref_conv(x, wt1, bt1, pads=(1, 1))), ref_relu(ref_conv(x, wt1, bt1, pads=(1, 1))),
                       ref_conv(ref_relu(ref_conv(x, wt1, bt1, pads=(1, 1))), wt2, bt2, pads=(2, 2))))

    # Keyword-spotting sizes for the benchmarks (bench/bench_imported.cpp),
    # imported with calibration only: the interval bounds of an uncalibrated
    # import grow some 20-fold per 64-channel convolution, which leaves these
    # stacks below the SQNR that the importer's table tests ask of every
    # listed model. (After the fixtures above, so that those keep their
    # weights and data.)
    # 40 input features, causal kernels of 3, 64 channels, 12 classes.
    wk1, bk1, wk2, bk2 = weights(64, 40, 3), small(64), weights(64, 64, 3), small(64)
    wk3, bk3 = weights(12, 64, 3), small(12)
    stream_fixture('stream_kws40', model(
        torch_pad_nodes('pad1/', 'x', 'xp', 2, 0) +
        [conv_node('conv1', 'xp', 'c1', 'w1', 'b1'),
         helper.make_node('Relu', ['c1'], ['r1'], name='relu1')] +
        torch_pad_nodes('pad2/', 'r1', 'rp', 2, 0) +
        [conv_node('conv2', 'rp', 'c2', 'w2', 'b2'),
         helper.make_node('Relu', ['c2'], ['r2'], name='relu2')] +
        torch_pad_nodes('pad3/', 'r2', 'rq', 2, 0) +
        [conv_node('conv3', 'rq', 'y', 'w3', 'b3')],
        [init('w1', wk1), init('b1', bk1), init('w2', wk2), init('b2', bk2), init('w3', wk3), init('b3', bk3)],
        [1, 40, 16], ['y']), 40,
        lambda x: ref_conv(ref_relu(ref_conv(ref_relu(ref_conv(x, wk1, bk1, pads=(2, 0))), wk2, bk2, pads=(2, 0))),
                           wk3, bk3, pads=(2, 0)), listed=False)

    # 40 features into 64 channels, three residual blocks of two kernel-9
    # convolutions (pads 4, 4) with BatchNorm, a 1 x 1 head to 12 classes.
    wm0, bm0 = weights(64, 40, 3), small(64)
    blocks = [(weights(64, 64, 9), small(64), weights(64, 64, 9), small(64),
               [np.abs(small(64)) + 0.8, small(64), small(64), np.abs(small(64)) + 0.5]) for _ in range(3)]
    wmh, bmh = weights(12, 64, 1), small(12)
    nodes = [conv_node('stem', 'x', 's0', 'w0', 'b0', pads=[1, 1]),
             helper.make_node('Relu', ['s0'], ['h0'], name='relu0')]
    inits = [init('w0', wm0), init('b0', bm0), init('wh', wmh), init('bh', bmh)]
    for i, (wa, ba, wb, bb, bn) in enumerate(blocks):
        p, src, dst = f'block{i}_', f'h{i}', f'h{i + 1}'
        nodes += [conv_node(p + 'conv_a', src, p + 'a', p + 'wa', p + 'ba', pads=[4, 4]),
                  helper.make_node('BatchNormalization', [p + 'a', p + 'g', p + 'beta', p + 'mean', p + 'var'],
                                   [p + 'n'], name=p + 'bn'),
                  helper.make_node('Relu', [p + 'n'], [p + 'r'], name=p + 'relu_a'),
                  conv_node(p + 'conv_b', p + 'r', p + 'b', p + 'wb', p + 'bb', pads=[4, 4]),
                  helper.make_node('Add', [p + 'b', src], [p + 's'], name=p + 'skip'),
                  helper.make_node('Relu', [p + 's'], [dst], name=p + 'relu_out')]
        inits += [init(p + 'wa', wa), init(p + 'ba', ba), init(p + 'wb', wb), init(p + 'bb', bb),
                  init(p + 'g', bn[0]), init(p + 'beta', bn[1]), init(p + 'mean', bn[2]), init(p + 'var', bn[3])]
    nodes.append(conv_node('head', 'h3', 'y', 'wh', 'bh'))

    def residual_long(x):
        h = ref_relu(ref_conv(x, wm0, bm0, pads=(1, 1)))
        for wa, ba, wb, bb, bn in blocks:
            h = ref_relu(ref_conv(ref_relu(ref_bn(ref_conv(h, wa, ba, pads=(4, 4)), *bn, 1e-5)), wb, bb, pads=(4, 4)) + h)
        return ref_conv(h, wmh, bmh)

    stream_fixture('stream_residual_long', model(nodes, inits, [1, 40, 56], ['y']), 40, residual_long, listed=False)

    # PyTorch's Shape / Equal / If around an axis: the condition is known once the shapes are, and the
    # branch taken is read as part of the graph (the other one holds a node the importer refuses).
    wi, bi = weights(16, 32, 3), small(16)
    then_graph = helper.make_graph(
        [conv_node('then_conv', 'x', 'then_c', 'wi', 'bi', pads=[1, 1]),
         helper.make_node('Relu', ['then_c'], ['then_y'], name='then_relu')],
        'then', [], [helper.make_tensor_value_info('then_y', TensorProto.FLOAT, None)])
    else_graph = helper.make_graph(
        [helper.make_node('LpNormalization', ['x'], ['else_y'], name='else_norm')],
        'else', [], [helper.make_tensor_value_info('else_y', TensorProto.FLOAT, None)])
    if_nodes = [helper.make_node('Shape', ['x'], ['shape'], name='shape'),
         const('axis', np.array(2, dtype=np.int64)),
         helper.make_node('Gather', ['shape', 'axis'], ['length'], name='gather', axis=0),
         const('sixteen', np.array(16, dtype=np.int64)),
         helper.make_node('Equal', ['length', 'sixteen'], ['is16'], name='equal'),
         helper.make_node('If', ['is16'], ['y'], name='if', then_branch=then_graph, else_branch=else_graph)]
    frame_fixture('shape_equal_if', model(if_nodes, [init('wi', wi), init('bi', bi)], [1, 32, 16], ['y']), 32, 16,
                  lambda x: ref_relu(ref_conv(x, wi, bi, pads=(1, 1))))
    # In stream mode a dynamic time axis has no length to decide such a condition by: refused, not guessed.
    refusal('refuse_stream_if', model(if_nodes, [init('wi', wi), init('bi', bi)], [1, 32, 'L'], ['y']), 'stream',
            "node 'if' (If): a condition on the shapes of a stream whose time axis is dynamic")

    # Dimensions whose products overflow 64 bits: refused by the size limit, never wrapped.
    for name, length in (('refuse_huge_dim', 2 ** 59 + 20), ('refuse_huge_dim62', 2 ** 62)):
        refusal(name, model([conv_node('conv', 'x', 'y', 'w', 'b')], base_inits, [1, 32, length], ['y']), 'frame',
                f"graph input 'x': shape (1, 32, {length}) holds more than 1048576 elements")

    with open(os.path.join(OUT, 'manifest.txt'), 'w') as f:
        f.write('# name mode (accepted models; see make_fixtures.py)\n')
        for name, mode in manifest:
            f.write(f'{name} {mode}\n')
    with open(os.path.join(OUT, 'bench_only.txt'), 'w') as f:
        f.write('# name mode (models for the benchmarks only, not in manifest.txt; see make_fixtures.py)\n')
        for name, mode in bench_only:
            f.write(f'{name} {mode}\n')
    with open(os.path.join(OUT, 'refusals.txt'), 'w') as f:
        f.write('# name<TAB>mode<TAB>text the error holds\n')
        for name, mode, message in refusals:
            f.write(f'{name}\t{mode}\t{message}\n')


if __name__ == '__main__':
    build_all()
