// build(): the plan declared on a new runner. Pools first, then every tensor
// (its regions zeroed and its constants written on both devices, so that a
// pool taken from the heap holds no stale bytes and a saved model file is
// reproducible), then the operators in the order of the builder's calls.
#include "builder/builder_state.h"

#include <cstring>
#include <stdexcept>

namespace quorvex {
namespace builder {
namespace {

constexpr const char* kNeedsAccelerator =
    "its activation runs on the accelerator only, and the DNNL ware has none";
constexpr const char* kDnnlWare = "DNNL";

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

std::unique_ptr<Runner> GraphBuilder::build(const std::string& ware) const {
  const BuilderState& state = checked(m_state);
  if (ware == kDnnlWare)
    for (const PlannedOp& op : state.ops)
      if (op.accelerator_only) refuse(operator_prefix(op.name), kNeedsAccelerator);
  std::unique_ptr<Runner> runner = Runner::create(state.name, ware);
  declare(*runner);
  return runner;
}

void GraphBuilder::declare(Runner& runner) const {
  const BuilderState& state = checked(m_state);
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
