// ONNX readers of convolutions and linear maps: Conv, BatchNormalization,
// Gemm and MatMul.
#include "parser.h"

#include <algorithm>

namespace quorvex {
namespace onnx {
namespace detail {

// Reduces every variant of the node (groups, dilation, auto_pad, no bias) to one dense Conv layer
// with explicit pads. All checks come before the layer is added, so a refused node leaves no
// half-built layer in the net.
void Parser::conv(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  // The last argument is true for an input that must be there: w is used below with no null test,
  // while b may be null and is tested at each use.
  const Array* w = constant_input(node, inputs, 1, "weights", true);
  const Array* b = constant_input(node, inputs, 2, "bias", false);
  need_untransposed(node, src);
  const Value& in = value(src);
  if (in.flat) refuse_node(node, "convolution after a Flatten");
  if (w->dims.size() != 3) refuse_node(node, "weights of shape " + dims_text(w->dims) + "; only 1-D convolutions (weights (C', C, K)) are supported");
  const std::int64_t group = int_attribute(node, "group", 1);
  const std::int64_t out_c = w->dims[0], group_in = w->dims[1], taps = w->dims[2];
  // The test for group below 1 comes first, as the remainders after it would otherwise divide by
  // zero.
  if (group < 1 || group > in.channels || in.channels % group != 0 || out_c % group != 0) {
    refuse_node(node, "group " + std::to_string(group) + " does not divide the " + std::to_string(in.channels) +
                          " input and " + std::to_string(out_c) + " output channels");
  }
  // The second axis of the weights counts the channels of one group: 8 input channels in 2 groups
  // need weights of shape (C', 4, K).
  if (group_in * group != in.channels) {
    refuse_node(node, (group == 1 ? std::string() : "group " + std::to_string(group) + ": ") + "weights for " +
                          std::to_string(group_in * group) + " input channels, the input has " + std::to_string(in.channels));
  }
  const std::int64_t in_c = in.channels;
  if (out_c < 1 || out_c > kMaxChannels || taps < 1 || taps > in.length + 1024) refuse_node(node, "weights of shape " + dims_text(w->dims) + " outside the sizes supported");
  const std::vector<std::int64_t> dilations = ints_attribute(node, "dilations");
  if (dilations.size() > 1) refuse_node(node, "dilations " + dims_text(dilations) + "; only 1-D convolutions are supported");
  const std::int64_t dilation = dilations.empty() ? 1 : dilations[0];
  // Dividing the limit, rather than multiplying dilation by taps - 1, cannot overflow on a huge
  // attribute. Length 100 and 3 taps allow a dilation up to 1124 / 2 = 562. A single tap skips
  // this bound, as its divisor would be zero.
  if (dilation < 1 || (taps > 1 && dilation > (in.length + 1024) / (taps - 1))) {
    refuse_node(node, "dilation " + std::to_string(dilation) + " outside 1 to the input length over the kernel");
  }
  // A dilated kernel is the dense kernel with zeros between its taps.
  const std::int64_t k = (taps - 1) * dilation + 1;
  // The attribute counts taps, so it is compared with taps and not with the dilated extent k.
  const std::vector<std::int64_t> kernel_shape = ints_attribute(node, "kernel_shape");
  if (!kernel_shape.empty() && (kernel_shape.size() != 1 || kernel_shape[0] != taps)) {
    refuse_node(node, "kernel_shape " + dims_text(kernel_shape) + " does not match the weights " + dims_text(w->dims));
  }
  if (b && (b->dims.size() != 1 || b->dims[0] != out_c)) {
    refuse_node(node, "bias of shape " + dims_text(b->dims) + "; (" + std::to_string(out_c) + ",) is needed");
  }
  std::vector<std::int64_t> strides = ints_attribute(node, "strides");
  if (strides.size() > 1) refuse_node(node, "strides " + dims_text(strides) + "; only 1-D convolutions are supported");
  const std::int64_t stride = strides.empty() ? 1 : strides[0];
  if (stride < 1 || stride > in.length) refuse_node(node, "stride " + std::to_string(stride) + " outside 1 to the input length");
  if (m_mode == Mode::Stream && stride != 1) refuse_node(node, "stride " + std::to_string(stride) + " along time; stream mode takes stride 1 only");
  std::int64_t pad_left = 0, pad_right = 0;
  const std::string auto_pad = string_attribute(node, "auto_pad", "NOTSET");
  if (auto_pad == "NOTSET") {
    const std::vector<std::int64_t> pads = ints_attribute(node, "pads");
    if (!pads.empty() && pads.size() != 2) refuse_node(node, "pads " + dims_text(pads) + "; two entries (before, after) are needed");
    if (!pads.empty()) pad_left = pads[0], pad_right = pads[1];
  } else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    // SAME gives the input length over the stride, rounded up. Length 10, stride 1 and k 4 give
    // out_len 10 and total 9 + 4 - 10 = 3: SAME_UPPER pads (1, 2), SAME_LOWER (2, 1). With stride
    // 4 and k 1, total would be 8 + 1 - 10 = -1, hence the floor at 0.
    const std::int64_t out_len = (in.length + stride - 1) / stride;
    const std::int64_t total = std::max<std::int64_t>((out_len - 1) * stride + k - in.length, 0);
    pad_left = auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
    pad_right = total - pad_left;
  } else if (auto_pad != "VALID") {
    // VALID matches no branch and keeps both pads at 0; a pads attribute is read under NOTSET
    // alone.
    refuse_node(node, "auto_pad '" + auto_pad + "' not supported");
  }
  if (pad_left < 0 || pad_right < 0 || pad_left > 1024 || pad_right > 1024) refuse_node(node, "pads (" + std::to_string(pad_left) + ", " + std::to_string(pad_right) + ") outside 0 to 1024");

