#include "conversion_model.h"

#include <algorithm>
#include <chrono>

namespace quorvex {
namespace cli {
namespace {

constexpr int kConversionTimings = 5;

// The tensors an operator makes current on `device` before it runs, and those
// it writes there, in the operators' documented order.
void tensors_of(const graph::Operator& op, DeviceType device, std::vector<std::string>& inputs,
                std::vector<std::string>& written) {
  inputs.clear();
  written.clear();
  const bool gna = device == DeviceType::GNA2;
  if (auto* add = dynamic_cast<const graph::Add*>(&op)) {
    inputs = gna ? std::vector<std::string>{add->m_src0, add->m_src1, add->m_w0, add->m_b0, add->m_w1}
                 : std::vector<std::string>{add->m_src0, add->m_src1};
    // On the accelerator the intermediate b1 is written too.
    written = gna ? std::vector<std::string>{add->m_b1, add->m_dst} : std::vector<std::string>{add->m_dst};
  } else if (auto* conv = dynamic_cast<const graph::Conv1D*>(&op)) {
    inputs = {conv->m_src, conv->m_weights, conv->m_bias};
    written = {conv->m_dst};
  } else if (auto* batched = dynamic_cast<const graph::BatchedConv1D*>(&op)) {
    // The accelerator reads the weights in its own order.
    inputs = {batched->m_src, gna ? batched->m_weights_transposed : batched->m_weights, batched->m_bias};
    written = {batched->m_dst};
  } else if (auto* pad = dynamic_cast<const graph::Pad1D*>(&op)) {
    inputs = {pad->m_src};
    written = {pad->m_dst};
  }
}

}  // namespace

ConversionModel::ConversionModel(RunnerImpl& runner) : m_runtime(runner.runtime()) {
  const auto& described = runner.graph().m_operators;
  m_valid = described.size() == m_runtime.m_operators.size();
  for (std::size_t i = 0; m_valid && i < described.size(); ++i) {
    m_operators.push_back({described[i].get(), m_runtime.m_operators[i].get()});
  }
}

DeviceState ConversionModel::snapshot() const {
  DeviceState state;
  for (const auto& entry : m_runtime.m_tensors) {
    if (entry.second) state[entry.second.get()] = entry.second->m_current_device;
  }
  return state;
}

runtime::Tensor* ConversionModel::tensor(const std::string& name) const {
  const auto found = m_runtime.m_tensors.find(name);
  return found == m_runtime.m_tensors.end() ? nullptr : found->second.get();
}

std::vector<Move> ConversionModel::simulate(DeviceState& state, int step, const std::vector<Move>& outputs) const {
  std::vector<Move> moves;
  std::vector<std::string> inputs, written;
  for (const Pair& op : m_operators) {
    if (step >= 0 && step < op.live->m_start_step) continue;
    const DeviceType device = op.live->m_execute_device;
    tensors_of(*op.described, device, inputs, written);
    for (const std::string& name : inputs) {
      runtime::Tensor* input = tensor(name);
      if (input == nullptr) continue;
      if ((state[input] & device) != device) moves.push_back({input, device});
      state[input] |= device;
    }
    for (const std::string& name : written) {
      if (runtime::Tensor* output = tensor(name)) state[output] = device;
    }
  }
  for (const Move& read : outputs) {
    if ((state[read.tensor] & read.to) != read.to) moves.push_back(read);
    state[read.tensor] |= read.to;
  }
  return moves;
}

double conversion_cost(const Move& move) {
  using Clock = std::chrono::steady_clock;
  const DeviceType saved = move.tensor->m_current_device;
  const DeviceType from = static_cast<DeviceType>(3 & ~static_cast<unsigned>(move.to));
  std::vector<double> times;
  for (int i = 0; i < kConversionTimings; ++i) {
    move.tensor->m_current_device = from;
    const auto start = Clock::now();
    move.tensor->on_device(move.to);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  move.tensor->m_current_device = saved;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace cli
}  // namespace quorvex
