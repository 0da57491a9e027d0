#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// A rewrite of the layers of one kind.
struct Rule {
  LayerKind kind;
  void (*apply)(Net&, Layer&);
};

// Rewrites into a Conv run in one walk in graph order, as each node's
// condition (a Conv with no activation yet, whose output it alone takes)
// depends on the rewrites of the nodes before it: Conv, Add of a bias,
// BatchNormalization, Relu folds whole in any order the exporter wrote.
constexpr Rule kConvFolds[] = {
    {LayerKind::BatchNorm, fold_batch_norm},
    {LayerKind::Bias, fold_bias},
    {LayerKind::Act, fuse_activations},
};

template <std::size_t N>
void walk(Net& net, const Rule (&rules)[N]) {
  for (std::size_t l = 0; l < net.layers.size(); ++l) {
    for (const Rule& rule : rules) {
      Layer& layer = net.layers[l];
      if (!layer.dead && layer.kind == rule.kind) rule.apply(net, layer);
    }
  }
}

}  // namespace

void fold_batch_norm(Net& net) { walk(net, {{LayerKind::BatchNorm, fold_batch_norm}}); }
void fold_bias(Net& net) { walk(net, {{LayerKind::Bias, fold_bias}}); }
void fuse_activations(Net& net) { walk(net, {{LayerKind::Act, fuse_activations}}); }

void run_passes(Net& net) {
  merge_pads(net);
  walk(net, kConvFolds);
  pad_channels(net);
  net.compact();
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
