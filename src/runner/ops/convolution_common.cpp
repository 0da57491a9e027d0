// What the two convolution operators share on both devices.
#include "runner/ops/convolution_common.h"

#include <cstring>

namespace quorvex {
namespace runtime {
namespace op {
namespace utils {

namespace {

constexpr const char* kShapeSize = "src or dst shape.size() not 4";
constexpr const char* kLayoutSize = "src or dst layout_tag.size() not 4";
constexpr const char* kLayoutNtfc = "src or dst layout_tag not ntfc";
constexpr const char* kNoneInt32 = "act NONE only supports int32 dst type";
constexpr const char* kActInt16 = "activation only supports int16 dst type";
constexpr const char* kNoPwl = "no pwl for int16 dst type";
constexpr const char* kEmptyPwls = "empty pwls to create operator";

constexpr char kNtfc[] = {'n', 't', 'f', 'c'};
constexpr std::size_t kRank = 4;

bool has_gna2_region(const DeviceTensor& tensor) {
  return tensor.offset >= 0 && !tensor.shape.empty();
}

}  // namespace

void check_gna2_ntfc(const Operator& op, const DeviceTensor& src, const DeviceTensor& dst) {
  if (src.shape.size() != kRank || dst.shape.size() != kRank) throw op.invalid_argument(kShapeSize);
  if (src.layout_tag.size() != kRank || dst.layout_tag.size() != kRank)
    throw op.invalid_argument(kLayoutSize);
  for (std::size_t i = 0; i < kRank; ++i) {
    if (src.layout_tag[i] != kNtfc[i] || dst.layout_tag[i] != kNtfc[i])
      throw op.invalid_argument(kLayoutNtfc);
  }
}

void check_gna2_activation(const Operator& op, const Activation& activation,
                           const DeviceTensor& dst, const Tensor* pwl_tensor) {
  if (activation.type == Activation::NONE) {
    // The accumulators leave the device unchanged; no table is read.
    if (dst.data_type != DataType::Int32) throw op.invalid_argument(kNoneInt32);
    return;
  }
  if (dst.data_type != DataType::Int16) throw op.invalid_argument(kActInt16);
  // A table the device cannot reach is as good as none.
  if (pwl_tensor == nullptr || !has_gna2_region(pwl_tensor->m_gna2_tensor))
    throw op.invalid_argument(kNoPwl);
}

Gna2Tensor gna2_activation_operand(const Operator& op, const DeviceTensor& dst,
                                   const DeviceTensor& pwl, const char* site_file,
                                   int empty_line) {
  if (dst.data_type != DataType::Int16) return Gna2TensorInitDisabled();
  // A table without segments is as empty as one never written; reading its
  // first segment could leave the pool.
  if (pwl.shape[0] < 1) throw op.runtime_error(site_file, empty_line, kEmptyPwls);
  Gna2PwlSegment first;
  std::memcpy(&first, op.gna2_address(pwl), sizeof first);
  if (first.xBase == 0 && first.yBase == 0 && first.Slope == 0)
    throw op.runtime_error(site_file, empty_line, kEmptyPwls);
  return Gna2TensorInitActivation(static_cast<std::uint32_t>(pwl.shape[0]),
                                  reinterpret_cast<Gna2PwlSegment*>(op.gna2_address(pwl)));
}

Gna2DataType gna2_output_type(const DeviceTensor& dst) {
  return dst.data_type == DataType::Int32 ? Gna2DataTypeInt32 : Gna2DataTypeInt16;
}

bool activation_post_ops(const Activation& activation, dnnl::post_ops& ops) {
  switch (activation.type) {
    case Activation::RELU:
      // params[0] is the slope for negative inputs (a leaky rectifier).
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, activation.params[0], 0.0f);
      return true;
    case Activation::NONE:
    case Activation::IDENTITY:
      return true;
    default:
      return false;
  }
}

}  // namespace utils
}  // namespace op
}  // namespace runtime
}  // namespace quorvex
