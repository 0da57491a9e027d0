// Which tensor conversions an execution makes. The library does not time its
// conversions, so `quorvex bench` derives them: before each timed execution
// the conversions it will make are worked out from the operators' documented
// tensor moves (each operator makes its inputs current on its device and
// marks what it writes), checked afterwards against the tensors' real
// current devices, and priced with a separate timing of each conversion.
#pragma once

#include <quorvex/types.h>

#include "runner/graph.h"
#include "runner/ops/op_base.h"
#include "runner/runner_impl.h"
#include "runner/runtime.h"
#include "runner/tensor.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace cli {

// One conversion: the tensor's copy on `to` made current from the other copy.
struct Move {
  runtime::Tensor* tensor;
  DeviceType to;
  bool operator<(const Move& other) const {
    return tensor != other.tensor ? tensor < other.tensor : to < other.to;
  }
};

// Every live tensor's current-device set.
using DeviceState = std::unordered_map<runtime::Tensor*, DeviceType>;

class ConversionModel {
 public:
  // The operators must have been prepared (executed once) for their devices.
  explicit ConversionModel(RunnerImpl& runner);

  // False when the runtime's operators do not line up with the description's.
  bool valid() const { return m_valid; }
  DeviceState snapshot() const;
  // The conversions of one execution (whole when step < 0) starting from
  // `state`, followed by the host's reads of `outputs`; `state` ends as the
  // execution and the reads leave the tensors.
  std::vector<Move> simulate(DeviceState& state, int step, const std::vector<Move>& outputs) const;
  // The live tensor of that name, or null.
  runtime::Tensor* tensor(const std::string& name) const;

 private:
  struct Pair {
    const graph::Operator* described;
    runtime::op::Operator* live;
  };

  runtime::Runtime& m_runtime;
  std::vector<Pair> m_operators;
  bool m_valid = false;
};

// The median time in microseconds of converting `move.tensor` towards
// `move.to` from the other copy. The tensor's current-device set is restored
// afterwards; its data is not (benchmarking needs no meaningful data).
double conversion_cost(const Move& move);

}  // namespace cli
}  // namespace quorvex
