#include "demo_graph.h"

#include <quorvex/pwl.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvex {
namespace cli {
namespace {

using Shape = std::vector<std::int32_t>;

constexpr int kF = DemoGraph::kFrequencies;
constexpr int kC = DemoGraph::kChannels;
constexpr int kN = DemoGraph::kFrameElements;
constexpr int kWindow = 4;
constexpr int kKernel = 3;
constexpr std::int32_t kAlignment = 64;

// Activations keep 3 integer bits, weights 1; a product of the two is what
// the accumulators and the biases hold.
constexpr float kAct = DemoGraph::kActivationScale;
constexpr float kWeight = 16384.0f;
constexpr float kAccumulator = kAct * kWeight;

// One tensor of the graph: its accelerator shape and layout, the CPU layout
// (the same letters reordered; empty: no CPU copy), scale and accelerator type.
struct TensorSpec {
  const char* name;
  Shape shape;
  const char* gna2_layout;
  const char* cpu_layout;
  float scale;
  DataType gna2_type;
};

// Activations are ntfc on the accelerator and ncft on the CPU, where oneDNN
// convolves along time (width) and frequency (height). Weights are o t f i
// on the accelerator and o i f t (oneDNN's order) on the CPU.
const std::vector<TensorSpec>& tensor_specs() {
  static const std::vector<TensorSpec> specs{
      {"x", {1, 1, kF, kC}, "ntfc", "ncft", kAct, DataType::Int16},
      {"hist", {1, kWindow, kF, kC}, "ntfc", "ncft", kAct, DataType::Int16},
      {"h1", {1, 1, kF, kC}, "ntfc", "ncft", kAct, DataType::Int16},
      {"h2", {1, 1, kF - kKernel + 1, kC}, "ntfc", "ncft", kAct, DataType::Int16},
      {"h3", {1, 1, kF, kC}, "ntfc", "ncft", kAct, DataType::Int16},
      {"y", {1, 1, kF, kC}, "ntfc", "ncft", kAct, DataType::Int16},
      // The window convolution: its weights, the same weights in the
      // accelerator's filter order, and the transposed window (accelerator
      // scratch space).
      {"w1", {kC, kWindow, 1, kC}, "otfi", "oift", kWeight, DataType::Int16},
      {"w1t", {kC, 1, kC, kWindow}, "ofit", "oift", kWeight, DataType::Int16},
      {"b1", {kC}, "c", "c", kAccumulator, DataType::Int32},
      {"h1t", {1, kF, kC, kWindow}, "nfct", "", kAct, DataType::Int16},
      {"w2", {kC, 1, kKernel, kC}, "otfi", "oift", kWeight, DataType::Int16},
      {"b2", {kC}, "c", "c", kAccumulator, DataType::Int32},
      // The skip sum on the accelerator: unit weights, zero bias and a 32-bit
      // intermediate.
      {"aw0", {kN}, "c", "c", 1.0f, DataType::Int16},
      {"aw1", {kN}, "c", "c", 1.0f, DataType::Int16},
      {"ab0", {kN}, "c", "c", 1.0f, DataType::Int32},
      {"ab1", {kN}, "c", "", 1.0f, DataType::Int32},
  };
  return specs;
}

struct TableSpec {
  const char* name;
  pwl::ActivationKind kind;
  float in_scale, out_scale;
};

const std::vector<TableSpec>& table_specs() {
  static const std::vector<TableSpec> specs{
      {"relu", pwl::kActRelu, kAccumulator, kAct},
      {"identity", pwl::kActIdentity, kAccumulator, kAct},
      {"unit", pwl::kActIdentity, kAct, kAct},
  };
  return specs;
}

std::int32_t place(DeviceTensor& tensor, std::int32_t& next) {
  tensor.raw_bytes = tensor.calculate_bytes(DeviceType::DNNL);
  tensor.tensor_bytes = tensor.calculate_bytes(tensor.device_type);
  tensor.offset = next;
  next += (tensor.tensor_bytes + kAlignment - 1) / kAlignment * kAlignment;
  return tensor.offset;
}

DeviceTensor describe(DeviceType device, Shape shape, const std::string& layout, DataType type, float scale) {
  DeviceTensor tensor;
  tensor.device_type = device;
  tensor.shape = std::move(shape);
  tensor.data_type = type;
  tensor.layout_tag.assign(layout.begin(), layout.end());
  tensor.scale_factor = scale;
  return tensor;
}

std::vector<pwl::_pwl_segment_t> design(const TableSpec& spec) {
  pwl::DnnActivation activation{};
  activation.type = spec.kind;
  // Closed-form tables have at most three segments; the rest stay zero.
  std::vector<pwl::_pwl_segment_t> segments(8, pwl::_pwl_segment_t{0, 0, 0});
  pwl::PwlDesignOpt16(activation, segments, spec.in_scale, spec.out_scale);
  while (segments.size() > 1 && segments.back().x_base == 0 && segments.back().y_base == 0 &&
         segments.back().slope == 0) {
    segments.pop_back();
  }
  return segments;
}

// A fixed linear congruential walk in [-magnitude, magnitude).
std::vector<float> walk(std::size_t count, float magnitude, std::uint32_t seed) {
  std::vector<float> values(count);
  for (float& value : values) {
    seed = seed * 1664525u + 1013904223u;
    value = magnitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return values;
}

// Filters drawn in the accelerator's o t f i order, stored in oneDNN's o i f t.
std::vector<float> filters(int out, int taps_t, int taps_f, int in, float magnitude, std::uint32_t seed) {
  const std::vector<float> otfi = walk(static_cast<std::size_t>(out * taps_t * taps_f * in), magnitude, seed);
  std::vector<float> oift(otfi.size());
  for (int o = 0; o < out; ++o)
    for (int t = 0; t < taps_t; ++t)
      for (int f = 0; f < taps_f; ++f)
        for (int i = 0; i < in; ++i)
          oift[static_cast<std::size_t>(((o * in + i) * taps_f + f) * taps_t + t)] =
              otfi[static_cast<std::size_t>(((o * taps_t + t) * taps_f + f) * in + i)];
  return oift;
}

void write_cpu(Runner& runner, const std::string& name, const std::vector<float>& values) {
  std::memcpy(runner.get_tensor_data_ptr(name, DeviceType::DNNL), values.data(), values.size() * sizeof(float));
  runner.set_tensor_current_device(name, DeviceType::DNNL);
}

}  // namespace

std::unique_ptr<Runner> build_demo_graph(const std::string& ware) {
  // Lay everything out first: the pools are sized from the plan.
  std::int32_t gna2_next = 0, dnnl_next = 0;
  std::vector<std::pair<DeviceTensor, DeviceTensor>> placed;
  for (const TensorSpec& spec : tensor_specs()) {
    DeviceTensor gna2 = describe(DeviceType::GNA2, spec.shape, spec.gna2_layout, spec.gna2_type, spec.scale);
    place(gna2, gna2_next);
    DeviceTensor dnnl;
    const std::string cpu_layout = spec.cpu_layout;
    if (!cpu_layout.empty()) {
      Shape cpu_shape;
      for (char letter : cpu_layout) cpu_shape.push_back(spec.shape[std::string(spec.gna2_layout).find(letter)]);
      dnnl = describe(DeviceType::DNNL, cpu_shape, cpu_layout, DataType::Float32, spec.scale);
      place(dnnl, dnnl_next);
    }
    placed.emplace_back(gna2, dnnl);
  }
  std::vector<std::vector<pwl::_pwl_segment_t>> tables;
  std::vector<std::int32_t> table_offsets;
  for (const TableSpec& spec : table_specs()) {
    tables.push_back(design(spec));
    table_offsets.push_back(gna2_next);
    gna2_next += static_cast<std::int32_t>((tables.back().size() * sizeof(pwl::_pwl_segment_t) + kAlignment - 1) /
                                           kAlignment * kAlignment);
  }

  auto runner = Runner::create("kws", ware);
  runner->alloc_memory(static_cast<std::uint32_t>(gna2_next), static_cast<std::uint32_t>(dnnl_next));
  for (std::size_t i = 0; i < tensor_specs().size(); ++i) {
    runner->add_tensor(tensor_specs()[i].name, placed[i].first, placed[i].second);
  }
  for (std::size_t i = 0; i < table_specs().size(); ++i) {
    const auto& table = tables[i];
    runner->add_pwl_tensor(table_specs()[i].name, static_cast<int>(table.size()), table_offsets[i]);
    std::memcpy(runner->get_tensor_data_ptr(table_specs()[i].name, DeviceType::GNA2), table.data(),
                table.size() * sizeof(pwl::_pwl_segment_t));
  }

  // The window filters exist twice, in the two orders the devices read.
  const std::vector<float> window = filters(kC, kWindow, 1, kC, 0.12f, 1);
  write_cpu(*runner, "w1", window);
  write_cpu(*runner, "w1t", window);
  write_cpu(*runner, "b1", walk(kC, 0.05f, 2));
  write_cpu(*runner, "w2", filters(kC, 1, kKernel, kC, 0.1f, 3));
  write_cpu(*runner, "b2", walk(kC, 0.05f, 4));
  write_cpu(*runner, "aw0", std::vector<float>(kN, 1.0f));
  write_cpu(*runner, "aw1", std::vector<float>(kN, 1.0f));
  write_cpu(*runner, "ab0", std::vector<float>(kN, 0.0f));

  Activation relu;
  relu.type = Activation::RELU;
  Activation identity;
  identity.type = Activation::IDENTITY;
  runner->add_operator_Pad1D("history", 0, "x", "hist", 't', {kWindow - 1, 0});
  runner->add_operator_BatchedConv1D("window", 0, "hist", "h1", "w1", "b1", "relu", "h1t", "w1t", 1, {0, 0},
                                     relu);
  runner->add_operator_Conv1D("frequency", 0, "h1", "h2", "w2", "b2", "identity", 1, {0, 0}, identity);
  runner->add_operator_Pad1D("pad", 0, "h2", "h3", 'f', {1, 1});
  runner->add_operator_Add("skip", 0, "h1", "h3", "y", "aw0", "ab0", "aw1", "ab1", "unit");
  return runner;
}

std::vector<float> demo_frame(int step) {
  std::vector<float> x(kN);
  for (int c = 0; c < kC; ++c)
    for (int f = 0; f < kF; ++f)
      x[static_cast<std::size_t>(c * kF + f)] =
          0.8f * std::sin(0.35f * static_cast<float>(step) + 0.6f * static_cast<float>(f) + 0.17f * static_cast<float>(c));
  return x;
}

}  // namespace cli
}  // namespace quorvex
