/*
 * Makes an activation node a convolution of its own, with identity weights and zero bias. The
 * condition accepts every Act node, and apply leaves the node's activation fields alone, so the
 * function acts on the unchanged input.
 */
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

std::string condition(Net&, const Layer&) { return {}; }

// act(identity(src)), as a 1 x 1 convolution.
void apply(Net& net, Layer& node) {
  const Value& in = net.values[static_cast<std::size_t>(node.inputs[0])];
  check_work(node, std::int64_t{in.channels} * in.channels, in.length);
  const auto c = static_cast<std::size_t>(in.channels);
  node.kind = LayerKind::Conv;
  node.out_channels = in.channels;
  node.in_channels = in.channels;
  node.kernel = 1;
  node.weights.assign(c * c, 0.0f);
  // A step of c + 1 walks the diagonal of the c x c matrix: for c = 3 it sets entries 0, 4 and 8.
  for (std::size_t i = 0; i < c; ++i) node.weights[i * (c + 1)] = 1.0f;
  node.bias.assign(c, 0.0f);
}

}  // namespace

const Rule kActivationStep = {"activation_step", 1, kind_bit(LayerKind::Act), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
