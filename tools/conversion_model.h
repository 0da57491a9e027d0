// Which tensor conversions an execution makes. The library does not time its
// conversions, so `quorvex bench` derives them: before each timed execution
// the conversions it will make are worked out from the operators' documented
// tensor moves (each operator makes its inputs current on its device and
// marks what it writes), checked afterwards against the tensors' real
// current devices, and priced with a separate timing of each conversion.
#pragma once

#include <quorvex/describe.h>
#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace cli {

// One conversion: the tensor's copy on `to` made current from the other copy.
struct Move {
  std::string tensor;
  DeviceType to;
  bool operator<(const Move& other) const {
    return tensor != other.tensor ? tensor < other.tensor : to < other.to;
  }
};

// Every tensor's current-device set, by name.
using DeviceState = std::unordered_map<std::string, DeviceType>;

class ConversionModel {
 public:
  // The operators must have been prepared (executed once) for their devices.
  explicit ConversionModel(Runner& runner);

  // False when the operators' devices are not known yet.
  bool valid() const { return m_valid; }
  DeviceState snapshot() const;
  // The conversions of one execution (whole when step < 0) starting from
  // `state`, followed by the host's reads of `outputs`; `state` ends as the
  // execution and the reads leave the tensors.
  std::vector<Move> simulate(DeviceState& state, int step, const std::vector<Move>& outputs) const;

 private:
  Runner& m_runner;
  RunnerDescription m_description;
  bool m_valid = false;
};

// The median time in microseconds of converting `move.tensor` towards
// `move.to` from the other copy. The tensor's current-device set is restored
// afterwards; its data is not (benchmarking needs no meaningful data).
double conversion_cost(Runner& runner, const Move& move);

}  // namespace cli
}  // namespace quorvex
