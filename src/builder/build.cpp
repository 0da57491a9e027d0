// build(): the plan declared on a new runner. Pools first, then every tensor
// (its regions zeroed and its constants written on both devices, so that a
// pool taken from the heap holds no stale bytes and a saved model file is
// reproducible), then the operators in the order of the builder's calls.
#include "builder/builder_state.h"

#include <algorithm>
#include <unordered_set>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

constexpr const char* kNeedsAccelerator = " runs on the accelerator only, and the DNNL ware has none";
constexpr const char* kCpuWare = "DNNL";
// The operators finalised() adds to crop an output `name`: name + kCropSuffix,
// and for one position the copy it reads, name + kCopySuffix.
constexpr const char* kCropSuffix = ".crop";
constexpr const char* kCopySuffix = ".copy";
constexpr const char* kCropNameTaken = "already declared; build() names the padded form of an output so";
constexpr const char* kNoWriter = "no operator writes it";
constexpr const char* kBuilderKind = "Widen and Crop are the builder's own steps; a host names Unit, Delay or Copy";
constexpr const char* kNoReason = "a step's reason must not be empty";

// Whether `name` is link ".d<k>" of the delay chain that makes `result`.
bool delay_link_of(const std::string& name, const std::string& result) {
  const std::string prefix = result + ".d";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

void fill_gna2(Runner& runner, const PlannedTensor& t) {
  std::uint8_t* data = runner.get_tensor_data_ptr(t.name, DeviceType::GNA2);
  std::memset(data, 0, static_cast<std::size_t>(t.gna2.tensor_bytes));
  if (t.role == Role::Pwl) {
    std::memcpy(data, t.segments.data(), t.segments.size() * sizeof t.segments[0]);
    return;
  }
  if (t.gna2.data_type == DataType::Int16) {
    auto* out = reinterpret_cast<std::int16_t*>(data);
    for (std::size_t i = 0; i < t.gna2_values.size(); ++i) out[i] = static_cast<std::int16_t>(t.gna2_values[i]);
  } else if (!t.gna2_values.empty()) {
    std::memcpy(data, t.gna2_values.data(), t.gna2_values.size() * sizeof(std::int32_t));
  }
}

void fill_dnnl(Runner& runner, const PlannedTensor& t) {
  std::uint8_t* data = runner.get_tensor_data_ptr(t.name, DeviceType::DNNL);
  std::memset(data, 0, static_cast<std::size_t>(t.dnnl.tensor_bytes));
  if (!t.dnnl_values.empty()) std::memcpy(data, t.dnnl_values.data(), t.dnnl_values.size() * sizeof(float));
}

void declare_operator(Runner& runner, const PlannedOp& op) {
  switch (op.kind) {
    case OpKind::Conv1D:
      runner.add_operator_Conv1D(op.name, 0, op.src, op.dst, op.weights, op.bias, op.pwl, op.stride,
                                 op.paddings, op.activation);
      break;
    case OpKind::BatchedConv1D:
      runner.add_operator_BatchedConv1D(op.name, 0, op.src, op.dst, op.weights, op.bias, op.pwl,
                                        op.src_transposed, op.weights_transposed, op.stride, op.paddings,
                                        op.activation);
      break;
    case OpKind::Pad1D: runner.add_operator_Pad1D(op.name, 0, op.src, op.dst, op.axis, op.paddings); break;
    case OpKind::Add:
      runner.add_operator_Add(op.name, 0, op.src, op.src1, op.dst, op.w0, op.b0, op.w1, op.b1, op.pwl);
      break;
  }
}

}  // namespace

bool croppable_output(const BuilderState& state, const PlannedTensor& t) {
  if (t.role != Role::Activation || t.internal || !t.alias_of.empty() || t.physical.channels == t.dims.channels ||
      t.dims.frames != 1)
    return false;
  return !state.outputs_set || std::find(state.outputs.begin(), state.outputs.end(), t.name) != state.outputs.end();
}

BuilderState finalised(const BuilderState& state) {
  std::vector<std::string> outputs;
  for (const PlannedTensor& t : state.tensors)
    if (croppable_output(state, t)) outputs.push_back(t.name);
  if (outputs.empty()) return state;

  // The output's producer writes name + ".wide" on whichever device it runs.
  // With one position, a whole copy of it (reading it through its own
  // current device) lands in name + ".copy", and the crop reads that copy's
  // logical channels through a view on the same device as the copy ran, both
  // being copies that every device lowers. The view itself is never written
  // by an operator, so its current devices say nothing: it is read by the
  // crop alone. With several positions, whose channels interleave, a 1 x 1
  // identity convolution named `name` takes the logical channels, exactly;
  // the accelerator runs it when they are a multiple of 4, the CPU otherwise.
  BuilderState out = state;
  Declaration d;
  for (const std::string& name : outputs) {
    const std::string wide = name + ".wide", copy = name + kCopySuffix, view = name + ".view";
    if (out.index.count(wide) != 0) refuse(tensor_prefix(wide), kCropNameTaken);
    rename_planned_tensor(out, name, wide);
    const PlannedTensor& t = out.tensors[out.index.at(wide)];
    const float scale = t.gna2.scale_factor;
    if (t.dims.positions > 1) {
      plan_identity_conv(out, t, name + kCropSuffix, name, t.dims.channels, d);
      continue;
    }
    d.tensors.push_back(activation_tensor(out, copy, Role::Activation, t.dims, scale, t.physical.channels));
    PlannedTensor v = activation_tensor(out, view, Role::Activation, t.dims, scale);
    v.alias_of = copy;
    d.tensors.push_back(std::move(v));
    d.tensors.push_back(activation_tensor(out, name, Role::Activation, t.dims, scale));
    d.ops.push_back(pad1d_op(copy, wide, copy, 'c', {0, 0}));
    d.ops.push_back(pad1d_op(name + kCropSuffix, view, name, 'c', {0, 0}));
  }
  commit(out, std::move(d));
  return out;
}

