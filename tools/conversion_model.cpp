/*
 * Predicts which tensor copies an execution has to convert, and measures what one conversion
 * costs. A DeviceType is used as a bit set here, so a tensor can be current on both devices at
 * once. The model keeps the runner's description; snapshot reads the real state, and simulate
 * walks the operators over a caller's copy of it, recording a Move wherever a needed copy is
 * stale. To predict an execution, take the snapshot before it runs. conversion_cost, by contrast,
 * works on the runner itself and overwrites tensor data.
 */
#include "conversion_model.h"

#include <algorithm>
#include <chrono>

namespace quorvex {
namespace cli {
namespace {

// An odd count, so the median is a real sample: index 5 / 2 = 2 of the sorted times.
constexpr int kConversionTimings = 5;

const std::string& argument(const OperatorDescription& op, const char* role) {
  // Static, so the reference returned for an absent role stays valid. simulate passes over names
  // that its state does not hold.
  static const std::string none;
  for (const TensorArgument& entry : op.tensors) {
    if (entry.role == role) return entry.tensor;
  }
  return none;
}

// The tensors an operator makes current on `device` before it runs, and those
// it writes there, in the operators' documented order.
void tensors_of(const OperatorDescription& op, DeviceType device, std::vector<std::string>& inputs,
                std::vector<std::string>& written) {
  // The caller reuses both vectors for each operator. Without the clearing, a kind not handled
  // below would inherit the previous operator's tensors.
  inputs.clear();
  written.clear();
  const bool gna = device == DeviceType::GNA2;
  auto arg = [&op](const char* role) { return argument(op, role); };
  if (op.kind == "quorvex::graph::Add") {
    inputs = gna ? std::vector<std::string>{arg("src0"), arg("src1"), arg("w0"), arg("b0"), arg("w1")}
                 : std::vector<std::string>{arg("src0"), arg("src1")};
    // On the accelerator the intermediate b1 is written too.
    written = gna ? std::vector<std::string>{arg("b1"), arg("dst")} : std::vector<std::string>{arg("dst")};
  } else if (op.kind == "quorvex::graph::Conv1D") {
    inputs = {arg("src"), arg("weights"), arg("bias")};
    written = {arg("dst")};
  } else if (op.kind == "quorvex::graph::BatchedConv1D") {
    // The accelerator reads the weights in its own order.
    inputs = {arg("src"), gna ? arg("weights_transposed") : arg("weights"), arg("bias")};
    written = {arg("dst")};
  } else if (op.kind == "quorvex::graph::Pad1D") {
    inputs = {arg("src")};
    written = {arg("dst")};
  }
}

}  // namespace

ConversionModel::ConversionModel(Runner& runner) : m_runner(runner), m_description(describe(runner)) {
  // A single operator without a device makes the whole model invalid.
  m_valid = true;
  for (const OperatorDescription& op : m_description.operators) {
    m_valid = m_valid && op.execute_device != DeviceType::NONE;
  }
}

DeviceState ConversionModel::snapshot() const {
  DeviceState state;
  for (const TensorDescription& tensor : m_description.tensors) {
    state[tensor.name] = m_runner.get_tensor_current_device(tensor.name);
  }
  return state;
}

std::vector<Move> ConversionModel::simulate(DeviceState& state, int step, const std::vector<Move>& outputs) const {
  std::vector<Move> moves;
  std::vector<std::string> inputs, written;
  for (const OperatorDescription& op : m_description.operators) {
    // An operator with start_step 3 is left out of steps 0 to 2. A negative step means a whole
    // execution and skips none.
    if (step >= 0 && step < op.start_step) continue;
    const DeviceType device = op.execute_device;
    tensors_of(op, device, inputs, written);
    for (const std::string& name : inputs) {
      const auto input = state.find(name);
      if (input == state.end()) continue;
      // Adding the device afterwards means later readers pay nothing: a tensor current on the CPU
      // alone and read by two accelerator operators gives one Move.
      if ((input->second & device) != device) moves.push_back({name, device});
      input->second |= device;
    }
    for (const std::string& name : written) {
      const auto output = state.find(name);
      // Assigned rather than added, because a write leaves the copy on the other device stale.
      if (output != state.end()) output->second = device;
    }
  }
  for (const Move& read : outputs) {
    DeviceType& current = state[read.tensor];
    if ((current & read.to) != read.to) moves.push_back(read);
    current |= read.to;
  }
  return moves;
}

double conversion_cost(Runner& runner, const Move& move) {
  using Clock = std::chrono::steady_clock;
  const DeviceType saved = runner.get_tensor_current_device(move.tensor);
  // Clears the target's bit from the two-bit mask: a target of 1 gives 2, and a target of 2 gives
  // 1.
  const DeviceType from = static_cast<DeviceType>(3 & ~static_cast<unsigned>(move.to));
  std::vector<double> times;
  for (int i = 0; i < kConversionTimings; ++i) {
    // Repeated in each round, since the conversion leaves the tensor current on the target and the
    // next round would have nothing to convert.
    runner.set_tensor_current_device(move.tensor, from);
    const auto start = Clock::now();
    runner.tensor_on_device(move.tensor, move.to);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  runner.set_tensor_current_device(move.tensor, saved);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace cli
}  // namespace quorvex
