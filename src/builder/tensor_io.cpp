// Reading and writing a runner's tensors in logical (c, t, f) order, from the
// descriptors alone, so that a loaded model file is served as well.
#include <quorvex/tensor_io.h>

#include <quorvex/builder.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

// Tails of the error texts: prefix() puts the tensor's name in front, and kCountMismatch is
// followed by the expected and the given count.
constexpr const char* kNoCpuCopy = "has no CPU copy to write";
constexpr const char* kNoAcceleratorCopy = "has no accelerator copy";
constexpr const char* kNoCopy = "has no data on either device";
constexpr const char* kNotNumeric = "holds no 16- or 32-bit integers";
constexpr const char* kCountMismatch = "value count differs from the tensor's element count";
constexpr const char* kNarrower = "the runner declares fewer channels than the handle's";

// Logical order: batch, channels, frames, positions (outermost first).
constexpr char kLogicalLetters[] = {'n', 'c', 't', 'f'};

std::string prefix(const std::string& name) { return "tensor [" + name + "]: "; }

// An empty shape counts as 1 element and a zero dimension makes the count 0.
std::size_t element_count(const DeviceTensor& t) {
  std::size_t count = 1;
  for (std::int32_t d : t.shape) count *= static_cast<std::size_t>(d);
  return count;
}

// Element index in `t` of each value in logical order; the identity for a
// tensor whose letters are not n, t, f and c once each.
std::vector<std::size_t> logical_order(const DeviceTensor& t) {
  const std::size_t count = element_count(t);
  std::vector<std::size_t> order(count);
  // Both arrays are indexed by the letter's place in kLogicalLetters, not by the tensor's own
  // dimension order.
  std::size_t size[4] = {0, 0, 0, 0}, stride[4] = {0, 0, 0, 0};
  bool logical = t.shape.size() == 4 && t.layout_tag.size() == 4;
  std::size_t row_stride = 1;
  // Walks from the innermost dimension outwards, so row_stride is the product of the dimensions
  // already passed. Shape {1, 5, 8, 2} tagged "ntfc" gives strides c 1, f 2, t 16, n 80; the value
  // at c=1, t=2, f=3 is then element 1 + 32 + 6 = 39.
  for (int d = static_cast<int>(t.shape.size()) - 1; logical && d >= 0; --d) {
    int slot = -1;
    for (int k = 0; k < 4; ++k)
      if (kLogicalLetters[k] == t.layout_tag[static_cast<std::size_t>(d)]) slot = k;
    // A nonzero size marks a letter as taken, so a repeated letter falls back to the identity just
    // as an unknown one does.
    if (slot < 0 || size[slot] != 0) {
      logical = false;
      break;
    }
    size[slot] = static_cast<std::size_t>(t.shape[static_cast<std::size_t>(d)]);
    stride[slot] = row_stride;
    row_stride *= size[slot];
  }
  if (!logical) {
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    return order;
  }
  // The four sizes are the shape's dimensions rearranged, so the loops fill exactly `count`
  // entries.
  std::size_t i = 0;
  for (std::size_t n = 0; n < size[0]; ++n)
    for (std::size_t c = 0; c < size[1]; ++c)
      for (std::size_t t_ = 0; t_ < size[2]; ++t_)
        for (std::size_t f = 0; f < size[3]; ++f)
          order[i++] = n * stride[0] + c * stride[1] + t_ * stride[2] + f * stride[3];
  return order;
}

// The shape test matters because element_count() would report 1 for an empty shape.
bool has_copy(const DeviceTensor& t) { return !t.shape.empty() && t.offset >= 0; }

// Gathers the accelerator copy into logical order without applying the scale. Callers check
// has_copy() first; only the data type is checked here.
std::vector<std::int32_t> integers(Runner& runner, const std::string& name, const DeviceTensor& t) {
  if (t.data_type != DataType::Int16 && t.data_type != DataType::Int32)
    throw std::invalid_argument(prefix(name) + kNotNumeric);
  runner.tensor_on_device(name, DeviceType::GNA2);
  const std::uint8_t* data = runner.get_tensor_data_ptr(name, DeviceType::GNA2);
  const std::vector<std::size_t> order = logical_order(t);
  std::vector<std::int32_t> values(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (t.data_type == DataType::Int16) {
      std::int16_t v;
      // order[i] counts elements, so it is scaled to bytes: element 39 of an Int16 tensor starts
      // at byte 78. The copy through memcpy needs no aligned address, and the assignment below
      // keeps the sign.
      std::memcpy(&v, data + order[i] * sizeof v, sizeof v);
      values[i] = v;
    } else {
      std::memcpy(&values[i], data + order[i] * sizeof values[i], sizeof values[i]);
    }
  }
  return values;
}

}  // namespace

