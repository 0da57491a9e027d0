// An Add of two convolutions that read one input (the branches of a Concat
// after their placements folded into them, or two kernels of one source
// summed) becomes one convolution: (A x + a) + (B x + b) = (A + B) x + a + b,
// their taps aligned on the union of their windows. The sum's channels are
// computed once, with no Add step and no placement's zero rows.
#include "graph_edit.h"
#include "passes.h"

#include <algorithm>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

struct Pair {
  Layer* a = nullptr;
  Layer* b = nullptr;
};

// Taps of the merged window: the first reads input position p * stride - pad_left.
struct Window {
  int pad_left = 0;
  int kernel = 0;
  int pad_right = 0;
};

Pair summed_convs(Net& net, const Layer& node) {
  if (node.act != Act::None || node.inputs.size() != 2 || node.inputs[0] == node.inputs[1]) return {};
  Layer* a = bare_conv_producer(net, node.inputs[0]);
  Layer* b = bare_conv_producer(net, node.inputs[1]);
  if (!a || !b || a == b) return {};
  return {a, b};
}

Window merged_window(const Net& net, const Layer& a, const Layer& b) {
  Window w;
  w.pad_left = std::max(a.pad_left, b.pad_left);
  const int reach = std::max(a.kernel - 1 - a.pad_left, b.kernel - 1 - b.pad_left);
  w.kernel = reach + w.pad_left + 1;
  const int length = net.values[static_cast<std::size_t>(a.inputs[0])].length;
  const int out_length = net.values[static_cast<std::size_t>(a.output)].length;
  // The fewest zeros after the input that the last output position reads.
  w.pad_right = std::max(0, (out_length - 1) * a.stride - w.pad_left + w.kernel - length);
  return w;
}

std::string condition(Net& net, const Layer& node) {
  const Pair p = summed_convs(net, node);
  if (!p.a) return "not an Add of two convolutions with no activation, each read by it alone";
  const Layer& a = *p.a;
  const Layer& b = *p.b;
  if (a.inputs[0] != b.inputs[0]) return "convolutions of different inputs";
  if (a.stride != b.stride || a.in_channels != b.in_channels || a.out_channels != b.out_channels) {
    return "convolutions of other strides or channel counts";
  }
  const Window w = merged_window(net, a, b);
  const int length = net.values[static_cast<std::size_t>(a.inputs[0])].length;
  if (conv_output_length(length, w.kernel, a.stride, w.pad_left, w.pad_right) !=
      net.values[static_cast<std::size_t>(a.output)].length) {
    return "windows that do not align on one output length";
  }
  // The merged kernel must cost no more than the two and the sum.
  if (w.kernel > a.kernel + b.kernel) return "windows too far apart (one kernel would span the gap)";
  // A dilated kernel longer than the accelerator's window is summed from its
  // taps alone; a merged dense one would carry the zeros between.
  if (w.kernel > kWindowTaps && (a.dilation > 1 || b.dilation > 1)) return "a dilated kernel past the window";
  return {};
}

void apply(Net& net, Layer& node) {
  const Pair p = summed_convs(net, node);
  Layer& a = *p.a;
  Layer& b = *p.b;
  const Window w = merged_window(net, a, b);
  const auto taps = static_cast<std::size_t>(w.kernel);
  const auto in_c = static_cast<std::size_t>(a.in_channels);
  std::vector<float> weights(static_cast<std::size_t>(a.out_channels) * in_c * taps, 0.0f);
  for (const Layer* conv : {&a, &b}) {
    const auto k = static_cast<std::size_t>(conv->kernel);
    const auto shift = static_cast<std::size_t>(w.pad_left - conv->pad_left);
    for (std::size_t row = 0; row < static_cast<std::size_t>(a.out_channels) * in_c; ++row) {
      for (std::size_t t = 0; t < k; ++t) weights[row * taps + shift + t] += conv->weights[row * k + t];
    }
  }
  std::vector<float> bias(a.bias.size());
  for (std::size_t o = 0; o < bias.size(); ++o) bias[o] = a.bias[o] + b.bias[o];
  check_work(node, static_cast<std::int64_t>(weights.size()), 1);
  // The dilation a stream lowering skips the zero taps of; a dense kernel otherwise.
  const bool same_grid = a.dilation == b.dilation && (a.pad_left - b.pad_left) % a.dilation == 0;
  a.dilation = same_grid ? a.dilation : 1;
  a.group = 1;
  a.weights = std::move(weights);
  a.bias = std::move(bias);
  a.kernel = w.kernel;
  a.pad_left = w.pad_left;
  a.pad_right = w.pad_right;
  a.layout = false;
  check_finite(node, a);
  b.dead = true;
  node.inputs = {a.output};
  absorb_into_producer(net, node);
}

}  // namespace

const Rule kMergeSummedConvs = {"merge_summed_convs", 1, kind_bit(LayerKind::Add), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
