#include "run_session.h"

#include <cstring>

namespace quorvex {
namespace host {
namespace {

void feed(Runner& runner, const RunInput& input, int frame) {
  const TensorAccess& access = input.access;
  std::uint8_t* data = runner.get_tensor_data_ptr(access.name, access.device);
  if (access.frame_bytes > 0) {
    std::memcpy(data, input.frames + static_cast<std::size_t>(frame) * access.frame_bytes, access.frame_bytes);
  }
  runner.set_tensor_current_device(access.name, access.device);
}

void collect(Runner& runner, const RunOutput& output, int frame) {
  const TensorAccess& access = output.access;
  runner.tensor_on_device(access.name, access.device);
  const std::uint8_t* data = runner.get_tensor_data_ptr(access.name, access.device);
  if (access.frame_bytes > 0) {
    std::memcpy(output.frames + static_cast<std::size_t>(frame) * access.frame_bytes, data, access.frame_bytes);
  }
}

}  // namespace

std::vector<std::size_t> run_shape(const TensorAccess& access, int steps) {
  std::vector<std::size_t> shape = access.shape;
  if (steps > 0) shape.insert(shape.begin(), static_cast<std::size_t>(steps));
  return shape;
}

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
  const std::vector<std::size_t> own = run_shape(access, steps);
  for (const onnx::IoTensor& io : onnx_shapes) {
    if (io.name != access.name) continue;
    std::vector<std::size_t> shape(io.shape.begin(), io.shape.end());
    if (steps > 0) shape.insert(shape.begin(), static_cast<std::size_t>(steps));
    if (same_but_unit_axes(shape, own)) return shape;
  }
  return own;
}

void run_steps(Runner& runner, DeviceType device, int steps, const std::vector<RunInput>& inputs,
               const std::vector<RunOutput>& outputs, const std::function<void(int)>& on_step) {
  if (steps == 0) {
    for (const RunInput& input : inputs) feed(runner, input, 0);
    runner.execute(device);
    for (const RunOutput& output : outputs) collect(runner, output, 0);
    return;
  }
  for (int step = 0; step < steps; ++step) {
    for (const RunInput& input : inputs) feed(runner, input, step);
    runner.execute(step, device);
    for (const RunOutput& output : outputs) collect(runner, output, step);
    if (on_step) on_step(step + 1);
  }
}

}  // namespace host
}  // namespace quorvex
