/*
 * Turns a loaded graph into data that can be printed, and checks its memory plan. One part
 * flattens an operator of any kind into a type name, named arguments and optional stride, paddings
 * and activation; another renders activations as text. The pool check compares each tensor's
 * recorded offset and size with its device's pool and with what its shape needs, and returns the
 * problems as a list instead of stopping at the first.
 */
#include "model_view.h"

#include "model.h"

#include <cstdio>

namespace quorvex {
namespace cli {

std::string activation_name(std::uint8_t type) {
  switch (type) {
    case Activation::NONE: return "NONE";
    case Activation::SIGMOID: return "SIGMOID";
    case Activation::RELU: return "RELU";
    case Activation::IDENTITY: return "IDENTITY";
    // A type outside the known four still gets a readable name, for example "kind 9".
    default: return "kind " + std::to_string(type);
  }
}

std::string activation_text(const Activation& activation) {
  std::string text = activation_name(activation.type);
  if (activation.type == Activation::RELU) {
    char slope[48];
    std::snprintf(slope, sizeof slope, " (negative slope %g)", activation.params[0]);
    text += slope;
  }
  return text;
}

// The view points at the operator's own paddings and activation, so the operator must outlive it.
OperatorView view_of(const graph::Operator& op) {
  OperatorView view;
  auto tensors = [&view](std::initializer_list<std::pair<const char*, const std::string*>> names) {
    for (const auto& name : names) view.arguments.push_back({name.first, *name.second});
  };
  // Generic because the two convolution classes are handled alike through members of the same
  // names.
  auto convolution = [&view](const auto& conv) {
    view.stride = conv.m_stride;
    view.has_stride = true;
    view.paddings = &conv.m_paddings;
    view.activation = &conv.m_activation;
  };
  if (auto* add = dynamic_cast<const graph::Add*>(&op)) {
    view.type = "Add";
    tensors({{"src0", &add->m_src0}, {"src1", &add->m_src1}, {"dst", &add->m_dst}, {"w0", &add->m_w0},
             {"b0", &add->m_b0}, {"w1", &add->m_w1}, {"b1", &add->m_b1}, {"pwl", &add->m_pwl}});
  } else if (auto* conv = dynamic_cast<const graph::Conv1D*>(&op)) {
    view.type = "Conv1D";
    tensors({{"src", &conv->m_src}, {"dst", &conv->m_dst}, {"weights", &conv->m_weights},
             {"bias", &conv->m_bias}, {"pwl", &conv->m_pwl}});
    convolution(*conv);
  } else if (auto* batched = dynamic_cast<const graph::BatchedConv1D*>(&op)) {
    view.type = "BatchedConv1D";
    tensors({{"src", &batched->m_src}, {"dst", &batched->m_dst}, {"weights", &batched->m_weights},
             {"bias", &batched->m_bias}, {"pwl", &batched->m_pwl},
             {"src_transposed", &batched->m_src_transposed},
             {"weights_transposed", &batched->m_weights_transposed}});
    convolution(*batched);
  } else if (auto* pad = dynamic_cast<const graph::Pad1D*>(&op)) {
    view.type = "Pad1D";
    tensors({{"src", &pad->m_src}, {"dst", &pad->m_dst}});
    // The axis is a single letter, not a tensor name, but is listed with the arguments as a
    // one-character string.
    view.arguments.push_back({"axis", std::string(1, pad->m_axis)});
    view.paddings = &pad->m_paddings;
  } else {
    view.type = "unknown";
  }
  return view;
}

std::vector<PoolProblem> check_pools(const graph::Graph& graph) {
  std::vector<PoolProblem> problems;
  for (const auto& tensor : graph.m_tensors) {
    if (!tensor) continue;
    for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
      const DeviceTensor& descriptor = device == DeviceType::GNA2 ? tensor->m_gna2_tensor : tensor->m_dnnl_tensor;
      if (!is_complete(descriptor)) continue;
      const std::uint64_t pool = device == DeviceType::GNA2 ? graph.m_gna2_bytes : graph.m_dnnl_bytes;
      auto report = [&](const std::string& message) { problems.push_back({tensor->m_name, device, message}); };
      // The CPU copy holds floats whatever its data type says.
      DeviceTensor data = descriptor;
      if (device == DeviceType::DNNL) data.data_type = DataType::Float32;
      std::int64_t needed = 0;
      // A size that cannot be computed becomes a problem of this tensor, and the scan goes on with
      // the next device.
      try {
        needed = data.calculate_bytes(device);
      } catch (const std::exception& e) {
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
      // Separate from the check above, so one tensor can give two problems. With a pool of 256,
      // offset 192, tensor_bytes 64 and 128 bytes needed, the recorded range ends at 256 and
      // passes, but the needed one ends at 320, so the message adds that it runs past the pool.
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

}  // namespace cli
}  // namespace quorvex
