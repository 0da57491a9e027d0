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
// It is declared through the graph builder (quorvex/builder.h), which
// places the tensors, quantises the weights and designs the accelerator's
// activation tables. Only the public headers are used.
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
using quorvex::DeviceType;

constexpr int kFrequencies = 10;
constexpr int kChannels = 32;
constexpr int kWindow = 4;
constexpr int kKernel = 3;
constexpr int kFrameElems = kFrequencies * kChannels;

// Activations carry 3 integer bits, weights 1: both stay well inside 16 bits.
constexpr float kActScale = 4096.0f;
constexpr float kWeightScale = 16384.0f;
constexpr float kAccScale = kActScale * kWeightScale;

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

// The graph in the builder's terms. The CPU keeps the activations in
// (n, c, f, t) order, where oneDNN convolves along time (width) and
// frequency (height); the builder places everything in the two pools.
inline quorvex::builder::GraphBuilder graph() {
  using quorvex::builder::Act;
  using quorvex::builder::Conv;
  using quorvex::builder::Tensor;
  const int f = kFrequencies, c = kChannels, t = kWindow;
  quorvex::builder::GraphBuilder b("kws", quorvex::builder::CpuLayout::ncft);
  const Tensor x = b.input("x", {1, f, c}, kActScale);
  const Tensor hist = b.history("hist", x, t);

  // The window convolution; the walk gives the weights as c', t, c and the
  // builder takes them as c', c, t.
  Conv window;
  window.out_channels = c;
  window.kernel = t;
  window.weights = to_cpu_order(weights(static_cast<std::size_t>(c * t * c), 0.12f, 1), c, t, 1, c);
  window.bias = weights(static_cast<std::size_t>(c), 0.05f, 2);
  window.activation = Act::Relu;
  window.weight_scale = kWeightScale;
  window.out_scale = kActScale;
  const Tensor h1 = b.window_conv("h1", hist, window);

  // The frequency convolution.
  Conv frequency;
  frequency.out_channels = c;
  frequency.kernel = kKernel;
  frequency.weights =
      to_cpu_order(weights(static_cast<std::size_t>(c * kKernel * c), 0.1f, 3), c, 1, kKernel, c);
  frequency.bias = weights(static_cast<std::size_t>(c), 0.05f, 4);
  frequency.activation = Act::Identity;
  frequency.weight_scale = kWeightScale;
  frequency.out_scale = kActScale;
  const Tensor h2 = b.conv1d("h2", h1, frequency);

  // Back to 10 frequencies, then the skip-path sum.
  const Tensor h3 = b.pad("h3", h2, 1, 1);
  b.add("y", h1, h3, {kActScale});

  // The names the demo's models have always had (hosts and scripts read
  // h1t and list the operators by these names).
  const char* const tensor_names[][2] = {
      {"h1.w", "w1"}, {"h1.wt", "w1t"}, {"h1.b", "b1"}, {"h1.xt", "h1t"}, {"h1.pwl", "relu"},
      {"h2.w", "w2"}, {"h2.b", "b2"}, {"h2.pwl", "identity"}, {"y.w0", "aw0"}, {"y.w1", "aw1"},
      {"y.b0", "ab0"}, {"y.b1", "ab1"}, {"y.pwl", "unit"}};
  for (const auto& names : tensor_names) b.rename_tensor(names[0], names[1]);
  const char* const operator_names[][2] = {
      {"hist", "history"}, {"h1", "window"}, {"h2", "frequency"}, {"h3", "pad"}, {"y", "skip"}};
  for (const auto& names : operator_names) b.rename_operator(names[0], names[1]);
  return b;
}

// Declares the whole graph on `runner`: pools, tensors, weights, operators.
inline void declare(quorvex::Runner& runner) { graph().declare(runner); }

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
