/*
 * Gathers once what a model's runs need and then carries them out frame by frame. make_run_plan
 * asks the runner for its description, graph inputs and outputs and where their data lies, and
 * stores failures for later instead of throwing them. run_steps and run_batch then repeat one
 * cycle: feed writes a frame into each input's copy, the runner executes, collect reads the
 * outputs. No buffer length is checked in that cycle, so arrays must first be compared with
 * input_mismatch and output buffers sized from the same accesses.
 */
#include "run_session.h"

#include <quorvex/metadata.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quorvex {
namespace host {
namespace {

// One frame of a parallel-streams tensor from the host's (B, C) rows into
// the copy's own order, and back.
void rows_to_copy(const TensorAccess& access, const std::uint8_t* rows, std::uint8_t* copy) {
  // The strides count elements, hence the sizeof(float) factor. With 2 streams, 3 channels,
  // stream_stride 1 and channel_stride 2, element (b=1, c=0) is float 3 of the rows and float 1 of
  // the copy.
  const std::size_t channels = access.shape.back();
  for (std::size_t b = 0; b < access.streams; ++b)
    for (std::size_t c = 0; c < channels; ++c)
      std::memcpy(copy + (b * access.stream_stride + c * access.channel_stride) * sizeof(float),
                  rows + (b * channels + c) * sizeof(float), sizeof(float));
}

void copy_to_rows(const TensorAccess& access, const std::uint8_t* copy, std::uint8_t* rows) {
  const std::size_t channels = access.shape.back();
  for (std::size_t b = 0; b < access.streams; ++b)
    for (std::size_t c = 0; c < channels; ++c)
      std::memcpy(rows + (b * channels + c) * sizeof(float),
                  copy + (b * access.stream_stride + c * access.channel_stride) * sizeof(float), sizeof(float));
}

// Writes frame number `frame` of the input, found at frame * frame_bytes in the back-to-back
// buffer, into the tensor's copy on access.device.
void feed(Runner& runner, const RunInput& input, int frame) {
  const TensorAccess& access = input.access;
  std::uint8_t* data = runner.get_tensor_data_ptr(access.name, access.device);
  if (access.streams > 1) {
    rows_to_copy(access, input.frames + static_cast<std::size_t>(frame) * access.frame_bytes, data);
  } else if (access.frame_bytes > 0) {
    std::memcpy(data, input.frames + static_cast<std::size_t>(frame) * access.frame_bytes, access.frame_bytes);
  }
  // Comes after the write: it declares this copy the current one, so that the execution uses the
  // new data. A tensor of zero frame_bytes is marked too, though nothing is copied.
  runner.set_tensor_current_device(access.name, access.device);
}

void collect(Runner& runner, const RunOutput& output, int frame) {
  const TensorAccess& access = output.access;
  // Must precede the read, since the execution may have left the newest data on another device.
  runner.tensor_on_device(access.name, access.device);
  const std::uint8_t* data = runner.get_tensor_data_ptr(access.name, access.device);
  if (access.frame_bytes > 0) {
    // With one_frame the offset stays 0 and the frame overwrites the last one; otherwise frame 3
    // of 16 bytes lands at byte 48.
    const std::size_t at = output.one_frame ? 0 : static_cast<std::size_t>(frame) * access.frame_bytes;
    if (access.streams > 1) {
      copy_to_rows(access, data, output.frames + at);
    } else {
      std::memcpy(output.frames + at, data, access.frame_bytes);
    }
  }
}

std::string names_of(const std::vector<GraphTensor>& tensors) {
  std::string text;
  for (const GraphTensor& tensor : tensors) text += (text.empty() ? "'" : ", '") + printable(tensor.name) + "'";
  return text.empty() ? "none" : text;
}

int index_of(const std::vector<GraphTensor>& tensors, const std::string& name) {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    // The first match wins if a name occurs twice.
    if (tensors[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int int_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // A missing, non-integer (3.0 included), negative or oversized field reads as 0, the same as an
  // absent one. The range is tested on 64 bits, before the cast to int could cut the value.
  if (it == object.end() || !it->is_number_integer()) return 0;
  const auto value = it->get<std::int64_t>();
  return value < 0 || value > 1000000000 ? 0 : static_cast<int>(value);
}

// A frame of `streams` parallel streams in a CPU copy (channels outer of
// positions, one frame): moved row by row as (B, C) (TensorAccess::streams).
void as_stream_rows(TensorAccess& access, int streams) {
  const DeviceTensor& d = access.descriptor;
  // Leaves the access as it was, to be copied as one block, unless there are parallel streams, a
  // CPU copy and a layout tag with one letter per axis.
  if (streams <= 1 || access.device != DeviceType::DNNL || d.layout_tag.size() != d.shape.size()) return;
  // The rank serves as "not found" for f and c, as no axis has that index.
  std::size_t f = d.shape.size(), c = f, stride = 1;
  std::vector<std::size_t> strides(d.shape.size());
  // Walks from the last axis to the first, as in C order the last has stride 1; afterwards
  // `stride` is the element count. Shape (3, 2) with tag "cf" gives strides 2 and 1, so for 2
  // streams stream_stride is 1, channel_stride 2 and the shape becomes (2, 3).
  for (std::size_t i = d.shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= static_cast<std::size_t>(d.shape[i]);
    if (d.layout_tag[i] == 'f') f = i;
    if (d.layout_tag[i] == 'c') c = i;
  }
  if (f == d.shape.size() || c == d.shape.size() || d.shape[f] != streams) return;
  // Passes only if the remaining axes multiply to 1; otherwise the two strides would not reach
  // every element.
  if (stride != static_cast<std::size_t>(d.shape[f]) * static_cast<std::size_t>(d.shape[c])) return;  // one frame
  access.streams = static_cast<std::size_t>(streams);
  access.stream_stride = strides[f];
  access.channel_stride = strides[c];
  // The shape checks and run_shape now see (B, C), and the row copies take the channel count from
  // its last axis. frame_bytes stays right because the element count is the same.
  access.shape = {static_cast<std::size_t>(d.shape[f]), static_cast<std::size_t>(d.shape[c])};
}

}  // namespace

bool RunPlan::has_tensor(const std::string& name) const { return tensor_names.count(name) != 0; }
int RunPlan::input_index(const std::string& name) const { return index_of(io.inputs, name); }
int RunPlan::output_index(const std::string& name) const { return index_of(io.outputs, name); }
std::string RunPlan::input_names() const { return names_of(io.inputs); }
std::string RunPlan::output_names() const { return names_of(io.outputs); }

TensorAccess RunPlan::access(Runner& runner, const std::string& name) const {
  // Raises the problem stored by make_run_plan, so an unreachable tensor fails only when it is
  // asked for.
  const auto planned = [](const TensorAccess& access, const std::string& problem) {
    if (!problem.empty()) throw std::runtime_error(problem);
    return access;
  };
  // Inputs are searched first, so a name that is both input and output gets the input's access.
  const int in = input_index(name);
  if (in >= 0) return planned(inputs[static_cast<std::size_t>(in)], input_problems[static_cast<std::size_t>(in)]);
  const int out = output_index(name);
  if (out >= 0) return planned(outputs[static_cast<std::size_t>(out)], output_problems[static_cast<std::size_t>(out)]);
  // An access made here is not passed through as_stream_rows, unlike those kept in the plan.
  return tensor_access(runner, description, name);
}

RunPlan make_run_plan(Runner& runner) {
  RunPlan plan;
  plan.description = describe(runner);
  for (const TensorDescription& tensor : plan.description.tensors) plan.tensor_names.insert(tensor.name);
  plan.io = graph_io(plan.description);
  // Fills accesses and problems in step with the tensors. Both entries are added before the try,
  // so a failure leaves the indexes aligned with io.inputs and io.outputs, which access() relies
  // on. Exceptions other than std::runtime_error pass through.
  const auto reach = [&](const std::vector<GraphTensor>& tensors, std::vector<TensorAccess>& accesses,
                         std::vector<std::string>& problems) {
    for (const GraphTensor& tensor : tensors) {
      accesses.emplace_back();
      problems.emplace_back();
      try {
        accesses.back() = tensor_access(runner, plan.description, tensor.name);
      } catch (const std::runtime_error& e) {
        accesses.back().name = tensor.name;
        problems.back() = e.what();
      }
    }
  };
  reach(plan.io.inputs, plan.inputs, plan.input_problems);
  reach(plan.io.outputs, plan.outputs, plan.output_problems);
  plan.onnx_outputs = onnx::stored_io_shapes(runner, /*outputs=*/true);
  const std::vector<onnx::IoTensor> onnx_inputs = onnx::stored_io_shapes(runner, /*outputs=*/false);
  // A damaged metadata record reads as none (metadata() says "{}").
  const nlohmann::json meta = nlohmann::json::parse(metadata(plan.description), nullptr, /*allow_exceptions=*/false);
  // A failed parse yields a discarded value, which is not an object, so delay and warm_up stay 0
  // and the rank below decides the mode.
  if (meta.is_object()) {
    const auto mode = meta.find("mode");
    // Another string than these two is ignored, which leaves the mode to the rank.
    if (mode != meta.end() && mode->is_string() && (*mode == "frame" || *mode == "stream")) {
      plan.mode = mode->get<std::string>();
    }
    plan.delay = int_field(meta, "delay");
    plan.warm_up = int_field(meta, "warm_up");
    const int streams = int_field(meta, "streams");
    for (TensorAccess& access : plan.inputs) as_stream_rows(access, streams);
    for (TensorAccess& access : plan.outputs) as_stream_rows(access, streams);
  }
  // Only the first ONNX input is looked at.
  if (plan.mode.empty() && !onnx_inputs.empty()) {
    plan.mode = onnx_inputs.front().shape.size() == 2 ? "stream" : "frame";
  }
  // Clears a mode found in the metadata as well; delay and warm_up keep their values.
  if (onnx_inputs.empty() && plan.onnx_outputs.empty()) plan.mode.clear();  // not an imported model
  return plan;
}

std::vector<std::size_t> run_shape(const TensorAccess& access, int steps) {
  std::vector<std::size_t> shape = access.shape;
  // A tensor of shape (4,) gives (3, 4) for 3 steps and stays (4,) for 0.
  if (steps > 0) shape.insert(shape.begin(), static_cast<std::size_t>(steps));
  return shape;
}

// Compares the shapes with the 1s removed: (1, 8, 64) and (1, 8, 1, 64) both become (8, 64) and
// match, while (64, 8) does not, since order counts. For a single step the step axis may therefore
// be left out.
bool same_but_unit_axes(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  auto squeezed = [](const std::vector<std::size_t>& shape) {
    std::vector<std::size_t> out;
    for (std::size_t d : shape) {
      if (d != 1) out.push_back(d);
    }
    return out;
  };
  return squeezed(a) == squeezed(b);
}

std::string input_mismatch(const TensorAccess& access, const std::string& dtype,
                           const std::vector<std::size_t>& shape, int steps) {
  // The element type has to match exactly, as nothing here converts values.
  const std::vector<std::size_t> expected = run_shape(access, steps);
  // Size-1 axes removed or added leave the C-order bytes as they are: an
  // ONNX (1, C, L) frame fits a CPU copy (1, C, 1, L).
  if (dtype == npy::dtype_name(access.dtype) && same_but_unit_axes(shape, expected)) return "";
  std::string message = "the array is " + npy::shape_text(shape) + " of " + dtype +
                        ", the tensor's " + device_name(access.device) + " copy needs " +
                        npy::shape_text(expected) + " of " + npy::dtype_name(access.dtype);
  if (steps > 0) message += " (one frame per step, step axis first)";
  return message;
}

std::vector<std::size_t> output_shape(const TensorAccess& access, const std::vector<onnx::IoTensor>& onnx_shapes,
                                      int steps) {
  // The ONNX shape is taken only if it holds the same elements in the same order. For 10 steps, an
  // own shape (1, 8, 1, 64) and an ONNX shape (1, 8, 64) give (10, 1, 8, 64); without a match the
  // tensor's own shape is returned.
  const std::vector<std::size_t> own = run_shape(access, steps);
  for (const onnx::IoTensor& io : onnx_shapes) {
    if (io.name != access.name) continue;
    std::vector<std::size_t> shape(io.shape.begin(), io.shape.end());
    if (steps > 0) shape.insert(shape.begin(), static_cast<std::size_t>(steps));
    if (same_but_unit_axes(shape, own)) return shape;
  }
  return own;
}

void run_batch(Runner& runner, DeviceType device, int count, const std::vector<RunInput>& inputs,
               const std::vector<RunOutput>& outputs) {
  // The item selects the frame but is not passed to execute, so each item is a whole run of the
  // graph. There is no callback, so a one_frame output would end up with the last item only.
  for (int item = 0; item < count; ++item) {
    for (const RunInput& input : inputs) feed(runner, input, item);
    runner.execute(device);
    for (const RunOutput& output : outputs) collect(runner, output, item);
  }
}

bool holds_non_finite(npy::DType dtype, const std::uint8_t* data, std::size_t bytes) {
  if (dtype != npy::DType::Float32) return false;
  bool found = false;
  // Reads through memcpy because a byte pointer need not be aligned for float. Fewer than four
  // trailing bytes are ignored.
  for (std::size_t at = 0; at + sizeof(float) <= bytes; at += sizeof(float)) {
    float value;
    std::memcpy(&value, data + at, sizeof value);
    found = found || !std::isfinite(value);
  }
  return found;
}

std::string non_finite_warning(const std::string& what, const std::string& ware) {
  return what + " holds NaN or infinite values: " +
         (device_of_ware(ware) == DeviceType::DNNL ? std::string("the CPU (DNNL) carries them into the outputs")
                                                   : std::string("the accelerator (" + ware +
                                                                 ") saturates them to its integer limits"));
}

void run_steps(Runner& runner, DeviceType device, int steps, const std::vector<RunInput>& inputs,
               const std::vector<RunOutput>& outputs, const std::function<void(int)>& on_step) {
  // One whole execution on frame 0, reported to on_step as 1 step done.
  if (steps == 0) {
    for (const RunInput& input : inputs) feed(runner, input, 0);
    runner.execute(device);
    for (const RunOutput& output : outputs) collect(runner, output, 0);
    if (on_step) on_step(1);
    return;
  }
  for (int step = 0; step < steps; ++step) {
    for (const RunInput& input : inputs) feed(runner, input, step);
    // The index goes to the runner too, which selects its step-by-step execution.
    runner.execute(step, device);
    for (const RunOutput& output : outputs) collect(runner, output, step);
    // Called after collect and before the next step, the moment at which a one_frame buffer holds
    // this step's data and can be emptied.
    if (on_step) on_step(step + 1);
  }
}

}  // namespace host
}  // namespace quorvex
