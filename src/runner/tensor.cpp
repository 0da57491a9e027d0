// The live, dual-device tensor: checks that the two descriptors describe the
// same tensor, precomputes the stride tables between the two dimension orders,
// and converts the data between the accelerator's integers and the CPU's floats.
#include "runner/tensor.h"

#include "common/error_site.h"
#include "runner/tensor_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorvex {
namespace runtime {

namespace {

constexpr const char* kSite = "runner/tensor";
constexpr int kLineEmpty = 35;
constexpr int kLineGna2ToDnnlSize = 97;
constexpr int kLineDnnlToGna2Size = 110;
constexpr int kLineTooManyDims = 116;
constexpr int kLineBadDevice = 146;
constexpr int kLineNoDnnlBuffer = 156;
constexpr int kLineDnnlDataType = 165;
constexpr int kLineNoGna2Buffer = 170;
constexpr int kLineGna2DataType = 179;
constexpr int kLineUnreachable = 183;

// The conversion loops index four dimensions; shorter tensors get innermost
// dimensions of size 1.
constexpr std::size_t kLoopDims = 4;

std::invalid_argument tensor_error(const std::string& name, const char* message) {
  return std::invalid_argument("tensor [" + name + "]: " + message);
}

// Row-major element strides. The products wrap like the 32-bit arithmetic of
// the layout tables; the pool bound check keeps real tensors far below that.
std::vector<std::int32_t> row_major_strides(const std::vector<std::int32_t>& shape) {
  std::vector<std::int32_t> strides(shape.size());
  std::uint32_t stride = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = static_cast<std::int32_t>(stride);
    stride *= static_cast<std::uint32_t>(shape[i]);
  }
  return strides;
}

// For each dimension of `from`, the `to_strides` entry of every dimension of
// `to` that carries the same letter.
std::vector<std::int32_t> strides_by_letter(const std::vector<char>& from, const std::vector<char>& to,
                                            const std::vector<std::int32_t>& to_strides) {
  std::vector<std::int32_t> result;
  for (char letter : from) {
    for (std::size_t j = 0; j < to.size(); ++j) {
      if (to[j] == letter) {
        result.push_back(to_strides[j]);
      }
    }
  }
  return result;
}

// One dimension of a conversion's loop nest: its size and its element
// strides in the source and in the destination copy.
struct Loop {
  std::int32_t size;
  std::int32_t src_stride;
  std::int32_t dst_stride;
};

// The four padded dimensions of a conversion without those of size 1, with
// neighbours that are contiguous on both sides merged into one. Returns the
// number of loops left; -1 when a dimension is empty (nothing to convert).
int simplify(const std::int32_t* shape, const std::int32_t* src_strides, const std::int32_t* dst_strides,
             Loop (&loops)[kLoopDims]) {
  int count = 0;
  for (std::size_t d = 0; d < kLoopDims; ++d) {
    if (shape[d] <= 0) return -1;
    if (shape[d] == 1) continue;
    const Loop loop{shape[d], src_strides[d], dst_strides[d]};
    if (count > 0) {
      Loop& outer = loops[count - 1];
      if (outer.src_stride == loop.src_stride * loop.size && outer.dst_stride == loop.dst_stride * loop.size) {
        outer = Loop{outer.size * loop.size, loop.src_stride, loop.dst_stride};
        continue;
      }
    }
    loops[count++] = loop;
  }
  return count;
}

// Calls `visit(src_index, dst_index, batch)` for every combination of the
// outer loops but the innermost one (at most two), which becomes the batch
// the kernel repeats.
template <class Visit>
void for_each_outer(const Loop* outer, int count, Visit&& visit) {
  convert::Batch batch;
  if (count > 0) {
    const Loop& last = outer[--count];
    batch = convert::Batch{last.size, last.src_stride, last.dst_stride};
  }
  const Loop none{1, 0, 0};
  const Loop& a = count > 0 ? outer[0] : none;
  const Loop& b = count > 1 ? outer[1] : none;
  for (std::int32_t i = 0; i < a.size; ++i) {
    for (std::int32_t j = 0; j < b.size; ++j) {
      visit(static_cast<std::ptrdiff_t>(i) * a.src_stride + static_cast<std::ptrdiff_t>(j) * b.src_stride,
            static_cast<std::ptrdiff_t>(i) * a.dst_stride + static_cast<std::ptrdiff_t>(j) * b.dst_stride, batch);
    }
  }
}

// What one direction of one element type needs from the kernels; the
// arithmetic is the scale factor (quantising) or its divisor (dequantising).
template <class Arithmetic>
struct Direction {
  std::size_t src_bytes;
  std::size_t dst_bytes;
  void (*run)(const convert::Run&, Arithmetic);
  void (*transpose)(const convert::Transpose&, Arithmetic);
  void (*element)(const std::uint8_t* src, std::uint8_t* dst, Arithmetic);
};

// Converts every element of the padded four-dimensional walk. Each element
// is read at its source index and written at its destination index exactly
// as the plain four-level loop does; only the order of the visits differs,
// which cannot matter because the layouts are permutations of each other
// and the two copies lie in different pools. The loop nest is reduced to
// contiguous runs or to a transposition between the two innermost
// dimensions, which the kernels vectorise; anything else takes the plain
// loop.
template <class Arithmetic>
void convert_all(const std::uint8_t* src, std::uint8_t* dst, const std::int32_t* shape,
                 const std::int32_t* src_strides, const std::int32_t* dst_strides,
                 const Direction<Arithmetic>& direction, Arithmetic arithmetic) {
  Loop loops[kLoopDims];
  const int count = simplify(shape, src_strides, dst_strides, loops);
  if (count < 0) return;
  const auto src_at = [&](std::ptrdiff_t index) {
    return src + index * static_cast<std::ptrdiff_t>(direction.src_bytes);
  };
  const auto dst_at = [&](std::ptrdiff_t index) {
    return dst + index * static_cast<std::ptrdiff_t>(direction.dst_bytes);
  };
  if (count == 0) {
    direction.element(src, dst, arithmetic);
    return;
  }
  const Loop& inner = loops[count - 1];
  if (inner.src_stride == 1 && inner.dst_stride == 1) {
    for_each_outer(loops, count - 1, [&](std::ptrdiff_t from, std::ptrdiff_t to, const convert::Batch& batch) {
      direction.run(convert::Run{src_at(from), dst_at(to), inner.size, batch}, arithmetic);
    });
    return;
  }
  // The dimension that is innermost in the destination becomes the rows of
  // a transposition whose columns are the source's innermost dimension.
  int dst_inner = -1;
  for (int d = 0; d + 1 < count; ++d) {
    if (loops[d].dst_stride == 1) dst_inner = d;
  }
  if (inner.src_stride == 1 && dst_inner >= 0) {
    Loop outer[kLoopDims];
    int outer_count = 0;
    for (int d = 0; d + 1 < count; ++d) {
      if (d != dst_inner) outer[outer_count++] = loops[d];
    }
    const Loop& rows = loops[dst_inner];
    for_each_outer(outer, outer_count, [&](std::ptrdiff_t from, std::ptrdiff_t to, const convert::Batch& batch) {
      direction.transpose(convert::Transpose{src_at(from), dst_at(to), rows.size, inner.size, rows.src_stride,
                                             inner.dst_stride, batch},
                          arithmetic);
    });
    return;
  }
  for (std::int32_t d0 = 0; d0 < shape[0]; ++d0) {
    for (std::int32_t d1 = 0; d1 < shape[1]; ++d1) {
      for (std::int32_t d2 = 0; d2 < shape[2]; ++d2) {
        for (std::int32_t d3 = 0; d3 < shape[3]; ++d3) {
          direction.element(
              src_at(static_cast<std::ptrdiff_t>(d0) * src_strides[0] + static_cast<std::ptrdiff_t>(d1) * src_strides[1] +
                     static_cast<std::ptrdiff_t>(d2) * src_strides[2] + static_cast<std::ptrdiff_t>(d3) * src_strides[3]),
              dst_at(static_cast<std::ptrdiff_t>(d0) * dst_strides[0] + static_cast<std::ptrdiff_t>(d1) * dst_strides[1] +
                     static_cast<std::ptrdiff_t>(d2) * dst_strides[2] + static_cast<std::ptrdiff_t>(d3) * dst_strides[3]),
              arithmetic);
        }
      }
    }
  }
}

// Towards the CPU: the integers divided by the scale factor.
template <class Int>
Direction<const convert::Divisor&> dequantising(const convert::Kernels& kernels) {
  constexpr bool narrow = sizeof(Int) == 2;
  return {sizeof(Int), sizeof(float), narrow ? kernels.dequantise16_run : kernels.dequantise32_run,
          narrow ? kernels.dequantise16_transpose : kernels.dequantise32_transpose,
          convert::dequantise_one<Int>};
}

// Towards the accelerator: the floats times the scale factor, rounded with
// lrintf, the low bits kept (values outside the integer range wrap).
template <class Int>
Direction<float> quantising(const convert::Kernels& kernels) {
  constexpr bool narrow = sizeof(Int) == 2;
  return {sizeof(float), sizeof(Int), narrow ? kernels.quantise16_run : kernels.quantise32_run,
          narrow ? kernels.quantise16_transpose : kernels.quantise32_transpose, convert::quantise_one<Int>};
}

}  // namespace

