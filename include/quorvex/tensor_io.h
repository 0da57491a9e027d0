// Reading and writing a runner's tensors by name, in logical order, for a
// host that runs a model file: no graph builder needed. The builder's header
// includes this one (and adds the overloads that take its Tensor handles).
//
//   auto runner = quorvex::Runner::create("kws", "GNA_SW");
//   runner->load("kws.qvm");
//   quorvex::write_tensor(*runner, "x", frame);  runner->execute(quorvex::DeviceType::GNA2);
//   std::vector<float> y = quorvex::read_tensor(*runner, "y");
#pragma once

#include <quorvex/export.h>
#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {

// Activation tensors in logical order: channel-major, then frames, then
// positions (c, t, f), the order of ONNX's (N, C, L) for a frame. They need
// only the runner's descriptors, so they work on a loaded model file as
// well. A tensor whose letters are not n, t, f and c is read and written in
// its descriptor's own row-major order.

// Writes `values` into the CPU copy and marks it current there; throws
// std::invalid_argument naming the tensor when it has no CPU copy or the
// count differs from its element count.
QUORVEX_API void write_tensor(Runner& runner, const std::string& name,
                              const std::vector<float>& values);
// The tensor's values as floats, after moving them to the CPU copy (or, for a
// tensor on the accelerator only, its integers divided by the scale).
QUORVEX_API std::vector<float> read_tensor(Runner& runner, const std::string& name);
// The tensor's integers on the accelerator, after moving them there (16- or
// 32-bit, widened); throws std::invalid_argument naming the tensor when it
// has no accelerator copy.
QUORVEX_API std::vector<std::int32_t> read_tensor_int(Runner& runner, const std::string& name);

}  // namespace builder

// The same functions as quorvex::write_tensor, read_tensor, read_tensor_int.
using builder::read_tensor;
using builder::read_tensor_int;
using builder::write_tensor;

}  // namespace quorvex
