// A stream model stepped as a host streams it, shared by the benchmarks that
// time imported models (bench_imported, bench_idle): the demo graph, or a
// stream fixture of tests/data/DIR imported in stream mode with its
// calibration data, a frame written on the CPU copy of the input per step,
// every output asked for on the CPU.
#pragma once

#include "../examples/kws_graph.h"
#include "npy.h"

#include <quorvex/onnx.h>
#include <quorvex/quorvex.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// The subject name that stands for the demo graph (built, not imported).
constexpr const char* kDemo = "demo";

inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

inline std::vector<float> floats_of(const quorvex::npy::Array& array) {
  if (array.dtype != quorvex::npy::DType::Float32) throw std::runtime_error("bench: float32 data expected");
  std::vector<float> values(array.element_count());
  std::memcpy(values.data(), array.data.data(), values.size() * sizeof(float));
  return values;
}

struct Stream {
  std::unique_ptr<quorvex::Runner> runner;
  quorvex::DeviceType device = quorvex::DeviceType::DNNL;
  std::string input;
  std::vector<std::string> outputs;
  std::vector<float> frames;  // frame_values per frame, in turn
  std::size_t frame_values = 0;
  float* target = nullptr;
  int step = 0;

  void run_step() {
    const std::size_t count = frames.size() / frame_values;
    std::memcpy(target, frames.data() + static_cast<std::size_t>(step) % count * frame_values,
                frame_values * sizeof(float));
    runner->set_tensor_current_device(input, quorvex::DeviceType::DNNL);
    runner->execute(step++, device);
    for (const std::string& output : outputs) runner->tensor_on_device(output, quorvex::DeviceType::DNNL);
  }
};

// Fills `stream` with the subject `name` (kDemo, or NAME.onnx, NAME.cal.npy
// and NAME.in.npy in tests/data/`dir`) on `ware`; no step has run yet.
inline void open_stream(Stream& stream, const std::string& dir, const std::string& name, const std::string& ware) {
  stream.device = ware == "DNNL" ? quorvex::DeviceType::DNNL : quorvex::DeviceType::GNA2;
  if (name == kDemo) {
    stream.runner = kws::build(ware);
    stream.input = "x";
    stream.outputs = {"y"};
    for (int step = 0; step < 64; ++step) {
      const std::vector<float> frame = kws::frame(step);
      stream.frames.insert(stream.frames.end(), frame.begin(), frame.end());
      stream.frame_values = frame.size();
    }
  } else {
    const std::string path = std::string(QUORVEX_TEST_DATA_DIR) + "/" + dir + "/" + name;
    const quorvex::npy::Array calibration = quorvex::npy::load(path + ".cal.npy");
    const quorvex::npy::Array test = quorvex::npy::load(path + ".in.npy");
    quorvex::onnx::ImportOptions options;
    options.mode = quorvex::onnx::Mode::Stream;
    options.ware = ware;
    options.calibration = floats_of(calibration);
    for (std::size_t d : calibration.shape) options.calibration_shape.push_back(static_cast<std::int64_t>(d));
    quorvex::onnx::ImportResult imported = quorvex::onnx::import_file(path + ".onnx", options);
    stream.runner = std::move(imported.runner);
    stream.input = imported.input.name;
    for (const quorvex::onnx::IoTensor& output : imported.outputs) stream.outputs.push_back(output.name);
    stream.frames = floats_of(test);
    stream.frame_values = test.shape.empty() ? 1 : test.element_count() / test.shape[0];
  }
  stream.target =
      reinterpret_cast<float*>(stream.runner->get_tensor_data_ptr(stream.input, quorvex::DeviceType::DNNL));
  if (stream.target == nullptr) throw std::runtime_error("bench: " + name + ": the input has no CPU copy");
}

}  // namespace bench