  const int length = value(src).length;
  const int out_len = conv_output_length(length, static_cast<int>(k), static_cast<int>(stride),
                                         static_cast<int>(pad_left), static_cast<int>(pad_right));
  if (out_len < 1) refuse_node(node, "kernel of " + std::to_string(k) + " longer than the padded input of " + std::to_string(length + pad_left + pad_right));

  // The count is that of the dense kernel, zeros between groups and taps included, and it is
  // checked before the weights of that size are allocated.
  check_work(node_layer(node), out_c * in_c * k, out_len);
  Layer layer;
  layer.kind = LayerKind::Conv;
  layer.node = node.name().empty() ? node.output(0) : node.name();
  layer.op_type = node.op_type();
  layer.inputs = {src};
  layer.out_channels = static_cast<int>(out_c);
  layer.in_channels = static_cast<int>(in_c);
  layer.kernel = static_cast<int>(k);
  layer.stride = static_cast<int>(stride);
  layer.pad_left = static_cast<int>(pad_left);
  layer.pad_right = static_cast<int>(pad_right);
  // Groups become one convolution with block-diagonal weights (zero
  // between groups), which is exact on both devices; the accelerator has
  // no channel slices to run the groups apart.
  layer.weights.assign(static_cast<std::size_t>(out_c * in_c * k), 0.0f);
  const std::int64_t group_out = out_c / group;
  for (std::int64_t o = 0; o < out_c; ++o) {
    // First input channel of the group that output o belongs to. With 4 inputs, 6 outputs and 2
    // groups, group_out is 3 and group_in 2, so output 4 is in group 1 and reads inputs 2 and 3.
    const std::int64_t first_in = (o / group_out) * group_in;
    for (std::int64_t c = 0; c < group_in; ++c) {
      for (std::int64_t t = 0; t < taps; ++t) {
        // Both sides are row-major: (output, input, tap). In the example above with 3 taps and
        // dilation 2 (k = 5), o = 4, c = 1, t = 2 writes entry (16 + 2 + 1) * 5 + 4 = 99 from
        // entry (8 + 1) * 3 + 2 = 29.
        layer.weights[static_cast<std::size_t>((o * in_c + first_in + c) * k + t * dilation)] =
            static_cast<float>(w->real(static_cast<std::size_t>((o * group_in + c) * taps + t)));
      }
    }
  }
  // Kept as a record of the node: weights and kernel already hold the expanded form, so neither
  // number may be applied to them again.
  layer.group = static_cast<int>(group);
  layer.dilation = static_cast<int>(dilation);
  layer.bias.assign(static_cast<std::size_t>(out_c), 0.0f);
  if (b) {
    for (std::size_t i = 0; i < b->count(); ++i) layer.bias[i] = static_cast<float>(b->real(i));
  }
  // Runs on the values as narrowed to float, and before the move below takes them out of layer.
  check_finite(layer, layer);
  const int id = add_layer(std::move(layer));
  // Layer and value refer to each other: the value needs the layer's id, so the layer is added
  // first and gets its output afterwards.
  m_net.layers[static_cast<std::size_t>(id)].output = new_value(node, static_cast<int>(out_c), out_len, false, id);
  bind(node, m_net.layers[static_cast<std::size_t>(id)].output);
}

// Computes nothing yet: the statistics are kept on a BatchNorm layer for the rules to fold or turn
// into constants. must_rewrite holds for this kind with or without maps, so the layer is not meant
// to outlive the passes.
void Parser::batch_norm(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  const Array* scale = constant_input(node, inputs, 1, "scale", true);
  const Array* shift = constant_input(node, inputs, 2, "B", true);
  const Array* mean = constant_input(node, inputs, 3, "mean", true);
  const Array* var = constant_input(node, inputs, 4, "var", true);
  if (int_attribute(node, "training_mode", 0) != 0) refuse_node(node, "training_mode 1; only inference is supported");
  need_untransposed(node, src);
  Layer layer;
  // Filled by position: scale, shift, mean, variance, epsilon. Swapping two of the lists would
  // still compile.
  layer.norm = {reals(*scale), reals(*shift), reals(*mean), reals(*var), float_attribute(node, "epsilon", 1e-5f)};
  bind(node, unary_layer(node, src, LayerKind::BatchNorm, std::move(layer)));
}

// MatMul of a (1, L, C) tensor by a constant (C, N): each frame's linear
// map, a 1 x 1 convolution whose output is (1, L, N).
void Parser::per_frame_linear(const ::onnx::NodeProto& node, const Inputs& inputs, int src) {
  const Value& in = value(src);
  const Array* b = constant_input(node, inputs, 1, "B", true);
  if (b->dims.size() != 2 || b->dims[0] != in.channels) {
    refuse_node(node, "B of shape " + dims_text(b->dims) + " for frames of " + std::to_string(in.channels) + " values");
  }
  const std::int64_t n = b->dims[1];
  if (n < 1 || n > kMaxChannels) refuse_node(node, "B of shape " + dims_text(b->dims) + " outside the sizes supported");
  check_work(node_layer(node), n * in.channels, in.length);
  Layer layer;
  layer.kind = LayerKind::Conv;
  layer.node = node_name(node);
  layer.op_type = node.op_type();
  layer.inputs = {src};
  layer.out_channels = static_cast<int>(n);
  layer.in_channels = in.channels;
  layer.kernel = 1;
  layer.weights.resize(static_cast<std::size_t>(n * in.channels));
  for (std::int64_t o = 0; o < n; ++o) {
    for (std::int64_t c = 0; c < in.channels; ++c) {
      // B is stored (C, N) and the weights (N, C), so this transposes. With C = 3 and N = 2, o = 1
      // and c = 0 fill weight 3 from entry 1 of B.
      layer.weights[static_cast<std::size_t>(o * in.channels + c)] = static_cast<float>(b->real(static_cast<std::size_t>(c * n + o)));
    }
  }
  layer.bias.assign(static_cast<std::size_t>(n), 0.0f);
  check_finite(layer, layer);
  // Copied before new_value adds to the net's values, as the reference in may not survive their
  // growth.
  const int length = in.length;
  const int id = add_layer(std::move(layer));
  const int out = new_value(node, static_cast<int>(n), length, false, id);
  Value& v = m_net.values[static_cast<std::size_t>(out)];
  // Channels stay N and length stays L, while the ONNX shape has the channels last. The flag makes
  // per_channel match constants against the last axis, and lets gemm send a following MatMul here
  // again.
  v.transposed = true;
  v.onnx_shape = {1, length, n};
  m_net.layers[static_cast<std::size_t>(id)].output = out;
  bind(node, out);
}

void Parser::gemm(const ::onnx::NodeProto& node, const Inputs& inputs) {
  // True for an input that is present and computed by the graph; an omitted optional input has a
  // null entry.
  const auto run_time = [&](std::size_t i) { return i < inputs.entries.size() && inputs.entries[i] && !inputs.entries[i]->constant; };
  if (run_time(0) && run_time(1)) refuse_node(node, kAttentionProduct);
  // Must precede the stream mode refusal below: a map applied to each frame alone needs no fixed
  // number of frames, unlike one over a flattened input.
  if (node.op_type() == "MatMul" && run_time(0) && value(inputs.entries[0]->value).transposed) {
    return per_frame_linear(node, inputs, inputs.entries[0]->value);
  }
  if (m_mode == Mode::Stream) refuse_node(node, kFrameOnly);
  const int src = dynamic_input(node, inputs, 0);
  const Value& in = value(src);
  if (!in.flat) refuse_node(node, "input of shape " + dims_text(in.onnx_shape) + "; a Flatten to (1, K) is needed before it");
  const Array* b = constant_input(node, inputs, 1, "B", true);
  const bool is_gemm = node.op_type() == "Gemm";
  const Array* c = is_gemm ? constant_input(node, inputs, 2, "C", false) : nullptr;
  if (is_gemm && int_attribute(node, "transA", 0) != 0) refuse_node(node, "transA 1; only transA 0 is supported");
  const bool trans_b = is_gemm && int_attribute(node, "transB", 0) != 0;
  const double alpha = is_gemm ? float_attribute(node, "alpha", 1.0f) : 1.0;
  const double beta = is_gemm ? float_attribute(node, "beta", 1.0f) : 1.0;
  // Widened before multiplying, so the product is not computed in int.
  const std::int64_t k = std::int64_t{in.channels} * in.length;
  if (b->dims.size() != 2) refuse_node(node, "B of shape " + dims_text(b->dims) + "; a matrix is needed");
  const std::int64_t n = trans_b ? b->dims[0] : b->dims[1];
  if ((trans_b ? b->dims[1] : b->dims[0]) != k) {
    refuse_node(node, "B of shape " + dims_text(b->dims) + " for an input of " + std::to_string(k) + " values");
  }
  if (n < 1 || n > kMaxChannels) refuse_node(node, "B of shape " + dims_text(b->dims) + " outside the sizes supported");
  if (c && c->count() != 1 && c->count() != static_cast<std::size_t>(n)) {
    refuse_node(node, "C of shape " + dims_text(c->dims) + " for " + std::to_string(n) + " outputs");
  }
  check_work(node_layer(node), n * k, 1);
  Layer layer;
  layer.kind = LayerKind::Conv;
  layer.node = node.name().empty() ? node.output(0) : node.name();
  layer.op_type = node.op_type();
  layer.inputs = {src};
  layer.out_channels = static_cast<int>(n);
  layer.in_channels = in.channels;
  // A kernel as long as the input gives a single output position. Flattened index i is channel *
  // length + position, the very order of a Conv's weights: with length 10, i = 23 is channel 2,
  // position 3.
  layer.kernel = in.length;
  layer.weights.resize(static_cast<std::size_t>(n * k));
  for (std::int64_t o = 0; o < n; ++o) {
    for (std::int64_t i = 0; i < k; ++i) {
      // B is (N, K) with transB and (K, N) without. For N = 3, K = 40, o = 2 and i = 23, that is
      // entry 103 or entry 71.
      const std::size_t at = static_cast<std::size_t>(trans_b ? o * k + i : i * n + o);
      layer.weights[static_cast<std::size_t>(o * k + i)] = static_cast<float>(alpha * b->real(at));
    }
  }
  layer.bias.assign(static_cast<std::size_t>(n), 0.0f);
  if (c) {
    // A C of one value is repeated for every output. Like alpha in the weights, beta is multiplied
    // in here, so the layer carries neither.
    for (std::int64_t o = 0; o < n; ++o) layer.bias[static_cast<std::size_t>(o)] = static_cast<float>(beta * c->real(c->count() == 1 ? 0 : static_cast<std::size_t>(o)));
  }
  check_finite(layer, layer);
  const int id = add_layer(std::move(layer));
  // Flat with length 1, so a following Gemm passes the flat check and sees K = n.
  const int out = new_value(node, static_cast<int>(n), 1, true, id);
  m_net.layers[static_cast<std::size_t>(id)].output = out;
  bind(node, out);
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
