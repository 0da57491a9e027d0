/*
 * Turns a model description into what can be shown: operators become lists of named arguments, and
 * descriptors that do not fit their pools become messages. view_of builds on kind_name and points
 * back into the record it was given, while check_pools walks the tensors and collects problems
 * instead of throwing at the first one.
 */
#include "model_view.h"

#include "model.h"

#include <cstdio>

namespace quorvex {
namespace host {

std::string activation_name(std::uint8_t type) {
  switch (type) {
    case Activation::NONE: return "NONE";
    case Activation::SIGMOID: return "SIGMOID";
    case Activation::RELU: return "RELU";
    case Activation::IDENTITY: return "IDENTITY";
    case Activation::TANH: return "TANH";
    case Activation::CLIP: return "CLIP";
    case Activation::ABS: return "ABS";
    case Activation::SIGN: return "SIGN";
    case Activation::SOFTSIGN: return "SOFTSIGN";
    case Activation::EXP: return "EXP";
    case Activation::LOG: return "LOG";
    case Activation::LOGISTIC: return "LOGISTIC";
    case Activation::HARD_SIGMOID: return "HARD_SIGMOID";
    case Activation::HARD_SWISH: return "HARD_SWISH";
    case Activation::SILU: return "SILU";
    case Activation::GELU: return "GELU";
    case Activation::ELU: return "ELU";
    case Activation::SOFTPLUS: return "SOFTPLUS";
    case Activation::MISH: return "MISH";
    // A value without a name still prints, for example "kind 200".
    default: return "kind " + std::to_string(type);
  }
}

std::string activation_text(const Activation& activation) {
  std::string text = activation_name(activation.type);
  // Only RELU shows a parameter: a params[0] of 0.01 gives "RELU (negative slope 0.01)".
  if (activation.type == Activation::RELU) {
    char slope[48];
    std::snprintf(slope, sizeof slope, " (negative slope %g)", activation.params[0]);
    text += slope;
  }
  return text;
}

std::string kind_name(const std::string& kind) {
  const std::string prefix = "quorvex::graph::";
  // rfind with position 0 matches only at the start; a kind without the prefix is returned whole.
  return kind.rfind(prefix, 0) == 0 ? kind.substr(prefix.size()) : kind;
}

OperatorView view_of(const OperatorDescription& op) {
  OperatorView view;
  view.type = op.kind.empty() ? "unknown" : kind_name(op.kind);
  for (const TensorArgument& argument : op.tensors) view.arguments.push_back({argument.role, argument.tensor});
  if (op.axis) view.arguments.push_back({"axis", std::string(1, *op.axis)});
  if (op.stride) {
    view.stride = *op.stride;
    view.has_stride = true;
  }
  // Paddings and activation are pointers into op, not copies, so op must outlive the view and stay
  // unchanged.
  if (op.paddings) view.paddings = &*op.paddings;
  if (op.activation) view.activation = &*op.activation;
  return view;
}

std::vector<PoolProblem> check_pools(const RunnerDescription& model) {
  std::vector<PoolProblem> problems;
  for (const TensorDescription& tensor : model.tensors) {
    for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
      const DeviceTensor& descriptor = device == DeviceType::GNA2 ? tensor.gna2 : tensor.dnnl;
      // An incomplete descriptor means no copy on this device, which is not a problem. Passing
      // this test also makes the offset non-negative, as the unsigned casts below need.
      if (!is_complete(descriptor)) continue;
      const std::uint64_t pool = device == DeviceType::GNA2 ? model.gna2_pool_bytes : model.dnnl_pool_bytes;
      auto report = [&](const std::string& message) { problems.push_back({tensor.name, device, message}); };
      // The CPU copy holds floats whatever its data type says.
      DeviceTensor data = descriptor;
      if (device == DeviceType::DNNL) data.data_type = DataType::Float32;
      std::int64_t needed = 0;
      try {
        needed = data.calculate_bytes(device);
      } catch (const std::exception& e) {
        // A size that cannot be computed becomes a problem of this copy, and the check goes on
        // with the next.
        report(e.what());
        continue;
      }
      const std::int64_t offset = descriptor.offset;
      if (descriptor.tensor_bytes < 0) {
        report("negative tensor_bytes " + std::to_string(descriptor.tensor_bytes));
      } else if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(descriptor.tensor_bytes) > pool) {
        report("offset " + std::to_string(offset) + " + tensor_bytes " + std::to_string(descriptor.tensor_bytes) +
               " ends past the pool of " + std::to_string(pool) + " bytes");
      }
      // Separate from the test above, so one copy can give two problems. With a pool of 100,
      // offset 80, tensor_bytes 30 and 40 bytes needed, 110 ends past the pool, and 30 is also too
      // small, with the data ending at 120.
      if (descriptor.tensor_bytes >= 0 && descriptor.tensor_bytes < needed) {
        const bool past = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(needed) > pool;
        report("tensor_bytes " + std::to_string(descriptor.tensor_bytes) + " is less than the " +
               std::to_string(needed) + " bytes its shape and type need" +
               (past ? ", which end past the pool of " + std::to_string(pool) + " bytes" : ""));
      }
    }
  }
  return problems;
}

}  // namespace host
}  // namespace quorvex