std::vector<AddedStep> GraphBuilder::added_steps() const {
  const BuilderState& state = checked(m_state);
  // The names finalised() gives a crop and the copy it reads.
  std::unordered_set<std::string> widened, cropped, copies;
  for (const auto& pair : state.widened) widened.insert(pair.second);
  for (const PlannedTensor& t : state.tensors) {
    if (!croppable_output(state, t)) continue;
    cropped.insert(t.name);
    copies.insert(t.name + kCopySuffix);
  }
  const BuilderState plan = finalised(state);
  const auto channels = [&plan](const std::string& name) {
    const auto found = plan.index.find(name);
    return found == plan.index.end() ? 0 : plan.tensors[found->second].physical.channels;
  };
  std::vector<AddedStep> steps;
  for (const PlannedOp& op : plan.ops) {
    AddedStep step;
    step.name = op.name;
    step.source = op.src;
    step.in_channels = channels(op.src);
    step.out_channels = channels(op.dst);
    step.identity_conv = op.kind == OpKind::Conv1D;
    if (!op.added_reason.empty()) {
      step.kind = op.added_kind;
      step.reason = op.added_reason;
      // What the accelerator's convolutions take; copies it always takes.
      step.on_cpu = step.identity_conv && (step.in_channels % quantisation::kInputChannelGroup != 0 ||
                                           step.out_channels % quantisation::kOutputChannelGroup != 0);
    } else if (widened.count(op.dst) != 0) {
      step.kind = StepKind::Widen;
      // A source of several positions interleaves its channels: only the
      // CPU's identity convolution takes it.
      step.on_cpu = step.identity_conv;
      step.reason = step.identity_conv
                        ? "the accelerator copies whole frames only, and a frame of several positions interleaves its channels"
                        : "the accelerator's convolutions take input channels in multiples of " +
                              std::to_string(quantisation::kInputChannelGroup);
    } else if (cropped.count(op.dst) != 0 && op.name == op.dst + kCropSuffix) {
      step.kind = StepKind::Crop;
      step.on_cpu = step.identity_conv && step.out_channels % quantisation::kOutputChannelGroup != 0;
      step.reason = step.on_cpu ? "the accelerator takes output channels in multiples of " +
                                      std::to_string(quantisation::kOutputChannelGroup)
                                : "the host reads the model's channels, not the padded ones";
    } else if (copies.count(op.dst) != 0 && op.name == op.dst) {
      step.kind = StepKind::Copy;
      step.reason = "a crop reads the logical channels of a whole-frame copy, through a view on the same device";
    } else {
      continue;
    }
    if (step.identity_conv) {
      const auto dst = plan.index.find(op.dst);
      const int positions = dst == plan.index.end() ? 1 : plan.tensors[dst->second].physical.positions;
      step.multiply_adds = std::int64_t{step.in_channels} * step.out_channels * positions;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

void GraphBuilder::note_added_step(const std::string& tensor, StepKind kind, const std::string& reason) {
  BuilderState& state = checked(m_state);
  if (kind == StepKind::Widen || kind == StepKind::Crop) refuse(tensor_prefix(tensor), kBuilderKind);
  if (reason.empty()) refuse(tensor_prefix(tensor), kNoReason);
  std::vector<PlannedOp*> writers;
  const auto writer_of = [&state](const std::string& dst) -> PlannedOp* {
    for (PlannedOp& op : state.ops)
      if (op.dst == dst) return &op;
    return nullptr;
  };
  // A delay chain from its result back through its links to the source.
  for (PlannedOp* op = writer_of(tensor); op != nullptr;
       op = kind == StepKind::Delay && delay_link_of(op->src, tensor) ? writer_of(op->src) : nullptr)
    writers.push_back(op);
  if (writers.empty()) refuse(tensor_prefix(tensor), kNoWriter);
  for (PlannedOp* op : writers) {
    op->added_kind = kind;
    op->added_reason = reason;
  }
}

std::unique_ptr<Runner> GraphBuilder::build(const std::string& ware) const {
  const BuilderState& state = checked(m_state);
  if (ware == kCpuWare)
    for (const PlannedOp& op : state.ops)
      if (op.accelerator_only) refuse(operator_prefix(op.name), std::string("its per-element weights") + kNeedsAccelerator);
  // The CPU takes any channel count: its build leaves the accelerator's padding out.
  const BuilderState plan = finalised(ware == kCpuWare ? cpu_plan(state) : state);
  std::unique_ptr<Runner> runner = Runner::create(plan.name, ware);
  declare_plan(*runner, plan);
  return runner;
}

void GraphBuilder::declare(Runner& runner) const { declare_plan(runner, finalised(checked(m_state))); }

void declare_plan(Runner& runner, const BuilderState& state) {
  runner.alloc_memory(state.gna2_bytes, state.dnnl_bytes);
  for (const PlannedTensor& t : state.tensors) {
    if (t.role == Role::Pwl)
      runner.add_pwl_tensor(t.name, t.gna2.shape[0], t.gna2.offset);
    else
      runner.add_tensor(t.name, t.gna2, t.dnnl);
    // Both copies now hold the same values, so the tensor stays current on
    // every device it has: nothing is converted before the first execution.
    if (t.on_gna2()) fill_gna2(runner, t);
    if (t.on_dnnl()) fill_dnnl(runner, t);
  }
  for (const PlannedOp& op : state.ops) declare_operator(runner, op);
}

}  // namespace builder
}  // namespace quorvex
