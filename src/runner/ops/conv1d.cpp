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

// The accelerator's convolution wants whole groups of filters and whole
// input vectors.
constexpr std::int32_t kFilterMultiple = 4;
constexpr std::int32_t kChannelMultiple = 32;

// ntfc positions, and the weights' c', k_t, k_f, c.
enum Dim : std::size_t { kN = 0, kT = 1, kF = 2, kC = 3 };
enum WeightsDim : std::size_t { kOut = 0, kKernelT = 1, kKernelF = 2, kIn = 3 };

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
  m_src_tensor = utils::get_tensor(tensors, m_src);
  m_dst_tensor = utils::get_tensor(tensors, m_dst);
  m_weights_tensor = utils::get_tensor(tensors, m_weights);
  m_bias_tensor = utils::get_tensor(tensors, m_bias);
  m_pwl_tensor = utils::find_tensor(tensors, m_pwl);
  // The CPU lowering reads both entries.
  if (m_paddings.size() < 2) throw invalid_argument(kPaddings);
  lower_gna2();
  lower_dnnl();
}

Conv1D::~Conv1D() = default;

void Conv1D::lower_gna2() {
  m_gna2_src = m_src_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_dst = m_dst_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_weights = m_weights_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_bias = m_bias_tensor->get_device_tensor(DeviceType::GNA2);
  if (m_gna2_weights.shape.empty() || m_gna2_bias.shape.empty()) return;

  utils::check_gna2_ntfc(*this, m_gna2_src, m_gna2_dst);
  utils::check_gna2_activation(*this, m_activation, m_gna2_dst, m_pwl_tensor.get());
  if (m_pwl_tensor) m_gna2_pwl = m_pwl_tensor->get_device_tensor(DeviceType::GNA2);

  // Weights of another rank carry no kernel lengths the device could use.
  const auto& weights = m_gna2_weights.shape;
  if (weights.size() != 4) return;
  if (weights[kKernelT] != 1) {
    if (weights[kKernelF] == 1) throw runtime_error(kSite, kBatchedLine, kBatched);
    throw runtime_error(kSite, kConv2dLine, kConv2d);
  }
  const auto& src = m_gna2_src.shape;
  const auto& dst = m_gna2_dst.shape;
  if (dst[kC] % kFilterMultiple != 0 || src[kC] % kChannelMultiple != 0) return;

  m_gna2_inputs = Gna2TensorInit2D(1, utils::mul32(src[kF], src[kC]),
                                   Gna2DataTypeInt16, gna2_address(m_gna2_src));
  m_gna2_outputs = Gna2TensorInit3D(1, static_cast<std::uint32_t>(dst[kF]),
                                    static_cast<std::uint32_t>(dst[kC]),
                                    utils::gna2_output_type(m_gna2_dst), gna2_address(m_gna2_dst));
  m_gna2_filters = Gna2TensorInit2D(static_cast<std::uint32_t>(weights[kOut]),
                                    utils::mul32(weights[kKernelF], weights[kIn]),
                                    Gna2DataTypeInt16, gna2_address(m_gna2_weights));
  m_gna2_biases = Gna2TensorInit1D(static_cast<std::uint32_t>(m_gna2_bias.shape[0]),
                                   Gna2DataTypeInt32, gna2_address(m_gna2_bias));
  m_gna2_activation =
      utils::gna2_activation_operand(*this, m_gna2_dst, m_gna2_pwl, kSite, kEmptyPwlsLine);
  m_gna2_stride = Gna2ShapeInit1D(element_stride(m_stride, src[kC]));
  m_gna2_bias_mode = 0;

  m_gna2_operations.resize(1);
  HelperGna2OperationMakeConvolution(&m_gna2_operations[0], utils::gna2_aligned_alloc,
                                     utils::gna2_aligned_free, &m_gna2_inputs, &m_gna2_outputs,
                                     &m_gna2_filters, &m_gna2_biases, &m_gna2_activation,
                                     &m_gna2_stride, &m_gna2_bias_mode);
  mark_gna2_prepared();
}

void Conv1D::lower_dnnl() {
  if (utils::lower_dnnl_convolution(*this, kSite, kActivationLine, kActivation))
    m_prepared_devices |= DeviceType::DNNL;
}

void Conv1D::execute_on(DeviceType device) {
  utils::execute_convolution_on(*this, device, *m_weights_tensor, kSite, kDeviceLine, kDevice);
}

void Conv1D::reset() {}

const std::string Conv1D::info() const { return std::string(); }

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
