// The keyword-spotting-shaped streaming graph of the demo, for any host
// program that wants it (the demo, the soak run, the reliability tests):
//
//   x (1 frame: 10 frequencies x 32 channels)
//   -> Pad1D on t: the last 4 frames, oldest first           hist
//   -> BatchedConv1D over the window, ReLU                    h1
//   -> Conv1D along frequency (kernel 3), identity            h2
//   -> Pad1D on f back to 10 frequencies                      h3
//   -> Add h1 + h3 (the skip path)                            y
//
// The accelerator's activations are PWL tables designed with
// quorvex::pwl::PwlDesignOpt16. Only the public headers are used.
#pragma once

#include <quorvex/quorvex.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kws {

using quorvex::Activation;
using quorvex::DataType;
using quorvex::DeviceTensor;
using quorvex::DeviceType;
using Shape = std::vector<std::int32_t>;

constexpr int kFrequencies = 10;
constexpr int kChannels = 32;
constexpr int kWindow = 4;
constexpr int kKernel = 3;
constexpr int kFrameElems = kFrequencies * kChannels;

// Activations carry 3 integer bits, weights 1: both stay well inside 16 bits.
constexpr float kActScale = 4096.0f;
constexpr float kWeightScale = 16384.0f;
constexpr float kAccScale = kActScale * kWeightScale;

// Where each tensor lives in the two pools. The pools are sized from the
// plan, so it is laid out before anything is declared.
struct PlannedTensor {
  std::string name;
  DeviceTensor gna2, dnnl;
  int pwl_segments = 0;  // a PWL table (accelerator only) when not 0
  std::vector<quorvex::pwl::_pwl_segment_t> segments;
};

class Plan {
 public:
  // A tensor with shape `ntfc` in layout "ntfc" on the accelerator and in
  // `cpu_layout` (the same letters reordered) on the CPU; an empty
  // cpu_layout keeps it off the CPU.
  void tensor(const std::string& name, Shape shape, const std::string& gna2_layout,
              const std::string& cpu_layout, float scale, DataType type = DataType::Int16) {
    PlannedTensor t;
    t.name = name;
    t.gna2 = place(DeviceType::GNA2, shape, gna2_layout, type, scale, m_gna2_bytes);
    if (!cpu_layout.empty()) {
      Shape cpu_shape;
      for (char letter : cpu_layout) cpu_shape.push_back(shape[gna2_layout.find(letter)]);
      t.dnnl = place(DeviceType::DNNL, cpu_shape, cpu_layout, DataType::Float32, scale,
                     m_dnnl_bytes);
    }
    m_tensors.push_back(std::move(t));
  }

  // A PWL table designed for `kind` between the two scales.
  void pwl(const std::string& name, std::uint8_t kind, float in_scale, float out_scale) {
    quorvex::pwl::DnnActivation activation{};
    activation.type = kind;
    std::vector<quorvex::pwl::_pwl_segment_t> segments(64);
    quorvex::pwl::PwlDesignOpt16(activation, segments, in_scale, out_scale);
    // The design fills the list's tail with zero segments.
    while (segments.size() > 1 && segments.back().x_base == 0 && segments.back().y_base == 0 &&
           segments.back().slope == 0)
      segments.pop_back();
    PlannedTensor t;
    t.name = name;
    t.pwl_segments = static_cast<int>(segments.size());
    t.gna2.offset = static_cast<std::int32_t>(m_gna2_bytes);
    m_gna2_bytes += (segments.size() * sizeof segments[0] + 63) / 64 * 64;
    t.segments = std::move(segments);
    m_tensors.push_back(std::move(t));
  }

  void declare(quorvex::Runner& runner) const {
    runner.alloc_memory(m_gna2_bytes, m_dnnl_bytes);
    for (const PlannedTensor& t : m_tensors) {
      if (t.pwl_segments > 0) {
        runner.add_pwl_tensor(t.name, t.pwl_segments, t.gna2.offset);
        std::memcpy(runner.get_tensor_data_ptr(t.name, DeviceType::GNA2), t.segments.data(),
                    t.segments.size() * sizeof t.segments[0]);
      } else {
        runner.add_tensor(t.name, t.gna2, t.dnnl);
      }
    }
  }

