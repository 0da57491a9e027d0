// The start of a runner's stream: a copy of the tensors that carry state
// from one execution to the next, taken when a model is loaded or first
// executed, and put back by quorvex::reset.
#pragma once

#include <quorvex/describe.h>
#include <quorvex/types.h>

#include "runner/runtime.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvex {
namespace runtime {

class StreamStart {
 public:
  // Copies both device copies and the current devices of every tensor that
  // an operator of `description` writes.
  StreamStart(const TensorRegistry& tensors, const RunnerDescription& description);
  void restore() const;
  // Restores stream `stream` of a model of parallel streams (the positions,
  // axis f, of every state tensor): the other streams go on.
  void restore_stream(int stream) const;
  // The model's parallel streams ("streams" of its metadata; 1 without).
  int streams() const { return m_streams; }

 private:
  int m_streams = 1;
  struct Saved {
    std::shared_ptr<Tensor> tensor;
    std::vector<std::uint8_t> gna2;
    std::vector<std::uint8_t> dnnl;
    DeviceType current_device = DeviceType::NONE;
  };
  std::vector<Saved> m_saved;
};

}  // namespace runtime
}  // namespace quorvex
