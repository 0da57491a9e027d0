#include "graph_edit.h"
#include "passes.h"

#include <cmath>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

std::string condition(Net& net, const Layer& node) {
  const Value& in = net.values[static_cast<std::size_t>(node.inputs[0])];
  const auto channels = static_cast<std::size_t>(in.channels);
  const Norm& n = node.norm;
  for (const std::vector<double>* a : {&n.scale, &n.shift, &n.mean, &n.var}) {
    if (a->size() != channels) {
      return "parameters of " + std::to_string(a->size()) + " values for " + std::to_string(channels) + " channels";
    }
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const double factor = n.scale[c] / std::sqrt(n.var[c] + n.epsilon);
    if (!std::isfinite(factor) || !std::isfinite(n.shift[c] - n.mean[c] * factor)) {
      return "channel " + std::to_string(c) + " scales by a value that is not finite";
    }
  }
  return {};
}

// (x - mean) * scale / sqrt(var + eps) + shift = x * a + b per channel: a
// Scale node, which the rules after this one fold into a convolution next
// to it or make a step of its own.
void apply(Net& net, Layer& node) {
  const Value& in = net.values[static_cast<std::size_t>(node.inputs[0])];
  const auto channels = static_cast<std::size_t>(in.channels);
  const Norm& n = node.norm;
  node.factor.assign(channels, 0.0);
  node.term.assign(channels, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    node.factor[c] = n.scale[c] / std::sqrt(n.var[c] + n.epsilon);
    node.term[c] = n.shift[c] - n.mean[c] * node.factor[c];
  }
  node.constant = Array{};
  node.constant.dims = in.flat || in.transposed ? std::vector<std::int64_t>{in.channels} : std::vector<std::int64_t>{in.channels, 1};
  node.constant.reals = node.factor;
  node.kind = LayerKind::Scale;
}

}  // namespace

const Rule kBatchNormAsConstants = {"batch_norm_as_constants", 1, kind_bit(LayerKind::BatchNorm), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
