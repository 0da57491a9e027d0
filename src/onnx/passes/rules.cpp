#include "passes.h"

#include <algorithm>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// The one ordered list. Level 0 rewrites what a Conv reads before anything
// folds into it; level 1 runs in one walk in graph order, as each node's
// condition (a Conv with no activation yet, whose output it alone takes)
// depends on the rewrites of the nodes before it: Conv, Add of a bias,
// BatchNormalization, Relu fold whole in any order the exporter wrote.
// Within a kind, the first rule whose condition holds applies; the last
// one's reason is the refusal of a node none takes.
const Rule* const kRules[] = {
    &kMergePads,
    &kFoldBatchNorm,
    &kBatchNormAsConstants,
    &kFoldScalarIntoProducer,
    &kComposeScalars,
    &kFoldScalarIntoConsumer,
    &kAffineStep,
    &kFoldMean,
    &kFoldLayoutIntoProducer,
    &kFoldLayoutIntoConsumer,
    &kMergeSummedConvs,
    &kFuseActivation,
    &kDistributeActivation,
    &kActivationStep,
    &kMergeMapPads,
    &kFoldMapBatchNorm,
    &kFuseMapActivation,
};

// One walk of `level` over the graph with the rules of `active`. A refusal
// throws, or with `collect` is added to the net's faults; the layers after
// a refused one are skipped then (what they would get is unknown).
void walk(Net& net, const std::vector<const Rule*>& all, int level, bool collect) {
  const NetForm form = net.maps ? NetForm::Maps : NetForm::Lines;
  std::vector<const Rule*> active;
  for (const Rule* rule : all) {
    if (rule->form == form) active.push_back(rule);
  }
  unsigned covered = 0;
  for (const Rule* rule : active) covered |= rule->level == level ? rule->kinds : 0u;
  if (covered == 0) return;
  std::vector<bool> refused(net.values.size(), false);
  for (std::size_t l = 0; l < net.layers.size(); ++l) {
    bool after_fault = false;
    for (int in : net.layers[l].inputs) after_fault = after_fault || refused[static_cast<std::size_t>(in)];
    Layer& layer = net.layers[l];
    if (!after_fault && !layer.dead && (covered & kind_bit(layer.kind)) != 0) {
      try {
        // A rule may turn the node into another kind (a BatchNormalization
        // into constants, constants into a step): the rules of the new kind
        // are tried next, each rule at most once.
        bool taken = false;
        std::string reason;
        std::vector<bool> tried(active.size(), false);
        for (bool again = true; again;) {
          again = false;
          taken = false;
          for (std::size_t r = 0; r < active.size(); ++r) {
            const Rule* rule = active[r];
            if (tried[r] || rule->level != level || (rule->kinds & kind_bit(layer.kind)) == 0) continue;
            tried[r] = true;
            reason = rule->condition(net, layer);
            if (!reason.empty()) continue;
            const LayerKind before = layer.kind;
            rule->apply(net, layer);
            taken = true;
            again = !layer.dead && layer.kind != before && must_rewrite(net, layer.kind);
            break;
          }
        }
        if (!taken && must_rewrite(net, layer.kind)) refuse_layer(layer, reason);
      } catch (const ImportError& e) {
        if (!collect) throw;
        net.faults.push_back(e.what());
        after_fault = true;
      }
    }
    if (after_fault && net.layers[l].output >= 0) refused[static_cast<std::size_t>(net.layers[l].output)] = true;
  }
}

int max_level(const std::vector<const Rule*>& active) {
  int top = 0;
  for (const Rule* rule : active) top = std::max(top, rule->level);
  return top;
}

}  // namespace

const std::vector<const Rule*>& rules() {
  static const std::vector<const Rule*> list(std::begin(kRules), std::end(kRules));
  return list;
}

const Rule* find_rule(const std::string& name) {
  for (const Rule* rule : rules()) {
    if (name == rule->name) return rule;
  }
  return nullptr;
}

bool must_rewrite(const Net& net, LayerKind kind) {
  if (net.maps) return kind == LayerKind::BatchNorm || kind == LayerKind::Pad;
  return kind != LayerKind::Conv && kind != LayerKind::Add && kind != LayerKind::Pad && kind != LayerKind::PRelu;
}

void run_rules(Net& net, std::initializer_list<const char*> names) {
  std::vector<const Rule*> active;
  for (const Rule* rule : rules()) {
    for (const char* name : names) {
      if (name == std::string(rule->name)) active.push_back(rule);
    }
  }
  for (int level = 0; level <= max_level(active); ++level) walk(net, active, level, false);
}

void run_passes(Net& net) {
  for (int level = 0; level <= max_level(rules()); ++level) walk(net, rules(), level, true);
  net.compact();
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
