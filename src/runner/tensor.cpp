// The live, dual-device tensor: checks that the two descriptors describe the
// same tensor, precomputes the stride tables between the two dimension orders,
// and converts the data between the accelerator's integers and the CPU's floats.
#include "runner/tensor.h"

#include "common/error_site.h"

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

// Visits the four padded dimensions (d3 innermost) and hands over each
// element's index in the source and in the destination copy.
template <class ElementFn>
void for_each_element(const std::int32_t* shape, const std::int32_t* src_strides,
                      const std::int32_t* dst_strides, ElementFn&& element) {
  for (std::int32_t d0 = 0; d0 < shape[0]; ++d0) {
    for (std::int32_t d1 = 0; d1 < shape[1]; ++d1) {
      for (std::int32_t d2 = 0; d2 < shape[2]; ++d2) {
        for (std::int32_t d3 = 0; d3 < shape[3]; ++d3) {
          element(d0 * src_strides[0] + d1 * src_strides[1] + d2 * src_strides[2] + d3 * src_strides[3],
                  d0 * dst_strides[0] + d1 * dst_strides[1] + d2 * dst_strides[2] + d3 * dst_strides[3]);
        }
      }
    }
  }
}

// Pool addresses carry no alignment promise (offsets are the host's), so
// elements are moved with memcpy, which compiles to plain loads and stores.
template <class Int>
void gna2_to_dnnl(const std::uint8_t* src, std::uint8_t* dst, float scale_factor,
                  const std::int32_t* shape, const std::int32_t* src_strides,
                  const std::int32_t* dst_strides) {
  for_each_element(shape, src_strides, dst_strides, [&](std::int32_t from, std::int32_t to) {
    Int quantised;
    std::memcpy(&quantised, src + static_cast<std::ptrdiff_t>(from) * sizeof(Int), sizeof(Int));
    const float value = static_cast<float>(quantised) / scale_factor;
    std::memcpy(dst + static_cast<std::ptrdiff_t>(to) * sizeof(float), &value, sizeof(float));
  });
}

// Quantises with lrintf (ties to even) and keeps the low bits of the result:
// values outside the integer range wrap, they are not saturated.
template <class Int, class Bits>
void dnnl_to_gna2(const std::uint8_t* src, std::uint8_t* dst, float scale_factor,
                  const std::int32_t* shape, const std::int32_t* src_strides,
                  const std::int32_t* dst_strides) {
  for_each_element(shape, src_strides, dst_strides, [&](std::int32_t from, std::int32_t to) {
    float value;
    std::memcpy(&value, src + static_cast<std::ptrdiff_t>(from) * sizeof(float), sizeof(float));
    const long rounded = lrintf(value * scale_factor);
    const Int quantised = static_cast<Int>(static_cast<Bits>(rounded));
    std::memcpy(dst + static_cast<std::ptrdiff_t>(to) * sizeof(Int), &quantised, sizeof(Int));
  });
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

void Tensor::on_device(DeviceType device) {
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
    if (gna2_type == DataType::Int16) {
      gna2_to_dnnl<std::int16_t>(m_gna2_data, m_dnnl_data, scale_factor, m_gna2_shape.data(),
                                 m_gna2_strides.data(), m_gna2_to_dnnl_strides.data());
    } else {
      gna2_to_dnnl<std::int32_t>(m_gna2_data, m_dnnl_data, scale_factor, m_gna2_shape.data(),
                                 m_gna2_strides.data(), m_gna2_to_dnnl_strides.data());
    }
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
    if (gna2_type == DataType::Int16) {
      dnnl_to_gna2<std::int16_t, std::uint16_t>(m_dnnl_data, m_gna2_data, scale_factor, m_dnnl_shape.data(),
                                                m_dnnl_strides.data(), m_dnnl_to_gna2_strides.data());
    } else {
      dnnl_to_gna2<std::int32_t, std::uint32_t>(m_dnnl_data, m_gna2_data, scale_factor, m_dnnl_shape.data(),
                                                m_dnnl_strides.data(), m_dnnl_to_gna2_strides.data());
    }
  } else {
    throw QV_RUNTIME_ERROR(kSite, kLineUnreachable) << "tensor [" << m_name << "]: " << "should not arrive here";
  }
  m_current_device |= device;
}

}  // namespace runtime
}  // namespace quorvex
