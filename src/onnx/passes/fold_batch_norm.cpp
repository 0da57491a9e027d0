/*
 * Folds a batch normalisation into the weights and bias of the convolution before it. The
 * condition only looks for that convolution; apply finds it again, checks the parameters, rescales
 * each output channel in place and then has the node absorbed into its producer.
 */
#include "graph_edit.h"
#include "passes.h"

#include <cmath>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

std::string condition(Net& net, const Layer& node) {
  if (!bare_conv_producer(net, node.inputs[0])) {
    return "not after a Conv whose output it alone takes; only such a BatchNormalization is folded";
  }
  return {};
}

// y = (w x + b - mean) * scale / sqrt(var + eps) + shift.
void apply(Net& net, Layer& node) {
  Layer& conv = *bare_conv_producer(net, node.inputs[0]);
  const auto channels = static_cast<std::size_t>(conv.out_channels);
  const Norm& n = node.norm;
  // The sizes are checked before the loop below, which indexes all four arrays by output channel.
  for (const std::vector<double>* a : {&n.scale, &n.shift, &n.mean, &n.var}) {
    if (a->size() != channels) {
      refuse_layer(node, "parameters of " + std::to_string(a->size()) + " values for " + std::to_string(channels) + " channels");
    }
  }
  const std::size_t per_channel = conv.weights.size() / channels;
  for (std::size_t o = 0; o < channels; ++o) {
    const double factor = n.scale[o] / std::sqrt(n.var[o] + n.epsilon);
    if (!std::isfinite(factor)) refuse_layer(node, "channel " + std::to_string(o) + " scales by a value that is not finite");
    for (std::size_t i = 0; i < per_channel; ++i) {
      float& w = conv.weights[o * per_channel + i];
      w = static_cast<float>(w * factor);
    }
    // The mean comes off before scaling and the shift is added after. With scale 3, var 4, epsilon
    // 0, mean 1 and shift 0.5 the factor is 1.5, so a weight of 2 becomes 3 and a bias of 2
    // becomes 2.
    conv.bias[o] = static_cast<float>((conv.bias[o] - n.mean[o]) * factor + n.shift[o]);
  }
  // A finite double can still overflow when narrowed to float, so the folded result is checked
  // too.
  check_finite(node, conv);
  absorb_into_producer(net, node);
}

}  // namespace

const Rule kFoldBatchNorm = {"fold_batch_norm", 1, kind_bit(LayerKind::BatchNorm), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
