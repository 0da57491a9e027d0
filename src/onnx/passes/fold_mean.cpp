#include "graph_edit.h"
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

Layer* layer_after(Net& net, const Layer& node) {
  const Value& in = net.values[static_cast<std::size_t>(node.inputs[0])];
  Layer* next = net.sole_consumer(node.output);
  if (!next || next->kind != LayerKind::Conv || next->kernel != 1 || next->stride != 1 || next->pad_left != 0 ||
      next->pad_right != 0 || next->in_channels != in.channels) {
    return nullptr;
  }
  return next;
}

std::string condition(Net& net, const Layer& node) {
  if (!layer_after(net, node)) return "not followed by a Gemm, MatMul or 1 x 1 Conv that alone reads it; only such a mean is folded";
  return {};
}

// mean_l(x[c][l]) then w[o][c] is sum over c, l of (w[o][c] / L) x[c][l]:
// one convolution whose kernel spans the whole input, as a Gemm over the
// flattened frame is.
void apply(Net& net, Layer& node) {
  Layer& next = *layer_after(net, node);
  const Value& in = net.values[static_cast<std::size_t>(node.inputs[0])];
  const auto length = static_cast<std::size_t>(in.length);
  const auto in_c = static_cast<std::size_t>(in.channels);
  check_work(next, static_cast<std::int64_t>(next.weights.size() * length), 1);
  std::vector<float> weights(next.weights.size() * length);
  for (std::size_t o = 0; o < static_cast<std::size_t>(next.out_channels); ++o) {
    for (std::size_t c = 0; c < in_c; ++c) {
      const double w = next.weights[o * in_c + c] / static_cast<double>(length);
      for (std::size_t l = 0; l < length; ++l) weights[(o * in_c + c) * length + l] = static_cast<float>(w);
    }
  }
  next.weights = std::move(weights);
  next.kernel = in.length;
  absorb_into_consumer(net, node, next);
}

}  // namespace

const Rule kFoldMean = {"fold_mean", 1, kind_bit(LayerKind::Mean), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
