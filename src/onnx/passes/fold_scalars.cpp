#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// (C, 1) or (1, C, 1) against (1, C, L); (N,) or (1, N) against a Gemm's (1, N).
bool bias_shaped(const Array& c, const Value& v) {
  if (c.count() == 1) return true;
  if (c.count() != static_cast<std::size_t>(v.channels)) return false;
  std::vector<std::int64_t> trimmed = c.dims;
  if (v.flat) {
    while (trimmed.size() > 1 && trimmed.front() == 1) trimmed.erase(trimmed.begin());
    return v.length == 1 && trimmed.size() == 1;
  }
  while (trimmed.size() > 2 && trimmed.front() == 1) trimmed.erase(trimmed.begin());
  return trimmed.size() == 2 && trimmed[1] == 1;
}

// A Conv (or Gemm) with no activation yet whose output only `node` reads.
Layer* conv_before(Net& net, const Layer& node) {
  const int src = node.inputs[0];
  Layer* conv = net.producer(src);
  if (!conv || conv->kind != LayerKind::Conv || net.uses(src) != 1 || conv->act != Act::None ||
      net.values[static_cast<std::size_t>(src)].alias >= 0) {
    return nullptr;
  }
  return conv;
}

// The Conv or Gemm that alone reads `node`'s output, when a per-input-
// channel constant folds into its weights; `shifts`: the constant is added,
// which is exact only where no zero padding is convolved.
Layer* conv_after(Net& net, const Layer& node, bool shifts) {
  Layer* conv = net.sole_consumer(node.output);
  if (!conv || conv->kind != LayerKind::Conv) return nullptr;
  if (shifts && (conv->pad_left != 0 || conv->pad_right != 0)) return nullptr;
  return conv;
}

void fold_into_consumer(Net& net, Layer& node, Layer& conv, bool shifts) {
  const Array& c = node.constant;
  const auto in_c = static_cast<std::size_t>(conv.in_channels);
  const std::size_t taps = conv.weights.size() / (static_cast<std::size_t>(conv.out_channels) * in_c);
  for (std::size_t o = 0; o < static_cast<std::size_t>(conv.out_channels); ++o) {
    double extra = 0.0;
    for (std::size_t i = 0; i < in_c; ++i) {
      const double k = c.real(c.count() == 1 ? 0 : i);
      for (std::size_t t = 0; t < taps; ++t) {
        float& w = conv.weights[(o * in_c + i) * taps + t];
        if (shifts) extra += static_cast<double>(w) * k;
        else w = static_cast<float>(w * k);
      }
    }
    if (shifts) conv.bias[o] = static_cast<float>(conv.bias[o] + extra);
  }
  check_finite(node, conv);
  // The consumer reads node's input (through the same alias, if any).
  const int src = node.inputs[0];
  for (int& in : conv.inputs) {
    if (in == node.output) in = src;
  }
  for (Value& v : net.values) {
    if (v.alias == node.output) v.alias = src;
  }
  node.dead = true;
}

}  // namespace

void fold_bias(Net& net, Layer& node) {
  const int src = node.inputs[0];
  const Array& c = node.constant;
  const Value& v = net.values[static_cast<std::size_t>(src)];
  const bool shaped = bias_shaped(c, v);
  Layer* conv = shaped ? conv_before(net, node) : nullptr;
  if (!conv) {
    if (Layer* next = shaped ? conv_after(net, node, true) : nullptr) return fold_into_consumer(net, node, *next, true);
    refuse_layer(node, "a constant of shape " + dims_text(c.dims) + " added to a tensor of shape " + dims_text(v.onnx_shape) +
                           "; only a per-channel bias of the Conv, Gemm or MatMul before it is supported");
  }
  for (std::size_t o = 0; o < conv->bias.size(); ++o) {
    conv->bias[o] += static_cast<float>(c.real(c.count() == 1 ? 0 : o));
  }
  check_finite(node, *conv);
  net.values[static_cast<std::size_t>(src)].name = net.values[static_cast<std::size_t>(node.output)].name;
  net.replace_uses(node.output, src);
  node.dead = true;
}

void fold_scale(Net& net, Layer& node) {
  const int src = node.inputs[0];
  const Array& c = node.constant;
  const Value& v = net.values[static_cast<std::size_t>(src)];
  const bool shaped = bias_shaped(c, v);
  Layer* conv = shaped ? conv_before(net, node) : nullptr;
  if (!conv) {
    if (Layer* next = shaped ? conv_after(net, node, false) : nullptr) return fold_into_consumer(net, node, *next, false);
    refuse_layer(node, "a constant of shape " + dims_text(c.dims) + " times a tensor of shape " + dims_text(v.onnx_shape) +
                           "; only a scalar or per-channel factor next to a Conv, Gemm or MatMul is folded");
  }
  const std::size_t per_out = conv->weights.size() / conv->bias.size();
  for (std::size_t o = 0; o < conv->bias.size(); ++o) {
    const double k = c.real(c.count() == 1 ? 0 : o);
    for (std::size_t i = 0; i < per_out; ++i) {
      float& w = conv->weights[o * per_out + i];
      w = static_cast<float>(w * k);
    }
    conv->bias[o] = static_cast<float>(conv->bias[o] * k);
  }
  check_finite(node, *conv);
  net.values[static_cast<std::size_t>(src)].name = net.values[static_cast<std::size_t>(node.output)].name;
  net.replace_uses(node.output, src);
  node.dead = true;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
