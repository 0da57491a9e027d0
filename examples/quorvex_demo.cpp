// A first look at quorvex on the CPU ware: one tensor held on both devices in
// different dimension orders, written as floats on the CPU side, quantised to
// the accelerator's 16-bit layout and converted back.
#include <quorvex/quorvex.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

using quorvex::DataType;
using quorvex::DeviceTensor;
using quorvex::DeviceType;

constexpr int kTime = 3;
constexpr int kChannels = 4;
constexpr float kScale = 256.0f;

DeviceTensor descriptor(DeviceType device, std::vector<char> tag, std::vector<std::int32_t> shape,
                        DataType type) {
  DeviceTensor t;
  t.device_type = device;
  t.shape = std::move(shape);
  t.data_type = type;
  t.layout_tag = std::move(tag);
  t.scale_factor = kScale;
  t.raw_bytes = t.calculate_bytes(DeviceType::DNNL);
  t.tensor_bytes = t.calculate_bytes(device);
  t.offset = 0;
  return t;
}

void print_floats(const char* title, const float* values) {
  std::cout << title << " (t x c):\n";
  for (int t = 0; t < kTime; ++t) {
    std::cout << "  ";
    for (int c = 0; c < kChannels; ++c) {
      std::cout << values[t * kChannels + c] << (c + 1 < kChannels ? "\t" : "\n");
    }
  }
}

}  // namespace

int main() {
  auto runner = quorvex::Runner::create("demo", "DNNL");
  std::cout << "quorvex " << quorvex::info::get_version() << ", ware DNNL, "
            << quorvex::info::dnnl_engine_get_count() << " CPU engine(s)\n";

  runner->alloc_memory(64, 64);
  // The accelerator keeps channels outermost (c, t), the CPU time outermost (t, c).
  const DeviceTensor gna2 = descriptor(DeviceType::GNA2, {'c', 't'}, {kChannels, kTime}, DataType::Int16);
  const DeviceTensor dnnl = descriptor(DeviceType::DNNL, {'t', 'c'}, {kTime, kChannels}, DataType::Float32);
  runner->add_tensor("x", gna2, dnnl);
  std::cout << "tensor x: GNA2 " << runner->get_tensor_raw_bytes("x", DeviceType::GNA2) << " of "
            << runner->get_tensor_tensor_bytes("x", DeviceType::GNA2) << " bytes (c, t, int16, scale "
            << kScale << "), DNNL " << runner->get_tensor_raw_bytes("x", DeviceType::DNNL)
            << " bytes (t, c, float)\n";

  float values[kTime * kChannels];
  for (int i = 0; i < kTime * kChannels; ++i) {
    values[i] = 0.125f * static_cast<float>(i) - 0.5f;
  }
  std::memcpy(runner->get_tensor_data_ptr("x", DeviceType::DNNL), values, sizeof values);
  runner->set_tensor_current_device("x", DeviceType::DNNL);
  print_floats("written on DNNL", values);

  runner->tensor_on_device("x", DeviceType::GNA2);
  std::int16_t quantised[kTime * kChannels];
  std::memcpy(quantised, runner->get_tensor_data_ptr("x", DeviceType::GNA2), sizeof quantised);
  std::cout << "on GNA2 (c x t, value x " << kScale << "):\n";
  for (int c = 0; c < kChannels; ++c) {
    std::cout << "  ";
    for (int t = 0; t < kTime; ++t) {
      std::cout << quantised[c * kTime + t] << (t + 1 < kTime ? "\t" : "\n");
    }
  }

  // Pretend the accelerator wrote the tensor: only its copy is current now.
  std::memset(runner->get_tensor_data_ptr("x", DeviceType::DNNL), 0, sizeof values);
  runner->set_tensor_current_device("x", DeviceType::GNA2);
  runner->tensor_on_device("x", DeviceType::DNNL);
  float back[kTime * kChannels];
  std::memcpy(back, runner->get_tensor_data_ptr("x", DeviceType::DNNL), sizeof back);
  print_floats("back on DNNL", back);

  runner->execute(DeviceType::DNNL);
  std::cout << "executed " << runner->get_operator_names().size() << " operator(s)\n";
  const bool same = std::memcmp(values, back, sizeof values) == 0;
  std::cout << (same ? "round trip exact\n" : "round trip differs\n");
  return same ? 0 : 1;
}