// Every check comes before the first store, so a rejected call leaves the tensor's data and its
// current device as they were.
void write_tensor(Runner& runner, const std::string& name, const std::vector<float>& values) {
  const DeviceTensor& t = runner.get_tensor_device_tensor(name, DeviceType::DNNL);
  if (!has_copy(t) || t.data_type != DataType::Float32)
    throw std::invalid_argument(prefix(name) + kNoCpuCopy);
  const std::vector<std::size_t> order = logical_order(t);
  if (order.size() != values.size())
    throw std::invalid_argument(prefix(name) + kCountMismatch + " (" + std::to_string(order.size()) +
                                ", got " + std::to_string(values.size()) + ")");
  auto* data = reinterpret_cast<float*>(runner.get_tensor_data_ptr(name, DeviceType::DNNL));
  for (std::size_t i = 0; i < order.size(); ++i) data[order[i]] = values[i];
  runner.set_tensor_current_device(name, DeviceType::DNNL);
}

// Prefers a Float32 CPU copy; otherwise it converts the accelerator's integers back to floats.
std::vector<float> read_tensor(Runner& runner, const std::string& name) {
  const DeviceTensor& cpu = runner.get_tensor_device_tensor(name, DeviceType::DNNL);
  if (has_copy(cpu) && cpu.data_type == DataType::Float32) {
    runner.tensor_on_device(name, DeviceType::DNNL);
    const auto* data = reinterpret_cast<const float*>(runner.get_tensor_data_ptr(name, DeviceType::DNNL));
    const std::vector<std::size_t> order = logical_order(cpu);
    std::vector<float> values(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) values[i] = data[order[i]];
    return values;
  }
  const DeviceTensor& gna2 = runner.get_tensor_device_tensor(name, DeviceType::GNA2);
  if (!has_copy(gna2)) throw std::invalid_argument(prefix(name) + kNoCopy);
  const float scale = gna2.scale_factor;
  const std::vector<std::int32_t> q = integers(runner, name, gna2);
  std::vector<float> values(q.size());
  // With a scale of 2048, a stored 1024 reads as 0.5. Int32 values beyond 24 significant bits are
  // rounded by the cast to float.
  for (std::size_t i = 0; i < q.size(); ++i) values[i] = static_cast<float>(q[i]) / scale;
  return values;
}

std::vector<std::int32_t> read_tensor_int(Runner& runner, const std::string& name) {
  const DeviceTensor& gna2 = runner.get_tensor_device_tensor(name, DeviceType::GNA2);
  if (!has_copy(gna2)) throw std::invalid_argument(prefix(name) + kNoAcceleratorCopy);
  return integers(runner, name, gna2);
}

namespace {

// Values in logical order of the handle's frames x positions, and how many
// the handle's channels take. Channels are outermost, so the logical ones
// are the first values and the padded ones follow.
std::size_t logical_count(const Tensor& tensor) {
  // Each factor is widened before multiplying, so the product is formed in std::size_t.
  return static_cast<std::size_t>(tensor.dims.channels) * static_cast<std::size_t>(tensor.dims.frames) *
         static_cast<std::size_t>(tensor.dims.positions);
}

void check_declared(const Tensor& tensor, std::size_t declared) {
  const std::size_t plane =
      static_cast<std::size_t>(tensor.dims.frames) * static_cast<std::size_t>(tensor.dims.positions);
  // The tensor must hold whole channel planes, at least as many as the handle has. With 3
  // channels, 4 frames and 8 positions, a plane is 32 values: 128 passes, while 64 and 100 are
  // refused. Testing plane for 0 first keeps the remainder from dividing by zero.
  if (declared < logical_count(tensor) || plane == 0 || declared % plane != 0)
    throw std::invalid_argument(prefix(tensor.name) + kNarrower);
}

}  // namespace

void write_tensor(Runner& runner, const Tensor& tensor, const std::vector<float>& values) {
  const DeviceTensor& cpu = runner.get_tensor_device_tensor(tensor.name, DeviceType::DNNL);
  if (!has_copy(cpu) || cpu.data_type != DataType::Float32)
    throw std::invalid_argument(prefix(tensor.name) + kNoCpuCopy);
  const std::size_t declared = element_count(cpu);
  if (values.size() != logical_count(tensor))
    throw std::invalid_argument(prefix(tensor.name) + kCountMismatch + " (" +
                                std::to_string(logical_count(tensor)) + ", got " + std::to_string(values.size()) +
                                ")");
  check_declared(tensor, declared);
  // Channels the handle does not have are written as zeros: 96 values for a tensor of 128 gain 32
  // zeros at the end. The widened count then matches what the overload taking a name expects.
  std::vector<float> wide(values);
  wide.resize(declared, 0.0f);
  write_tensor(runner, tensor.name, wide);
}

std::vector<float> read_tensor(Runner& runner, const Tensor& tensor) {
  std::vector<float> values = read_tensor(runner, tensor.name);
  // Must precede the resize, which would otherwise fill a tensor that is too small with zeros
  // instead of reporting it.
  check_declared(tensor, values.size());
  values.resize(logical_count(tensor));
  return values;
}

}  // namespace builder
}  // namespace quorvex
