#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// (C, 1) or (1, C, 1) against (1, C, L); (N,) or (1, N) against a Gemm's (1, N).
bool per_channel(const Array& c, const Value& v) {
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

double at(const std::vector<double>& v, std::size_t i) { return v[v.size() == 1 ? 0 : i]; }

bool shifts(const Layer& node) {
  for (double t : node.term) {
    if (t != 0.0) return true;
  }
  return false;
}

bool unit_factor(const Layer& node) {
  for (double f : node.factor) {
    if (f != 1.0) return false;
  }
  return true;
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

// The layer that alone reads `node`'s output (directly: a chain of
// constants stays on one shape).
Layer* next_layer(Net& net, const Layer& node) {
  Layer* next = net.sole_consumer(node.output);
  return next && next->inputs[0] == node.output ? next : nullptr;
}

// x * a + b, then (.) * a' + b': x * (a a') + (b a' + b').
void compose_into(Layer& node, Layer& next, int channels) {
  const std::size_t n = node.factor.size() > 1 || node.term.size() > 1 || next.factor.size() > 1 || next.term.size() > 1
                            ? static_cast<std::size_t>(channels)
                            : 1;
  std::vector<double> factor(n), term(n);
  for (std::size_t i = 0; i < n; ++i) {
    factor[i] = at(node.factor, i) * at(next.factor, i);
    term[i] = at(node.term, i) * at(next.factor, i) + at(next.term, i);
  }
  next.factor = std::move(factor);
  next.term = std::move(term);
  next.inputs[0] = node.inputs[0];
  node.dead = true;
}

// conv(x * a + b) = conv'(x): weights times a per input channel; the bias
// gains sum over c, k of w[o][c][k] b[c], exact where no zero padding is
// convolved (a padding zero would otherwise become b).
void fold_into_consumer(Net& net, Layer& node, Layer& conv) {
  const auto in_c = static_cast<std::size_t>(conv.in_channels);
  const std::size_t taps = conv.weights.size() / (static_cast<std::size_t>(conv.out_channels) * in_c);
  for (std::size_t o = 0; o < static_cast<std::size_t>(conv.out_channels); ++o) {
    double extra = 0.0;
    for (std::size_t i = 0; i < in_c; ++i) {
      for (std::size_t t = 0; t < taps; ++t) {
        float& w = conv.weights[(o * in_c + i) * taps + t];
        extra += static_cast<double>(w) * at(node.term, i);
        w = static_cast<float>(w * at(node.factor, i));
      }
    }
    conv.bias[o] = static_cast<float>(conv.bias[o] + extra);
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

void fold_scalars(Net& net, Layer& node) {
  const int src = node.inputs[0];
  const Array& c = node.constant;
  const Value& v = net.values[static_cast<std::size_t>(src)];
  const bool shaped = per_channel(c, v);
  Layer* conv = shaped ? conv_before(net, node) : nullptr;
  if (!conv) {
    Layer* next = shaped ? next_layer(net, node) : nullptr;
    if (next && (next->kind == LayerKind::Bias || next->kind == LayerKind::Scale) &&
        per_channel(next->constant, net.values[static_cast<std::size_t>(node.output)])) {
      return compose_into(node, *next, v.channels);
    }
    Layer* reader = shaped ? net.sole_consumer(node.output) : nullptr;
    if (reader && reader->kind == LayerKind::Conv && (!shifts(node) || (reader->pad_left == 0 && reader->pad_right == 0))) {
      return fold_into_consumer(net, node, *reader);
    }
    if (node.kind == LayerKind::Bias) {
      refuse_layer(node, "a constant of shape " + dims_text(c.dims) + " added to a tensor of shape " + dims_text(v.onnx_shape) +
                             "; only a per-channel bias of the Conv, Gemm or MatMul before it is supported");
    }
    refuse_layer(node, "a constant of shape " + dims_text(c.dims) + " times a tensor of shape " + dims_text(v.onnx_shape) +
                           "; only a scalar or per-channel factor next to a Conv, Gemm or MatMul is folded");
  }
  const std::size_t per_out = conv->weights.size() / conv->bias.size();
  const bool unit = unit_factor(node);
  for (std::size_t o = 0; o < conv->bias.size(); ++o) {
    if (unit) {
      conv->bias[o] += static_cast<float>(at(node.term, o));
      continue;
    }
    const double k = at(node.factor, o);
    for (std::size_t i = 0; i < per_out; ++i) {
      float& w = conv->weights[o * per_out + i];
      w = static_cast<float>(w * k);
    }
    conv->bias[o] = static_cast<float>(conv->bias[o] * k + at(node.term, o));
  }
  check_finite(node, *conv);
  net.values[static_cast<std::size_t>(src)].name = net.values[static_cast<std::size_t>(node.output)].name;
  net.replace_uses(node.output, src);
  node.dead = true;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
