/*
 * Places an operator test's tensors in the accelerator and CPU pools of one runtime, and moves
 * values between them and plain vectors. Tensors are declared first, which fixes their offsets,
 * and then written and read by name. Writes record which device holds the current data, and reads
 * use that through on_device to get the copy they need. The free functions supply repeatable test
 * values and rearrange them between layouts.
 */
#include "support/op_harness.h"

#include <cstring>
#include <stdexcept>

namespace quorvex {
namespace test {

namespace {

DeviceTensor describe(const Side& side, DeviceType device, float scale_factor,
                      std::int32_t& next_offset) {
  DeviceTensor tensor;
  // An absent side stays a default descriptor and takes no room in its pool.
  if (side.shape.empty()) return tensor;
  tensor.device_type = device;
  tensor.shape = side.shape;
  tensor.data_type = side.data_type;
  tensor.layout_tag.assign(side.layout.begin(), side.layout.end());
  tensor.scale_factor = scale_factor;
  tensor.raw_bytes = tensor.calculate_bytes(device);
  tensor.tensor_bytes = tensor.raw_bytes;
  if (device == DeviceType::GNA2) {
    tensor.tensor_bytes = tensor.calculate_bytes(device);
  } else {
    // The CPU copy is held as floats whatever its type says.
    DeviceTensor as_floats = tensor;
    // Done on a copy, so the size is that of floats while the descriptor keeps its declared type.
    as_floats.data_type = DataType::Float32;
    tensor.tensor_bytes = as_floats.calculate_bytes(device);
  }
  tensor.offset = next_offset;
  // Keep every tensor on a 64-byte boundary on both sides.
  next_offset += (tensor.tensor_bytes + 63) / 64 * 64;
  return tensor;
}

// An empty shape gives 1, the empty product, not 0.
std::int64_t elements(const std::vector<std::int32_t>& shape) {
  std::int64_t count = 1;
  for (std::int32_t size : shape) count *= size;
  return count;
}

}  // namespace

const char* const kWares[2] = {"GNA_SW", "DNNL"};

// Catches only what derives from std::exception; anything else passes through to the test.
std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

std::vector<float> grid_values(std::size_t count, float scale, int seed, int range) {
  // A small linear congruential walk: fixed, portable, no library state.
  std::vector<float> values(count);
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(seed);
  for (float& value : values) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so they are dropped. With range 200 the
    // remainder is 0 to 400 and k runs from -200 to 200.
    const int k = static_cast<int>((state >> 8) % static_cast<std::uint32_t>(2 * range + 1)) - range;
    value = static_cast<float>(k) / scale;
  }
  return values;
}

// Every letter of `to` must occur in `from`. Shape {1, 3, 8, 2} from "ntfc" to "ncft" becomes {1,
// 2, 8, 3}.
std::vector<std::int32_t> reorder_shape(const std::vector<std::int32_t>& shape,
                                        const std::string& from, const std::string& to) {
  std::vector<std::int32_t> out;
  for (char letter : to) out.push_back(shape[from.find(letter)]);
  return out;
}

std::vector<float> reorder(const std::vector<float>& values, const std::vector<std::int32_t>& shape,
                           const std::string& from, const std::string& to) {
  const std::vector<std::int32_t> to_shape = reorder_shape(shape, from, to);
  const std::size_t rank = shape.size();
  // Row-major strides of the target, indexed by the source's dimensions.
  std::vector<std::int64_t> to_strides(rank);
  std::int64_t stride = 1;
  for (std::size_t i = rank; i-- > 0;) {
    // For shape {2, 3} from "ab" to "ba", the target shape is {3, 2}, so a gets stride 1 and b
    // gets stride 2.
    to_strides[from.find(to[i])] = stride;
    stride *= to_shape[i];
  }
  std::vector<float> out(values.size());
  for (std::size_t index = 0; index < values.size(); ++index) {
    std::int64_t rest = static_cast<std::int64_t>(index);
    std::int64_t target = 0;
    for (std::size_t i = rank; i-- > 0;) {
      // Peels off source coordinates from the last dimension. In the {2, 3} case index 3 is a = 1,
      // b = 0 and lands at 1, while index 1 is a = 0, b = 1 and lands at 2.
      target += (rest % shape[i]) * to_strides[i];
      rest /= shape[i];
    }
    out[static_cast<std::size_t>(target)] = values[index];
  }
  return out;
}

Side gna2(std::vector<std::int32_t> shape, std::string layout, DataType type) {
  return Side{std::move(shape), std::move(layout), type};
}

// Float32 even where the accelerator side is Int32, as for biases.
Side cpu(std::vector<std::int32_t> shape, std::string layout) {
  return Side{std::move(shape), std::move(layout), DataType::Float32};
}

Harness::Harness(const std::string& ware, std::uint32_t gna2_bytes, std::uint32_t dnnl_bytes)
    : m_runtime(std::make_unique<runtime::Runtime>("test", ware)) {
  // The pools must exist before declare_pwl and the write methods copy into them.
  m_runtime->alloc_memory(gna2_bytes, dnnl_bytes);
}

// at() throws for a name that was not declared instead of adding an empty entry.
runtime::Tensor& Harness::tensor(const std::string& name) { return *m_runtime->m_tensors.at(name); }

void Harness::declare(const std::string& name, const Side& on_gna2, const Side& on_cpu,
                      float scale_factor) {
  // Each side advances only its own pool's offset, so the unspecified order in which the two
  // arguments are evaluated does not matter.
  m_runtime->add_tensor(name, describe(on_gna2, DeviceType::GNA2, scale_factor, m_gna2_next),
                        describe(on_cpu, DeviceType::DNNL, scale_factor, m_dnnl_next));
}

void Harness::declare_pwl(const std::string& name, const std::vector<Gna2PwlSegment>& segments) {
  declare(name, gna2({static_cast<std::int32_t>(segments.size())}, "p", DataType::PwlSegment),
          none());
  // Segments go straight into accelerator memory, as there is no CPU copy to convert from.
  std::memcpy(tensor(name).m_gna2_data, segments.data(), segments.size() * sizeof(Gna2PwlSegment));
}

void Harness::write(const std::string& name, const std::vector<float>& values) {
  runtime::Tensor& t = tensor(name);
  // The copy below trusts the vector's length, and a longer one would run on into the tensors
  // placed after this one.
  if (static_cast<std::int64_t>(values.size()) != elements(t.m_dnnl_tensor.shape))
    throw std::invalid_argument("write: wrong element count for " + name);
  std::memcpy(t.m_dnnl_data, values.data(), values.size() * sizeof(float));
  // Without this mark a later on_device could take an older accelerator copy as the current one.
  t.m_current_device = DeviceType::DNNL;
}

std::vector<float> Harness::read(const std::string& name) {
  runtime::Tensor& t = tensor(name);
  // Must come before the copy, since the newest values may still be on the accelerator. The result
  // stays in the CPU side's layout.
  t.on_device(DeviceType::DNNL);
  std::vector<float> values(static_cast<std::size_t>(elements(t.m_dnnl_tensor.shape)));
  std::memcpy(values.data(), t.m_dnnl_data, values.size() * sizeof(float));
  return values;
}

std::vector<std::int16_t> Harness::read_int16(const std::string& name) {
  runtime::Tensor& t = tensor(name);
  // A tensor without a CPU side has nothing to convert, so its memory is read as it stands.
  if (!t.m_dnnl_tensor.shape.empty()) t.on_device(DeviceType::GNA2);
  std::vector<std::int16_t> values(static_cast<std::size_t>(elements(t.m_gna2_tensor.shape)));
  std::memcpy(values.data(), t.m_gna2_data, values.size() * sizeof(std::int16_t));
  return values;
}

// Takes the same path as read_int16. The element width comes from the method called, not from the
// tensor's data_type, so the caller must pick the matching one.
std::vector<std::int32_t> Harness::read_int32(const std::string& name) {
  runtime::Tensor& t = tensor(name);
  if (!t.m_dnnl_tensor.shape.empty()) t.on_device(DeviceType::GNA2);
  std::vector<std::int32_t> values(static_cast<std::size_t>(elements(t.m_gna2_tensor.shape)));
  std::memcpy(values.data(), t.m_gna2_data, values.size() * sizeof(std::int32_t));
  return values;
}

// The values are raw integers in the accelerator's layout, with no scaling applied, and must not
// outnumber the tensor's elements. A following read() converts from them.
void Harness::write_int16(const std::string& name, const std::vector<std::int16_t>& values) {
  runtime::Tensor& t = tensor(name);
  std::memcpy(t.m_gna2_data, values.data(), values.size() * sizeof(std::int16_t));
  t.m_current_device = DeviceType::GNA2;
}

}  // namespace test
}  // namespace quorvex
