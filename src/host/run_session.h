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

#include <quorvex/stream.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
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
  // The buffer holds one frame, overwritten at every step (the caller takes
  // it away in on_step), so that memory does not grow with the steps.
  bool one_frame = false;
};

// What a run of a model needs that follows from its graph alone, found once
// and valid until a declaration changes the graph: the graph inputs and
// outputs (quorvex::graph_io, in the model's own terms), where the host
// reads and writes each of them, an imported model's ONNX-term output
// shapes and its mode, and the set of tensor names.
struct RunPlan {
  RunnerDescription description;
  std::unordered_set<std::string> tensor_names;
  GraphIo io;
  std::vector<TensorAccess> inputs;   // of io.inputs, in their order
  std::vector<TensorAccess> outputs;  // of io.outputs, in their order
  // Why a graph input's or output's data cannot be reached (empty: it can),
  // raised when a run uses it.
  std::vector<std::string> input_problems, output_problems;
  std::vector<onnx::IoTensor> onnx_outputs;
  // "frame" or "stream" for an imported model (its metadata's "mode", else
  // the rank of its ONNX input: (1, C) frames stream, (1, C, L) does not);
  // empty for any other model.
  std::string mode;
  int delay = 0;
  int warm_up = 0;

  bool has_tensor(const std::string& name) const;
  // The index of a graph input or output by name, -1 when it is none.
  int input_index(const std::string& name) const;
  int output_index(const std::string& name) const;
  // Where any tensor is read and written (a graph input's or output's from
  // the plan, another's asked of the runner); throws as tensor_access does.
  TensorAccess access(Runner& runner, const std::string& name) const;
  // "'x', 'y'" or "none".
  std::string input_names() const;
  std::string output_names() const;
};

RunPlan make_run_plan(Runner& runner);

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


// `count` whole executions (execute(device)), one per frame of the inputs:
// an (N, ...) batch of a frame model's inputs, one inference each.
void run_batch(Runner& runner, DeviceType device, int count, const std::vector<RunInput>& inputs,
               const std::vector<RunOutput>& outputs);

// Whether `bytes` bytes of float32 elements hold a NaN or an infinity
// (false for other element types). The accelerator saturates such values,
// the CPU carries them through: the hosts warn.
bool holds_non_finite(npy::DType dtype, const std::uint8_t* data, std::size_t bytes);
// The warning's text for `what` ("input 'x'") on `ware`.
std::string non_finite_warning(const std::string& what, const std::string& ware);

// Runs the steps; `on_step` (when set) is called after each step with the
// number of steps done (and after the one whole execution of steps 0).
void run_steps(Runner& runner, DeviceType device, int steps, const std::vector<RunInput>& inputs,
               const std::vector<RunOutput>& outputs, const std::function<void(int)>& on_step = {});

}  // namespace host
}  // namespace quorvex