Tensor::Tensor(std::string name, DeviceTensor gna2_tensor, std::uint8_t* gna2_data,
               DeviceTensor dnnl_tensor, std::uint8_t* dnnl_data)
    : m_name(std::move(name)),
      m_gna2_tensor(std::move(gna2_tensor)),
      m_dnnl_tensor(std::move(dnnl_tensor)),
      m_gna2_data(gna2_data),
      m_dnnl_data(dnnl_data) {
  const auto& gna2 = m_gna2_tensor;
  const auto& dnnl = m_dnnl_tensor;
  if (gna2.shape.size() != gna2.layout_tag.size()) {
    throw tensor_error(m_name, "gna2.shape and gna2.layout_tag size not matched");
  }
  if (dnnl.shape.size() != dnnl.layout_tag.size()) {
    throw tensor_error(m_name, "dnnl.shape and dnnl.layout_tag size not matched");
  }
  if (gna2.layout_tag.empty() && dnnl.layout_tag.empty()) {
    throw QV_RUNTIME_ERROR(kSite, kLineEmpty) << "tensor [" << m_name << "]: " << "empty tensor on devices";
  }
  if (!gna2.layout_tag.empty()) {
    m_gna2_strides = row_major_strides(gna2.shape);
    m_current_device |= DeviceType::GNA2;
  }
  if (!dnnl.layout_tag.empty()) {
    m_dnnl_strides = row_major_strides(dnnl.shape);
    m_current_device |= DeviceType::DNNL;
  }
  if (gna2.layout_tag.empty() || dnnl.layout_tag.empty()) {
    return;
  }

  if (!(gna2.scale_factor == dnnl.scale_factor)) {
    throw tensor_error(m_name, "scale factor not matched");
  }
  if (gna2.layout_tag.size() != dnnl.layout_tag.size()) {
    throw tensor_error(m_name, "layout_tag sizes not matched");
  }
  for (std::size_t i = 0; i < gna2.layout_tag.size(); ++i) {
    std::size_t j = 0;
    while (j < dnnl.layout_tag.size() && dnnl.layout_tag[j] != gna2.layout_tag[i]) {
      ++j;
    }
    if (j == dnnl.layout_tag.size()) {
      throw tensor_error(m_name, "layout_tag not matched");
    }
    if (gna2.shape[i] != dnnl.shape[j]) {
      throw tensor_error(m_name, "shape not matched");
    }
  }
  // A letter repeated in the accelerator tag can stand in for a CPU letter
  // that the accelerator tag lacks and still pass the table size checks below;
  // the conversions would then index past the copies. Every CPU letter must
  // occur on the accelerator side too, which with the size checks makes the
  // two tags permutations of each other.
  for (char letter : dnnl.layout_tag) {
    if (std::find(gna2.layout_tag.begin(), gna2.layout_tag.end(), letter) == gna2.layout_tag.end()) {
      throw tensor_error(m_name, "layout_tag not matched");
    }
  }
  m_gna2_to_dnnl_strides = strides_by_letter(gna2.layout_tag, dnnl.layout_tag, m_dnnl_strides);
  if (m_gna2_to_dnnl_strides.size() != gna2.shape.size()) {
    throw QV_RUNTIME_ERROR(kSite, kLineGna2ToDnnlSize)
        << "tensor [" << m_name << "]: " << "not matched m_gna2_to_dnnl_strides size";
  }
  m_dnnl_to_gna2_strides = strides_by_letter(dnnl.layout_tag, gna2.layout_tag, m_gna2_strides);
  if (m_dnnl_to_gna2_strides.size() != dnnl.shape.size()) {
    throw QV_RUNTIME_ERROR(kSite, kLineDnnlToGna2Size)
        << "tensor [" << m_name << "]: " << "not matched m_dnnl_to_gna2_strides size";
  }
  if (m_gna2_to_dnnl_strides.size() > kLoopDims) {
    throw QV_RUNTIME_ERROR(kSite, kLineTooManyDims)
        << "tensor [" << m_name << "]: " << "only supports shape.size() <= 4";
  }
  m_gna2_shape = gna2.shape;
  m_dnnl_shape = dnnl.shape;
  for (auto* table : {&m_gna2_shape, &m_dnnl_shape, &m_gna2_strides, &m_dnnl_strides,
                      &m_gna2_to_dnnl_strides, &m_dnnl_to_gna2_strides}) {
    table->resize(kLoopDims, 1);
  }
}

