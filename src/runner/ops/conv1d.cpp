// Conv1D: one accelerator convolution over the f x c values of a frame, one
// oneDNN forward convolution on the CPU.
#include "runner/ops/conv1d.h"

#include "gna_device/gna2_model_helper.h"
#include "runner/ops/convolution_common.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace quorvex {
namespace runtime {
namespace op {

namespace {

constexpr const char* kSite = "runner/ops/conv1d";

constexpr int kDeviceLine = 60;
constexpr const char* kDevice = "not support for the device";
constexpr int kConv2dLine = 111;
constexpr const char* kConv2d = "not supports for conv2d";
constexpr int kBatchedLine = 115;
constexpr const char* kBatched = "should use batched_conv1d";
constexpr int kEmptyPwlsLine = 148;
constexpr int kActivationLine = 210;
constexpr const char* kActivation = "not support for this activation";
constexpr const char* kPaddings = "paddings size() not matched";

using utils::kC;
using utils::kF;
using utils::kIn;
using utils::kKernelF;
using utils::kKernelT;
using utils::kOut;

// The device takes the stride in elements of the flattened input, in 32
// bits. A stride whose element count needs more stays the largest stride
// there is (one output position, as for any stride longer than the input)
// instead of wrapping into a small one that would look valid.
std::uint32_t element_stride(std::int32_t stride, std::int32_t channels) {
  const std::int64_t elements = static_cast<std::int64_t>(stride) * channels;
  if (elements < std::numeric_limits<std::int32_t>::min() ||
      elements > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(elements));
}

}  // namespace

Conv1D::Conv1D(TensorRegistry& tensors, std::shared_ptr<Gna2Runtime> gna2_runtime,
               std::shared_ptr<DnnlRuntime> dnnl_runtime, graph::Conv1DRecord record)
    : Operator(std::move(record.m_name), record.m_start_step, std::move(gna2_runtime),
               std::move(dnnl_runtime)),
      graph::Conv1DArgs(std::move(static_cast<graph::Conv1DArgs&>(record))) {
  utils::take_convolution_tensors(*this, tensors);
  // The CPU lowering reads both entries.
  if (m_paddings.size() < 2) throw invalid_argument(kPaddings);
  lower_gna2();
  lower_dnnl();
}

Conv1D::~Conv1D() = default;

void Conv1D::lower_gna2() {
  if (!utils::take_gna2_descriptors(*this)) return;

  utils::check_gna2_ntfc(*this, m_gna2_src, m_gna2_dst);
  utils::check_and_take_gna2_pwl(*this);

  // Weights of another rank carry no kernel lengths the device could use.
  const auto& weights = m_gna2_weights.shape;
  if (weights.size() != 4) return;
  if (weights[kKernelT] != 1) {
    if (weights[kKernelF] == 1) throw runtime_error(kSite, kBatchedLine, kBatched);
    throw runtime_error(kSite, kConv2dLine, kConv2d);
  }
  const auto& src = m_gna2_src.shape;
  const auto& dst = m_gna2_dst.shape;
  if (!utils::gna2_channels_fit(m_gna2_src, m_gna2_dst)) return;

  m_gna2_inputs = Gna2TensorInit2D(1, utils::mul32(src[kF], src[kC]),
                                   Gna2DataTypeInt16, gna2_address(m_gna2_src));
  m_gna2_outputs = Gna2TensorInit3D(1, static_cast<std::uint32_t>(dst[kF]),
                                    static_cast<std::uint32_t>(dst[kC]),
                                    utils::gna2_output_type(m_gna2_dst), gna2_address(m_gna2_dst));
  m_gna2_filters = Gna2TensorInit2D(static_cast<std::uint32_t>(weights[kOut]),
                                    utils::mul32(weights[kKernelF], weights[kIn]),
                                    Gna2DataTypeInt16, gna2_address(m_gna2_weights));
  utils::set_gna2_shared_operands(*this, element_stride(m_stride, src[kC]), kSite,
                                  kEmptyPwlsLine);

  m_gna2_operations.resize(1);
  utils::make_gna2_convolution(*this, 0, &m_gna2_inputs, &m_gna2_outputs);
  mark_gna2_prepared();
}

void Conv1D::lower_dnnl() {
  if (utils::lower_dnnl_convolution(*this, kSite, kActivationLine, kActivation))
    m_prepared_devices |= DeviceType::DNNL;
}

void Conv1D::execute_on(DeviceType device) {
  utils::execute_convolution_on(*this, device, *m_weights_tensor, kSite, kDeviceLine, kDevice);
}

bool Conv1D::gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes) {
  utils::convolution_step_tensors(*this, *m_weights_tensor, reads, writes);
  return true;
}

void Conv1D::reset() {}

const std::string Conv1D::info() const { return std::string(); }

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
