#include "graph_edit.h"
#include "passes.h"
#include "scalars.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// The Conv (or Gemm) that alone reads node's output (through an alias, if
// any), when the constant folds into it exactly.
Layer* reader(Net& net, const Layer& node) {
  if (!per_channel_node(net, node)) return nullptr;
  Layer* conv = net.sole_consumer(node.output);
  if (!conv || conv->kind != LayerKind::Conv) return nullptr;
  if (shifts(node) && (conv->pad_left != 0 || conv->pad_right != 0)) return nullptr;
  return conv;
}

std::string condition(Net& net, const Layer& node) {
  if (reader(net, node)) return {};
  return "not before a Conv, Gemm or MatMul that alone reads it and takes it exactly (a term before zero padding does not)";
}

// conv(x * a + b) = conv'(x): weights times a per input channel; the bias
// gains sum over c, k of w[o][c][k] b[c], exact where no zero padding is
// convolved (a padding zero would otherwise become b).
void apply(Net& net, Layer& node) {
  Layer& conv = *reader(net, node);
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
  absorb_into_consumer(net, node, conv);
}

}  // namespace

const Rule kFoldScalarIntoConsumer = {"fold_scalar_into_consumer", 1,
                                      kind_bit(LayerKind::Bias) | kind_bit(LayerKind::Scale), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
