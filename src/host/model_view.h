// What inspect shows of a description: each operator's arguments by name,
// and the check that every tensor lies inside its pool.
#pragma once

#include <quorvex/describe.h>
#include <quorvex/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

// One named argument of an operator: a tensor name (empty: not used) or,
// for Pad1D's axis, the letter.
struct Argument {
  std::string key;
  std::string text;
};

// An operator record of any of the four classes, as a list of arguments.
struct OperatorView {
  std::string type;  // "Add", "Conv1D", "BatchedConv1D", "Pad1D"
  std::vector<Argument> arguments;
  const std::vector<std::int32_t>* paddings = nullptr;  // null for Add
  const Activation* activation = nullptr;               // convolutions only
  std::int32_t stride = 0;
  bool has_stride = false;  // convolutions only
};

// A descriptor that does not fit its pool.
struct PoolProblem {
  std::string tensor;
  DeviceType device;
  std::string message;
};

// "NONE", "RELU", ... or "kind N"; RELU with its negative slope.
std::string activation_name(std::uint8_t type);
std::string activation_text(const Activation& activation);

// The kind's short name: "Conv1D" for "quorvex::graph::Conv1D".
std::string kind_name(const std::string& kind);

OperatorView view_of(const OperatorDescription& op);

// Every complete descriptor must lie inside its pool, measured both by the
// reserved size (what the runtime checks) and by the size of the data its
// shape and element type need (what the runtime trusts tensor_bytes for).
std::vector<PoolProblem> check_pools(const RunnerDescription& model);

}  // namespace host
}  // namespace quorvex
