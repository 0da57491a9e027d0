// Graphs the runtime benchmarks run, declared through the public runner:
// the keyword-spotting-shaped streaming graph of the example program (a
// 4-frame history of 10 x 32 features, a window convolution, a frequency
// convolution, padding and a skip sum) and chains of N small convolutions.
#pragma once

#include <quorvex/quorvex.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bench {

using quorvex::Activation;
using quorvex::DataType;
using quorvex::DeviceTensor;
using quorvex::DeviceType;
using Shape = std::vector<std::int32_t>;

// Where each tensor lives in the two pools, laid out before the pools exist.
class Plan {
 public:
  // Takes `shape` in the order of gna2_layout's letters. Every letter of cpu_layout must also
  // occur there, since each one is looked up in it to find its dimension. The CPU copy is Float32
  // whatever `type` is, so `type` affects the accelerator copy alone.
  void tensor(const std::string& name, const Shape& shape, const std::string& gna2_layout,
              const std::string& cpu_layout, float scale, DataType type = DataType::Int16) {
    Planned t;
    t.name = name;
    t.gna2 = place(DeviceType::GNA2, shape, gna2_layout, type, scale, m_gna2_bytes);
    // An empty cpu_layout leaves dnnl at its defaults and takes nothing from the CPU pool.
    if (!cpu_layout.empty()) {
      Shape cpu_shape;
      // {1, 1, 10, 32} in "ntfc" becomes {1, 32, 10, 1} for "ncft".
      for (char letter : cpu_layout) cpu_shape.push_back(shape[gna2_layout.find(letter)]);
      t.dnnl = place(DeviceType::DNNL, cpu_shape, cpu_layout, DataType::Float32, scale, m_dnnl_bytes);
    }
    m_tensors.push_back(std::move(t));
  }

  // A PWL table designed for `kind` between the two scales.
  void pwl(const std::string& name, std::uint8_t kind, float in_scale, float out_scale) {
    quorvex::pwl::DnnActivation activation{};
    activation.type = kind;
    std::vector<quorvex::pwl::_pwl_segment_t> segments(64);
    quorvex::pwl::PwlDesignOpt16(activation, segments, in_scale, out_scale);
    // Drops the all-zero segments at the end but keeps at least one, because declare() tells a
    // table from a plain tensor by its segment list not being empty.
    while (segments.size() > 1 && segments.back().x_base == 0 && segments.back().y_base == 0 &&
           segments.back().slope == 0) {
      segments.pop_back();
    }
    Planned t;
    t.name = name;
    t.gna2.offset = static_cast<std::int32_t>(m_gna2_bytes);
    // Rounds the table up to whole 64-byte blocks, so 40 bytes take 64 and 65 take 128. This must
    // come before the move below, which empties `segments`.
    m_gna2_bytes += static_cast<std::uint32_t>((segments.size() * sizeof segments[0] + 63) / 64 * 64);
    t.segments = std::move(segments);
    m_tensors.push_back(std::move(t));
  }

