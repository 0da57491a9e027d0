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
    {LayerKind::Bias, fold_scalars},
    {LayerKind::Scale, fold_scalars},
    {LayerKind::Mean, fold_means},
    {LayerKind::Act, fuse_activations},
};

// Applies the rules in graph order. A refusal throws, or with `collect` is
// added to the net's faults; the layers after a refused one are skipped then
// (what they would get is unknown).
template <std::size_t N>
void walk(Net& net, const Rule (&rules)[N], bool collect = false) {
  std::vector<bool> refused(net.values.size(), false);
  for (std::size_t l = 0; l < net.layers.size(); ++l) {
    bool after_fault = false;
    for (int in : net.layers[l].inputs) after_fault = after_fault || refused[static_cast<std::size_t>(in)];
    for (const Rule& rule : rules) {
      Layer& layer = net.layers[l];
      if (after_fault || layer.dead || layer.kind != rule.kind) continue;
      try {
        rule.apply(net, layer);
      } catch (const ImportError& e) {
        if (!collect) throw;
        net.faults.push_back(e.what());
        after_fault = true;
      }
    }
    if (after_fault && net.layers[l].output >= 0) refused[static_cast<std::size_t>(net.layers[l].output)] = true;
  }
}

}  // namespace

void fold_batch_norm(Net& net) { walk(net, {{LayerKind::BatchNorm, fold_batch_norm}}); }
void fold_scalars(Net& net) { walk(net, {{LayerKind::Bias, fold_scalars}, {LayerKind::Scale, fold_scalars}}); }
void fold_means(Net& net) { walk(net, {{LayerKind::Mean, fold_means}}); }
void fuse_activations(Net& net) { walk(net, {{LayerKind::Act, fuse_activations}}); }

void run_passes(Net& net) {
  merge_pads(net);
  walk(net, kConvFolds, true);
  pad_channels(net);
  net.compact();
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
