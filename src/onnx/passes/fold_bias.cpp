/*
 * Adds a constant into the bias of the convolution that computes the tensor, then takes the
 * addition out of the graph. Test and edit happen in one call: a constant or producer that does
 * not fit is refused, otherwise readers of the sum are moved to the convolution's output and the
 * node is marked dead.
 */
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// (C, 1) or (1, C, 1) against (1, C, L); (N,) or (1, N) against a Gemm's (1, N).
bool bias_shaped(const Array& c, const Value& v) {
  if (c.count() == 1) return true;
  if (c.count() != static_cast<std::size_t>(v.channels)) return false;
  // Leading ones do not affect broadcasting, so they are dropped: {1, 8, 1} becomes {8, 1} and
  // fits 8 channels, while {8} is turned down because it would line up with L.
  std::vector<std::int64_t> trimmed = c.dims;
  if (v.flat) {
    while (trimmed.size() > 1 && trimmed.front() == 1) trimmed.erase(trimmed.begin());
    return v.length == 1 && trimmed.size() == 1;
  }
  while (trimmed.size() > 2 && trimmed.front() == 1) trimmed.erase(trimmed.begin());
  return trimmed.size() == 2 && trimmed[1] == 1;
}

}  // namespace

void fold_bias(Net& net, Layer& node) {
  const int src = node.inputs[0];
  const Array& c = node.constant;
  Layer* conv = net.producer(src);
  const Value& v = net.values[static_cast<std::size_t>(src)];
  // Another reader of the output would see the added constant, and an activation would come after
  // the bias instead of before the addition.
  if (!conv || conv->kind != LayerKind::Conv || net.uses(src) != 1 || conv->act != Act::None || v.alias >= 0 ||
      !bias_shaped(c, v)) {
    refuse_layer(node, "a constant of shape " + dims_text(c.dims) + " added to a tensor of shape " + dims_text(v.onnx_shape) +
                           "; only a per-channel bias of the Conv, Gemm or MatMul before it is supported");
  }
  for (std::size_t o = 0; o < conv->bias.size(); ++o) {
    conv->bias[o] += static_cast<float>(c.real(c.count() == 1 ? 0 : o));
  }
  check_finite(node, *conv);
  // The surviving value takes over the name of the sum, since the node's own output loses its
  // readers.
  net.values[static_cast<std::size_t>(src)].name = net.values[static_cast<std::size_t>(node.output)].name;
  net.replace_uses(node.output, src);
  node.dead = true;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
