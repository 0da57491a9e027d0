#include "passes.h"
#include "scalars.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// The last rule of constants: one no fold takes, when it is a scalar or one
// per channel, is a step of its own; otherwise this is the refusal.
std::string condition(Net& net, const Layer& node) {
  if (per_channel_node(net, node)) return {};
  const Value& v = net.values[static_cast<std::size_t>(node.inputs[0])];
  if (node.kind == LayerKind::Bias) {
    return "a constant of shape " + dims_text(node.constant.dims) + " added to a tensor of shape " + dims_text(v.onnx_shape) +
           "; only a scalar or per-channel constant is supported";
  }
  return "a constant of shape " + dims_text(node.constant.dims) + " times a tensor of shape " + dims_text(v.onnx_shape) +
         "; only a scalar or per-channel factor is supported";
}

// x * a + b per channel, as a 1 x 1 convolution with diagonal weights a and
// bias b (input normalisation before a zero Pad, a BatchNormalization after
// a Relu).
void apply(Net& net, Layer& node) {
  const Value& in = net.values[static_cast<std::size_t>(node.inputs[0])];
  check_work(node, std::int64_t{in.channels} * in.channels, in.length);
  const auto c = static_cast<std::size_t>(in.channels);
  std::vector<float> weights(c * c, 0.0f), bias(c, 0.0f);
  for (std::size_t i = 0; i < c; ++i) {
    weights[i * (c + 1)] = static_cast<float>(at(node.factor, i));
    bias[i] = static_cast<float>(at(node.term, i));
  }
  node.kind = LayerKind::Conv;
  node.out_channels = in.channels;
  node.in_channels = in.channels;
  node.kernel = 1;
  node.act = Act::None;
  node.weights = std::move(weights);
  node.bias = std::move(bias);
  check_finite(node, node);
}

}  // namespace

const Rule kAffineStep = {"affine_step", 1, kind_bit(LayerKind::Bias) | kind_bit(LayerKind::Scale), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
