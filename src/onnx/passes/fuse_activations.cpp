/*
 * Fuses an activation into the convolution before it where it can, and otherwise turns the node
 * itself into a convolution with identity weights that carries the activation.
 */
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {

void fuse_activations(Net& net, Layer& node) {
  const int src = node.inputs[0];
  Layer* conv = net.producer(src);
  const Value& in = net.values[static_cast<std::size_t>(src)];
  // A second reader or an alias of this value would otherwise receive activated values in place of
  // the plain ones.
  if (conv && conv->kind == LayerKind::Conv && net.uses(src) == 1 && conv->act == Act::None && in.alias < 0) {
    conv->act = node.act;
    conv->negative_slope = node.negative_slope;
    conv->clip_min = node.clip_min;
    conv->clip_max = node.clip_max;
    // The surviving value takes the activation's output name before its readers are moved over.
    net.values[static_cast<std::size_t>(src)].name = net.values[static_cast<std::size_t>(node.output)].name;
    net.replace_uses(node.output, src);
    node.dead = true;
    return;
  }
  // A step of its own: act(identity(src)), as a 1 x 1 convolution.
  check_work(node, std::int64_t{in.channels} * in.channels, in.length);
  const auto c = static_cast<std::size_t>(in.channels);
  node.kind = LayerKind::Conv;
  node.out_channels = in.channels;
  node.in_channels = in.channels;
  node.kernel = 1;
  node.weights.assign(c * c, 0.0f);
  // A step of c + 1 walks the diagonal: for 3 channels, entries 0, 4 and 8 are set.
  for (std::size_t i = 0; i < c; ++i) node.weights[i * (c + 1)] = 1.0f;
  node.bias.assign(c, 0.0f);
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