  std::uint32_t gna2_bytes() const { return m_gna2_bytes; }
  std::uint32_t dnnl_bytes() const { return m_dnnl_bytes; }

 private:
  static DeviceTensor place(DeviceType device, const Shape& shape, const std::string& layout,
                            DataType type, float scale, std::uint32_t& next) {
    DeviceTensor t;
    t.device_type = device;
    t.shape = shape;
    t.data_type = type;
    t.layout_tag.assign(layout.begin(), layout.end());
    t.scale_factor = scale;
    t.raw_bytes = t.calculate_bytes(device);
    t.tensor_bytes = t.calculate_bytes(device);
    t.offset = static_cast<std::int32_t>(next);
    next += static_cast<std::uint32_t>((t.tensor_bytes + 63) / 64 * 64);
    return t;
  }

  std::vector<PlannedTensor> m_tensors;
  std::uint32_t m_gna2_bytes = 0;
  std::uint32_t m_dnnl_bytes = 0;
};

// A fixed pseudo-random walk, so that every runner gets the same weights.
inline std::vector<float> weights(std::size_t count, float magnitude, std::uint32_t seed) {
  std::vector<float> values(count);
  for (float& value : values) {
    seed = seed * 1664525u + 1013904223u;
    value = magnitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return values;
}

// The CPU copies of the weights are oneDNN-ordered: c', c, k_f, k_t.
inline std::vector<float> to_cpu_order(const std::vector<float>& otfi, int out, int kt, int kf,
                                       int in) {
  std::vector<float> oift(otfi.size());
  for (int o = 0; o < out; ++o)
    for (int t = 0; t < kt; ++t)
      for (int f = 0; f < kf; ++f)
        for (int i = 0; i < in; ++i)
          oift[((o * in + i) * kf + f) * kt + t] = otfi[((o * kt + t) * kf + f) * in + i];
  return oift;
}

inline void write(quorvex::Runner& runner, const std::string& name,
                  const std::vector<float>& values) {
  std::memcpy(runner.get_tensor_data_ptr(name, DeviceType::DNNL), values.data(),
              values.size() * sizeof(float));
  runner.set_tensor_current_device(name, DeviceType::DNNL);
}

// Reads into `values` (resized to `count`), converting to the CPU first.
inline void read_into(quorvex::Runner& runner, const std::string& name, std::size_t count,
                      std::vector<float>& values) {
  runner.tensor_on_device(name, DeviceType::DNNL);
  values.resize(count);
  std::memcpy(values.data(), runner.get_tensor_data_ptr(name, DeviceType::DNNL),
              count * sizeof(float));
}

inline std::vector<float> read(quorvex::Runner& runner, const std::string& name,
                               std::size_t count) {
  std::vector<float> values;
  read_into(runner, name, count, values);
  return values;
}

// A moving pattern over frequency and channels, in the CPU order of x
// (channels outermost): the features of one frame.
inline void frame_into(int step, std::vector<float>& x) {
  x.resize(kFrameElems);
  for (int c = 0; c < kChannels; ++c)
    for (int f = 0; f < kFrequencies; ++f)
      x[c * kFrequencies + f] =
          0.8f * std::sin(0.35f * static_cast<float>(step) + 0.6f * static_cast<float>(f) +
                          0.17f * static_cast<float>(c));
}

inline std::vector<float> frame(int step) {
  std::vector<float> x;
  frame_into(step, x);
  return x;
}

// The tensor layout of the graph, with the pool sizes it needs.
inline Plan plan() {
  const int f = kFrequencies, c = kChannels, t = kWindow, n = kFrameElems;
  Plan plan;
  // Activations: ntfc on the accelerator, ncft on the CPU, where oneDNN
  // convolves along time (width) and frequency (height).
  plan.tensor("x", {1, 1, f, c}, "ntfc", "ncft", kActScale);
  plan.tensor("hist", {1, t, f, c}, "ntfc", "ncft", kActScale);
  plan.tensor("h1", {1, 1, f, c}, "ntfc", "ncft", kActScale);
  plan.tensor("h2", {1, 1, f - kKernel + 1, c}, "ntfc", "ncft", kActScale);
  plan.tensor("h3", {1, 1, f, c}, "ntfc", "ncft", kActScale);
  plan.tensor("y", {1, 1, f, c}, "ntfc", "ncft", kActScale);
  // The window convolution: weights c', t, 1, c and their accelerator order
  // c', 1, c, t (the live tensor reorders the same floats), the transposed
  // window as the accelerator's scratch space.
  plan.tensor("w1", {c, t, 1, c}, "otfi", "oift", kWeightScale);
  plan.tensor("w1t", {c, 1, c, t}, "ofit", "oift", kWeightScale);
  plan.tensor("b1", {c}, "c", "c", kAccScale, DataType::Int32);
  plan.tensor("h1t", {1, f, c, t}, "nfct", "", kActScale);
  plan.pwl("relu", quorvex::pwl::kActRelu, kAccScale, kActScale);
  // The frequency convolution.
  plan.tensor("w2", {c, 1, kKernel, c}, "otfi", "oift", kWeightScale);
  plan.tensor("b2", {c}, "c", "c", kAccScale, DataType::Int32);
  plan.pwl("identity", quorvex::pwl::kActIdentity, kAccScale, kActScale);
  // The skip-path sum: unit weights, no bias, a 32-bit intermediate.
  plan.tensor("aw0", {n}, "c", "c", 1.0f);
  plan.tensor("aw1", {n}, "c", "c", 1.0f);
  plan.tensor("ab0", {n}, "c", "c", 1.0f, DataType::Int32);
  plan.tensor("ab1", {n}, "c", "", 1.0f, DataType::Int32);
  plan.pwl("unit", quorvex::pwl::kActIdentity, kActScale, kActScale);
  return plan;
}

// Declares the whole graph on `runner`: pools, tensors, weights, operators.
inline void declare(quorvex::Runner& runner) {
  const int c = kChannels, t = kWindow, n = kFrameElems;
  plan().declare(runner);
  const auto w1 = weights(static_cast<std::size_t>(c * t * c), 0.12f, 1);
  write(runner, "w1", to_cpu_order(w1, c, t, 1, c));
  write(runner, "w1t", to_cpu_order(w1, c, t, 1, c));
  write(runner, "b1", weights(static_cast<std::size_t>(c), 0.05f, 2));
  write(runner, "w2", to_cpu_order(weights(static_cast<std::size_t>(c * kKernel * c), 0.1f, 3),
                                   c, 1, kKernel, c));
  write(runner, "b2", weights(static_cast<std::size_t>(c), 0.05f, 4));
  write(runner, "aw0", std::vector<float>(n, 1.0f));
  write(runner, "aw1", std::vector<float>(n, 1.0f));
  write(runner, "ab0", std::vector<float>(n, 0.0f));

  Activation relu;
  relu.type = Activation::RELU;
  Activation identity;
  identity.type = Activation::IDENTITY;
  runner.add_operator_Pad1D("history", 0, "x", "hist", 't', {t - 1, 0});
  runner.add_operator_BatchedConv1D("window", 0, "hist", "h1", "w1", "b1", "relu", "h1t", "w1t",
                                    1, {0, 0}, relu);
  runner.add_operator_Conv1D("frequency", 0, "h1", "h2", "w2", "b2", "identity", 1, {0, 0},
                             identity);
  runner.add_operator_Pad1D("pad", 0, "h2", "h3", 'f', {1, 1});
  runner.add_operator_Add("skip", 0, "h1", "h3", "y", "aw0", "ab0", "aw1", "ab1", "unit");
}

// A runner for `ware` with the whole graph declared.
inline std::unique_ptr<quorvex::Runner> build(const std::string& ware) {
  auto runner = quorvex::Runner::create("kws", ware);
  declare(*runner);
  return runner;
}

// One stream step: frame `step` in, execute on `device`, y out.
inline void step(quorvex::Runner& runner, int step, DeviceType device, std::vector<float>& x,
                 std::vector<float>& y) {
  frame_into(step, x);
  write(runner, "x", x);
  runner.execute(step, device);
  read_into(runner, "y", kFrameElems, y);
}

}  // namespace kws