Tensor::~Tensor() = default;

const DeviceTensor& Tensor::get_device_tensor(DeviceType device) {
  if (device == DeviceType::GNA2) {
    return m_gna2_tensor;
  }
  if (device == DeviceType::DNNL) {
    return m_dnnl_tensor;
  }
  throw tensor_error(m_name, "not supported device type");
}

void Tensor::convert_to(DeviceType device) {
  if (device == DeviceType::NONE || device == (DeviceType::GNA2 | DeviceType::DNNL)) {
    throw QV_RUNTIME_ERROR(kSite, kLineBadDevice) << "tensor [" << m_name << "]: " << "not supported device type";
  }
  if ((m_current_device & device) == device) {
    return;
  }
  const DataType gna2_type = m_gna2_tensor.data_type;
  const bool integer_type = gna2_type == DataType::Int16 || gna2_type == DataType::Int32;
  const float scale_factor = m_gna2_tensor.scale_factor;
  // The padded tables exist only for a tensor on both devices. A single-device
  // tensor whose current set was overwritten has no copy to convert from, and
  // the loops must not run over the missing tables.
  const bool both_copies = !m_gna2_shape.empty();
  if (device == DeviceType::DNNL) {
    if (m_dnnl_tensor.shape.empty()) {
      throw QV_RUNTIME_ERROR(kSite, kLineNoDnnlBuffer) << "tensor [" << m_name << "]: " << "no buffer on DNNL";
    }
    if (!integer_type) {
      throw QV_RUNTIME_ERROR(kSite, kLineDnnlDataType)
          << "tensor [" << m_name << "]: " << "not support gna2 data_type";
    }
    if (!both_copies) {
      throw QV_RUNTIME_ERROR(kSite, kLineNoGna2Buffer) << "tensor [" << m_name << "]: " << "no buffer on GNA2";
    }
    const convert::Divisor divisor = convert::Divisor::of(scale_factor);
    const auto direction = gna2_type == DataType::Int16 ? dequantising<std::int16_t>(convert::active_kernels())
                                                        : dequantising<std::int32_t>(convert::active_kernels());
    convert_all<const convert::Divisor&>(m_gna2_data, m_dnnl_data, m_gna2_shape.data(), m_gna2_strides.data(),
                                         m_gna2_to_dnnl_strides.data(), direction, divisor);
  } else if (device == DeviceType::GNA2) {
    if (m_gna2_tensor.shape.empty()) {
      throw QV_RUNTIME_ERROR(kSite, kLineNoGna2Buffer) << "tensor [" << m_name << "]: " << "no buffer on GNA2";
    }
    if (!integer_type) {
      throw QV_RUNTIME_ERROR(kSite, kLineGna2DataType)
          << "tensor [" << m_name << "]: " << "not support gna2 data_type";
    }
    if (!both_copies) {
      throw QV_RUNTIME_ERROR(kSite, kLineNoDnnlBuffer) << "tensor [" << m_name << "]: " << "no buffer on DNNL";
    }
    const auto direction = gna2_type == DataType::Int16 ? quantising<std::int16_t>(convert::active_kernels())
                                                        : quantising<std::int32_t>(convert::active_kernels());
    convert_all<float>(m_dnnl_data, m_gna2_data, m_dnnl_shape.data(), m_dnnl_strides.data(),
                       m_dnnl_to_gna2_strides.data(), direction, scale_factor);
  } else {
    throw QV_RUNTIME_ERROR(kSite, kLineUnreachable) << "tensor [" << m_name << "]: " << "should not arrive here";
  }
  m_current_device |= device;
}

}  // namespace runtime
}  // namespace quorvex