  // Call this after the last tensor() or pwl(): the pools are allocated once, from the totals
  // reached so far. Tables get their contents here; plain tensors are just declared, and the
  // caller fills them afterwards.
  void declare(quorvex::Runner& runner) const {
    runner.alloc_memory(m_gna2_bytes, m_dnnl_bytes);
    for (const Planned& t : m_tensors) {
      if (!t.segments.empty()) {
        runner.add_pwl_tensor(t.name, static_cast<int>(t.segments.size()), t.gna2.offset);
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
  // For a table, `segments` is filled and gna2.offset is the one placement field set; for a plain
  // tensor `segments` stays empty.
  struct Planned {
    std::string name;
    DeviceTensor gna2, dnnl;
    std::vector<quorvex::pwl::_pwl_segment_t> segments;
  };

  // `next` is the pool's running total, read as this tensor's offset and then advanced. It starts
  // at 0 and grows by multiples of 64, so every offset is 64-byte aligned: 100 bytes placed at 640
  // move it to 768.
  static DeviceTensor place(DeviceType device, const Shape& shape, const std::string& layout, DataType type,
                            float scale, std::uint32_t& next) {
    DeviceTensor t;
    t.device_type = device;
    t.shape = shape;
    t.data_type = type;
    t.layout_tag.assign(layout.begin(), layout.end());
    t.scale_factor = scale;
    // The sizes are calculated from the descriptor itself, so its shape, type and layout are
    // filled in first.
    t.raw_bytes = t.calculate_bytes(device);
    t.tensor_bytes = t.calculate_bytes(device);
    t.offset = static_cast<std::int32_t>(next);
    next += static_cast<std::uint32_t>((t.tensor_bytes + 63) / 64 * 64);
    return t;
  }

  std::vector<Planned> m_tensors;
  // Both the next free offset and the pool size needed so far.
  std::uint32_t m_gna2_bytes = 0;
  std::uint32_t m_dnnl_bytes = 0;
};

// A linear congruential generator that wraps modulo 2^32, so a given seed repeats the same values
// on every run. The top 24 bits divided by 2^23 lie in [0, 2); subtracting 1 and scaling gives
// [-magnitude, magnitude).
inline std::vector<float> pseudo_random(std::size_t count, float magnitude, std::uint32_t seed) {
  std::vector<float> values(count);
  for (float& value : values) {
    seed = seed * 1664525u + 1013904223u;
    value = magnitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return values;
}

// otfi weights in the CPU's c', c, k_f, k_t order.
inline std::vector<float> to_cpu_order(const std::vector<float>& otfi, int out, int kt, int kf, int in) {
  // `otfi` must hold out * kt * kf * in values. With kt = 4, kf = 1, in = 32, the element o = 0, t
  // = 1, i = 2 moves from index 34 to index 9.
  std::vector<float> oift(otfi.size());
  for (int o = 0; o < out; ++o)
    for (int t = 0; t < kt; ++t)
      for (int f = 0; f < kf; ++f)
        for (int i = 0; i < in; ++i) oift[((o * in + i) * kf + f) * kt + t] = otfi[((o * kt + t) * kf + f) * in + i];
  return oift;
}

// `values` must already be in the tensor's CPU order and fit its CPU space, as the copy checks
// neither. The tensor needs a CPU placement, so h1t and ab1 can't be written this way. Marking the
// CPU copy current comes after the data is in place.
inline void write(quorvex::Runner& runner, const std::string& name, const std::vector<float>& values) {
  std::memcpy(runner.get_tensor_data_ptr(name, DeviceType::DNNL), values.data(), values.size() * sizeof(float));
  runner.set_tensor_current_device(name, DeviceType::DNNL);
}

struct KwsGraph {
  static constexpr int kFrequencies = 10;
  static constexpr int kChannels = 32;
  static constexpr int kWindow = 4;
  static constexpr int kKernel = 3;
  static constexpr int kFrameElems = kFrequencies * kChannels;
  // At this scale an Int16 activation spans about -8 to 8, and a weight at kWeightScale about -2
  // to 2.
  static constexpr float kActScale = 4096.0f;
  static constexpr float kWeightScale = 16384.0f;
  // A product of activation and weight carries both scales, 2^12 * 2^14 = 2^26. Biases are added
  // to such products and the convolutions' tables read them, so both use this scale.
  static constexpr float kAccScale = kActScale * kWeightScale;

  static std::unique_ptr<quorvex::Runner> build(const std::string& ware) {
    const int f = kFrequencies, c = kChannels, t = kWindow, n = kFrameElems;
    Plan plan;
    plan.tensor("x", {1, 1, f, c}, "ntfc", "ncft", kActScale);
    plan.tensor("hist", {1, t, f, c}, "ntfc", "ncft", kActScale);
    plan.tensor("h1", {1, 1, f, c}, "ntfc", "ncft", kActScale);
    // A kernel of 3 without padding leaves 10 - 3 + 1 = 8 frequencies.
    plan.tensor("h2", {1, 1, f - kKernel + 1, c}, "ntfc", "ncft", kActScale);
    plan.tensor("h3", {1, 1, f, c}, "ntfc", "ncft", kActScale);
    plan.tensor("y", {1, 1, f, c}, "ntfc", "ncft", kActScale);
    plan.tensor("w1", {c, t, 1, c}, "otfi", "oift", kWeightScale);
    // The window weights again, with time innermost on the accelerator to match h1t below. The CPU
    // layout is the same as w1's.
    plan.tensor("w1t", {c, 1, c, t}, "ofit", "oift", kWeightScale);
    plan.tensor("b1", {c}, "c", "c", kAccScale, DataType::Int32);
    plan.tensor("h1t", {1, f, c, t}, "nfct", "", kActScale);
    plan.pwl("relu", quorvex::pwl::kActRelu, kAccScale, kActScale);
    plan.tensor("w2", {c, 1, kKernel, c}, "otfi", "oift", kWeightScale);
    plan.tensor("b2", {c}, "c", "c", kAccScale, DataType::Int32);
    plan.pwl("identity", quorvex::pwl::kActIdentity, kAccScale, kActScale);
    // The sum multiplies each of the 320 elements by a weight of 1 at scale 1, so the products
    // stay at kActScale. That is why "unit" maps kActScale to itself.
    plan.tensor("aw0", {n}, "c", "c", 1.0f);
    plan.tensor("aw1", {n}, "c", "c", 1.0f);
    plan.tensor("ab0", {n}, "c", "c", 1.0f, DataType::Int32);
    plan.tensor("ab1", {n}, "c", "", 1.0f, DataType::Int32);
    plan.pwl("unit", quorvex::pwl::kActIdentity, kActScale, kActScale);

    auto runner = quorvex::Runner::create("kws", ware);
    plan.declare(*runner);
    const auto w1 = pseudo_random(static_cast<std::size_t>(c * t * c), 0.12f, 1);
    write(*runner, "w1", to_cpu_order(w1, c, t, 1, c));
    // w1 and w1t must hold the same weights; change them together.
    write(*runner, "w1t", to_cpu_order(w1, c, t, 1, c));
    write(*runner, "b1", pseudo_random(static_cast<std::size_t>(c), 0.05f, 2));
    write(*runner, "w2",
          to_cpu_order(pseudo_random(static_cast<std::size_t>(c * kKernel * c), 0.1f, 3), c, 1, kKernel, c));
    write(*runner, "b2", pseudo_random(static_cast<std::size_t>(c), 0.05f, 4));
    write(*runner, "aw0", std::vector<float>(n, 1.0f));
    write(*runner, "aw1", std::vector<float>(n, 1.0f));
    write(*runner, "ab0", std::vector<float>(n, 0.0f));

    Activation relu;
    relu.type = Activation::RELU;
    Activation identity;
    identity.type = Activation::IDENTITY;
    // Three earlier frames in front of the new one make up the 4 frames of hist.
    runner->add_operator_Pad1D("history", 0, "x", "hist", 't', {t - 1, 0});
    runner->add_operator_BatchedConv1D("window", 0, "hist", "h1", "w1", "b1", "relu", "h1t", "w1t", 1, {0, 0},
                                       relu);
    runner->add_operator_Conv1D("frequency", 0, "h1", "h2", "w2", "b2", "identity", 1, {0, 0}, identity);
    // One frequency on each side brings 8 back to 10, so h3 matches h1 for the sum.
    runner->add_operator_Pad1D("pad", 0, "h2", "h3", 'f', {1, 1});
    runner->add_operator_Add("skip", 0, "h1", "h3", "y", "aw0", "ab0", "aw1", "ab1", "unit");
    return runner;
  }

  // The features of one frame, in the CPU order of x (channels outermost).
  static std::vector<float> frame(int step) {
    // Index c * 10 + f follows "ncft" with n and t both 1: channel 2, frequency 3 is element 23.
    // The sine keeps values within 0.8, well inside the activation range.
    std::vector<float> x(kFrameElems);
    for (int c = 0; c < kChannels; ++c)
      for (int f = 0; f < kFrequencies; ++f)
        x[c * kFrequencies + f] = 0.8f * std::sin(0.35f * static_cast<float>(step) + 0.6f * static_cast<float>(f) +
                                                  0.17f * static_cast<float>(c));
    return x;
  }
};

// `count` 1 x 1 convolutions of a 4 x 32 frame, one after another. With
// `group_per_operator` each starts at its own step, which closes the
// accelerator group at every operator: one request per operator instead of
// one for the chain.
struct ChainGraph {
  static constexpr int kFrequencies = 4;
  static constexpr int kChannels = 32;
  static constexpr float kActScale = 4096.0f;
  static constexpr float kWeightScale = 16384.0f;

  // All the convolutions share one weight, one bias and one table, so the chain's length adds just
  // activation tensors and operators.
  static std::unique_ptr<quorvex::Runner> build(const std::string& ware, int count, bool group_per_operator) {
    const int f = kFrequencies, c = kChannels;
    Plan plan;
    // A chain of `count` operators needs count + 1 tensors: 3 convolutions use t0 to t3.
    for (int i = 0; i <= count; ++i) plan.tensor("t" + std::to_string(i), {1, 1, f, c}, "ntfc", "ncft", kActScale);
    plan.tensor("w", {c, 1, 1, c}, "otfi", "oift", kWeightScale);
    plan.tensor("b", {c}, "c", "c", kActScale * kWeightScale, DataType::Int32);
    plan.pwl("identity", quorvex::pwl::kActIdentity, kActScale * kWeightScale, kActScale);
    auto runner = quorvex::Runner::create("chain", ware);
    plan.declare(*runner);
    // With both kernel sizes 1 the reordering leaves the 32 x 32 weights in their original order.
    write(*runner, "w", to_cpu_order(pseudo_random(static_cast<std::size_t>(c * c), 0.05f, 7), c, 1, 1, c));
    write(*runner, "b", std::vector<float>(c, 0.0f));
    Activation identity;
    identity.type = Activation::IDENTITY;
    for (int i = 0; i < count; ++i) {
      // Operator i reads t(i) and writes t(i + 1). For a count of 3 the start steps are 0, 1, 2
      // when grouped per operator, and 0, 0, 0 otherwise.
      runner->add_operator_Conv1D("conv" + std::to_string(i), group_per_operator ? i : 0, "t" + std::to_string(i),
                                  "t" + std::to_string(i + 1), "w", "b", "identity", 1, {0, 0}, identity);
    }
    return runner;
  }

  // 128 values within 0.5 of zero, seeded by the step, so a step gives the same frame in both
  // grouping modes.
  static std::vector<float> frame(int step) {
    return pseudo_random(static_cast<std::size_t>(kFrequencies * kChannels), 0.5f, 100 + static_cast<std::uint32_t>(step));
  }
};

}  // namespace bench
