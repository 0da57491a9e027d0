// The live, dual-device tensor: one name, up to two copies of the data (the
// accelerator's quantised integers and the CPU's floats, possibly in different
// dimension orders) and the set of devices whose copy is current.
#pragma once

#include <quorvex/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace runtime {

// Whether the device set `set` holds every device of `device`: the bits
// themselves, for the paths that run on every step.
inline bool holds(DeviceType set, DeviceType device) {
  const auto bits = static_cast<std::uint8_t>(device);
  return (static_cast<std::uint8_t>(set) & bits) == bits;
}

class Tensor {
 public:
  // Descriptors arrive already reduced to the empty state when incomplete.
  Tensor(std::string name, DeviceTensor gna2_tensor, std::uint8_t* gna2_data,
         DeviceTensor dnnl_tensor, std::uint8_t* dnnl_data);
  ~Tensor();

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // m_gna2_tensor for GNA2, m_dnnl_tensor for DNNL; std::invalid_argument otherwise.
  const DeviceTensor& get_device_tensor(DeviceType device);
  // Makes the copy on `device` current, converting from the other copy. A
  // step asks this of every operand of every operator, mostly of copies that
  // are current already: that answer is inline, without the library's
  // exported DeviceType operators (calls through the PLT).
  void on_device(DeviceType device) {
    if ((device == DeviceType::GNA2 || device == DeviceType::DNNL) && holds(m_current_device, device)) return;
    convert_to(device);
  }
  // The checks and the conversion of on_device.
  void convert_to(DeviceType device);

  std::string m_name;
  DeviceTensor m_gna2_tensor;
  DeviceTensor m_dnnl_tensor;
  std::uint8_t* m_gna2_data = nullptr;
  std::uint8_t* m_dnnl_data = nullptr;
  DeviceType m_current_device = DeviceType::NONE;
  // Both shapes padded to four dimensions (tensors on both devices only).
  std::vector<std::int32_t> m_gna2_shape;
  std::vector<std::int32_t> m_dnnl_shape;
  // Row-major element strides of each layout.
  std::vector<std::int32_t> m_gna2_strides;
  std::vector<std::int32_t> m_dnnl_strides;
  // Per accelerator dimension, the CPU stride of the dimension with its letter.
  std::vector<std::int32_t> m_gna2_to_dnnl_strides;
  // Per CPU dimension, the accelerator stride of the dimension with its letter.
  std::vector<std::int32_t> m_dnnl_to_gna2_strides;
};

}  // namespace runtime
}  // namespace quorvex
