// What `quorvex run` does with a loaded model, shared with the Python
// package so that the two give the same bytes: the inputs are checked
// against their tensors, then for each step every input's frame is written
// to its tensor's copy (marked current there), the runner executes (the
// whole graph when steps is 0, else step by step), and every output's copy
// is brought current and read. Public headers only.
#pragma once

#include "model.h"
#include "npy.h"

#include <quorvex/describe.h>
#include <quorvex/onnx.h>
#include <quorvex/runner.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

// The data of one tensor over a run: the frames of all steps back to back
// (one frame when steps is 0), each access.frame_bytes long.
struct RunInput {
  TensorAccess access;
  const std::uint8_t* frames = nullptr;
};

struct RunOutput {
  TensorAccess access;
  std::uint8_t* frames = nullptr;  // room for every step's frame
};

// The shape an input or output array has over `steps` steps: the tensor's
// shape, with the step axis first when steps > 0.
std::vector<std::size_t> run_shape(const TensorAccess& access, int steps);

// Whether two shapes differ only by axes of size 1.
bool same_but_unit_axes(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b);

// Empty when an array of element type `dtype` ("float32", "int16", ...) and
// `shape` fits the tensor over `steps` steps (its shape, size-1 axes aside);
// otherwise what is wrong ("the array is (2,) of int16, the tensor's DNNL
// copy needs (4,) of float32").
std::string input_mismatch(const TensorAccess& access, const std::string& dtype,
                           const std::vector<std::size_t>& shape, int steps);

// The shape an output array has over `steps` steps: an imported model's
// outputs in ONNX terms ((steps,) + the output's ONNX shape, `onnx_shapes`
// from onnx::stored_io_shapes), any other tensor run_shape's.
std::vector<std::size_t> output_shape(const TensorAccess& access, const std::vector<onnx::IoTensor>& onnx_shapes,
                                      int steps);


// Runs the steps; `on_step` (when set) is called after each step with the
// number of steps done.
void run_steps(Runner& runner, DeviceType device, int steps, const std::vector<RunInput>& inputs,
               const std::vector<RunOutput>& outputs, const std::function<void(int)>& on_step = {});

}  // namespace host
}  // namespace quorvex
