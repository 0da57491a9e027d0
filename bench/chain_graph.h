// Graphs the runtime benchmarks run besides the example programs' streaming
// graph (examples/kws_graph.h): chains of N small convolutions, declared
// through the public runner by hand, so that each operator can have a start
// step of its own.
#pragma once

#include "../examples/kws_graph.h"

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


// `count` 1 x 1 convolutions of a 4 x 32 frame, one after another. With
// `group_per_operator` each starts at its own step, which closes the
// accelerator group at every operator: one request per operator instead of
// one for the chain.
struct ChainGraph {
  static constexpr int kFrequencies = 4;
  static constexpr int kChannels = 32;
  static constexpr float kActScale = 4096.0f;
  static constexpr float kWeightScale = 16384.0f;

  static std::unique_ptr<quorvex::Runner> build(const std::string& ware, int count, bool group_per_operator) {
    const int f = kFrequencies, c = kChannels;
    Plan plan;
    for (int i = 0; i <= count; ++i) plan.tensor("t" + std::to_string(i), {1, 1, f, c}, "ntfc", "ncft", kActScale);
    plan.tensor("w", {c, 1, 1, c}, "otfi", "oift", kWeightScale);
    plan.tensor("b", {c}, "c", "c", kActScale * kWeightScale, DataType::Int32);
    plan.pwl("identity", quorvex::pwl::kActIdentity, kActScale * kWeightScale, kActScale);
    auto runner = quorvex::Runner::create("chain", ware);
    plan.declare(*runner);
    kws::write(*runner, "w", kws::to_cpu_order(kws::weights(static_cast<std::size_t>(c * c), 0.05f, 7), c, 1, 1, c));
    kws::write(*runner, "b", std::vector<float>(c, 0.0f));
    Activation identity;
    identity.type = Activation::IDENTITY;
    for (int i = 0; i < count; ++i) {
      runner->add_operator_Conv1D("conv" + std::to_string(i), group_per_operator ? i : 0, "t" + std::to_string(i),
                                  "t" + std::to_string(i + 1), "w", "b", "identity", 1, {0, 0}, identity);
    }
    return runner;
  }

  static std::vector<float> frame(int step) {
    return kws::weights(static_cast<std::size_t>(kFrequencies * kChannels), 0.5f, 100 + static_cast<std::uint32_t>(step));
  }
};

}  // namespace bench
