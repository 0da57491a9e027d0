// The plan of a build for the CPU ware. The builder pads channels when a
// declaration is made, for the accelerator, which takes input channels in
// multiples of 32 and output channels in multiples of 4; the CPU takes any,
// and every padded channel costs it multiply-adds, and every widening copy or
// identity convolution a step. So a build for "DNNL" declares the plan with
// the padding undone: the widening steps dropped (their readers read the
// source itself), padded tensors at the model's channel counts, and the
// constants of every convolution or sum that touched a padded tensor made
// anew for its logical channels (the same weight scales and tables, since
// they depend on the logical weights and scales alone).
#include "builder/builder_state.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvex {
namespace builder {
namespace {

// Names of the constants made while remaking a convolution; no tensor of a
// plan can carry them, as they start with a control character.
const std::string kScratchBase = "\x01" "cpu";

bool padded(const PlannedTensor& t) { return t.physical != t.dims; }

// The convolution's weights, bias and table made anew from its own settings
// for its (now logical) source and its logical filter count, under the names
// the operator reads. False when the plan does not hold them as expected.
bool remake_convolution(BuilderState& plan, PlannedOp& op) {
  const auto src = plan.index.find(op.src);
  if (!op.conv || src == plan.index.end()) return false;
  // A convolution whose weights span more channels than its source now has
  // (one that reads gathered windows or a frame of a map) is not one the
  // padding made: its plan stays as declared.
  if (op.in_logical > plan.tensors[src->second].physical.channels) return false;
  Declaration d;
  PlannedOp fresh = op;
  plan_constants(plan, kScratchBase, plan.tensors[src->second], op.in_logical, op.conv->out_channels, *op.conv,
                 op.kind == OpKind::BatchedConv1D, d, fresh, op.pwl.empty());
  const std::pair<std::string, const std::string*> names[] = {{kScratchBase + ".w", &op.weights},
                                                              {kScratchBase + ".wt", &op.weights_transposed},
                                                              {kScratchBase + ".xt", &op.src_transposed},
                                                              {kScratchBase + ".b", &op.bias},
                                                              {kScratchBase + ".pwl", &op.pwl}};
  for (PlannedTensor& made : d.tensors) {
    const std::string* target = nullptr;
    for (const auto& entry : names)
      if (entry.first == made.name) target = entry.second;
    if (target == nullptr) return false;
    const auto found = plan.index.find(*target);
    if (found == plan.index.end()) return false;
    made.name = *target;
    plan.tensors[found->second] = std::move(made);
  }
  return true;
}

// The sum's per-element constants for the logical element count.
bool resize_sum_constants(BuilderState& plan, const PlannedOp& op) {
  const auto src = plan.index.find(op.src);
  if (src == plan.index.end()) return false;
  const Dims& dims = plan.tensors[src->second].physical;
  const std::int32_t n = dims.frames * dims.positions * dims.channels;
  for (const std::string* name : {&op.w0, &op.b0, &op.w1, &op.b1}) {
    const auto found = plan.index.find(*name);
    if (found == plan.index.end()) return false;
    PlannedTensor& t = plan.tensors[found->second];
    if (t.gna2_values.empty()) return false;
    const std::int32_t value = t.gna2_values.front();
    t.gna2 = make_descriptor(DeviceType::GNA2, {n}, "c", t.gna2.data_type, t.gna2.scale_factor);
    t.gna2_values.assign(static_cast<std::size_t>(n), value);
  }
  return true;
}

}  // namespace

BuilderState cpu_plan(const BuilderState& state) {
  // A selection or gathering where a map's input arrives (a convolution with
  // CPU weights alone, spanning the input's frames) is declared for the
  // channels it writes: such a plan is kept as declared.
  for (const PlannedOp& op : state.ops)
    if (op.kind == OpKind::Conv1D && !op.weights.empty() && !state.tensors[state.index.at(op.weights)].on_gna2())
      return state;
  bool any_padding = false;
  for (const PlannedTensor& t : state.tensors) any_padding = any_padding || padded(t) || t.internal;
  if (!any_padding) return state;

  // The widening steps (the plan's record of them, source -> widened
  // tensor): each widened tensor stands for its source.
  std::unordered_set<std::string> widened;
  for (const auto& pair : state.widened) widened.insert(pair.second);
  std::unordered_map<std::string, std::string> stands_for;
  std::unordered_set<std::string> dropped;
  for (const PlannedOp& op : state.ops) {
    if (state.index.count(op.dst) == 0) return state;
    if (widened.count(op.dst) == 0) continue;
    stands_for[op.dst] = op.src;
    for (const std::string* name : {&op.dst, &op.weights, &op.bias, &op.pwl, &op.weights_transposed, &op.src_transposed})
      if (!name->empty()) dropped.insert(*name);
  }
  auto resolve = [&stands_for](std::string name) {
    for (auto found = stands_for.find(name); found != stands_for.end(); found = stands_for.find(name))
      name = found->second;
    return name;
  };

  BuilderState plan;
  plan.name = state.name;
  plan.cpu_layout = state.cpu_layout;
  plan.outputs = state.outputs;
  plan.outputs_set = state.outputs_set;
  for (const PlannedTensor& t : state.tensors) {
    if (dropped.count(t.name) != 0) continue;
    // Another tensor of the builder's own (a gathered input, a copy) or a
    // view: nothing this knows how to undo.
    if (t.internal || !t.alias_of.empty()) return state;
    PlannedTensor copy = t;
    if ((t.role == Role::Input || t.role == Role::Activation) && padded(t)) {
      copy.physical = t.dims;
      copy.gna2 = activation_gna2(t.dims, t.gna2.scale_factor);
      copy.dnnl = activation_dnnl(t.dims, t.dnnl.scale_factor, state.cpu_layout);
    }
    plan.index.emplace(copy.name, plan.tensors.size());
    plan.tensors.push_back(std::move(copy));
  }
  for (const std::string& name : plan.outputs)
    if (plan.index.count(name) == 0) return state;

  for (const PlannedOp& original : state.ops) {
    if (stands_for.count(original.dst) != 0) continue;
    PlannedOp op = original;
    op.src = resolve(op.src);
    if (!op.src1.empty()) op.src1 = resolve(op.src1);
    const PlannedTensor& src_before = state.tensors[state.index.at(original.src)];
    const PlannedTensor& dst_before = state.tensors[state.index.at(original.dst)];
    const bool touched = padded(src_before) || src_before.internal || padded(dst_before);
    switch (op.kind) {
      case OpKind::Conv1D:
      case OpKind::BatchedConv1D:
        if (touched && !remake_convolution(plan, op)) return state;
        break;
      case OpKind::Add:
        if (touched && !resize_sum_constants(plan, op)) return state;
        break;
      case OpKind::Pad1D:
        // Copies along c are the builder's widenings and crops only.
        if (op.axis == 'c') return state;
        break;
      default: return state;
    }
    plan.ops.push_back(std::move(op));
  }

  std::uint64_t gna2_next = 0, dnnl_next = 0;
  for (PlannedTensor& t : plan.tensors) place_tensor(t, gna2_next, dnnl_next);
  plan.gna2_bytes = static_cast<std::uint32_t>(gna2_next);
  plan.dnnl_bytes = static_cast<std::uint32_t>(dnnl_next);
  return plan;
}

}  // namespace builder
}  // namespace quorvex
