// Descriptors of the builder's tensors on the two devices. The accelerator
// copy of an activation is always "ntfc"; the CPU copy keeps channels outside
// the two positional axes so that oneDNN sees (batch, channels, height, width).
#include "builder/builder_state.h"

namespace quorvex {
namespace builder {

DeviceTensor make_descriptor(DeviceType device, std::vector<std::int32_t> shape,
                             const std::string& layout, DataType type, float scale) {
  DeviceTensor t;
  t.device_type = device;
  t.shape = std::move(shape);
  t.data_type = type;
  t.layout_tag.assign(layout.begin(), layout.end());
  t.scale_factor = scale;
  t.raw_bytes = t.calculate_bytes(DeviceType::DNNL);
  t.tensor_bytes = t.calculate_bytes(device);
  return t;
}

DeviceTensor activation_gna2(const Dims& dims, float scale) {
  return make_descriptor(DeviceType::GNA2, {1, dims.frames, dims.positions, dims.channels}, "ntfc",
                         DataType::Int16, scale);
}

DeviceTensor activation_dnnl(const Dims& dims, float scale, CpuLayout layout) {
  if (layout == CpuLayout::ncft)
    return make_descriptor(DeviceType::DNNL, {1, dims.channels, dims.positions, dims.frames},
                           "ncft", DataType::Float32, scale);
  return make_descriptor(DeviceType::DNNL, {1, dims.channels, dims.frames, dims.positions}, "nctf",
                         DataType::Float32, scale);
}

bool operator==(const Dims& a, const Dims& b) {
  return a.frames == b.frames && a.positions == b.positions && a.channels == b.channels;
}

bool operator!=(const Dims& a, const Dims& b) { return !(a == b); }

}  // namespace builder
}  // namespace quorvex
