// What the two convolution operators share on both devices.
#include "runner/ops/convolution_common.h"

#include <cmath>
#include <cstring>

namespace quorvex {
namespace runtime {
namespace op {
namespace utils {

namespace {

// Holds the accelerator's layout and type rules for convolutions and translates activations for
// both devices. The destination type decides the accelerator side: Int32 goes with no activation,
// Int16 with a table of segments. The check functions belong before gna2_activation_operand, which
// indexes the table's shape without testing it. For the CPU, activation_post_ops either fills the
// oneDNN post-ops or reports that apply_own_activation has to finish the values.
constexpr const char* kShapeSize = "src or dst shape.size() not 4";
constexpr const char* kLayoutSize = "src or dst layout_tag.size() not 4";
constexpr const char* kLayoutNtfc = "src or dst layout_tag not ntfc";
constexpr const char* kNoneInt32 = "act NONE only supports int32 dst type";
constexpr const char* kActInt16 = "activation only supports int16 dst type";
constexpr const char* kNoPwl = "no pwl for int16 dst type";
constexpr const char* kEmptyPwls = "empty pwls to create operator";

constexpr char kNtfc[] = {'n', 't', 'f', 'c'};
constexpr std::size_t kRank = 4;

// A non-empty shape is part of the test because gna2_activation_operand reads shape[0] as the
// segment count.
bool has_gna2_region(const DeviceTensor& tensor) {
  return tensor.offset >= 0 && !tensor.shape.empty();
}

}  // namespace

void check_gna2_ntfc(const Operator& op, const DeviceTensor& src, const DeviceTensor& dst) {
  if (src.shape.size() != kRank || dst.shape.size() != kRank) throw op.invalid_argument(kShapeSize);
  // The tag lengths are tested on their own, since the loop below indexes four entries of each tag
  // whatever the rank.
  if (src.layout_tag.size() != kRank || dst.layout_tag.size() != kRank)
    throw op.invalid_argument(kLayoutSize);
  for (std::size_t i = 0; i < kRank; ++i) {
    if (src.layout_tag[i] != kNtfc[i] || dst.layout_tag[i] != kNtfc[i])
      throw op.invalid_argument(kLayoutNtfc);
  }
}

void check_gna2_activation(const Operator& op, const Activation& activation,
                           const DeviceTensor& dst, const Tensor* pwl_tensor) {
  // IDENTITY does not take this branch: unlike NONE it needs an Int16 destination and a table,
  // although both leave the CPU post-ops empty.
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
  // An Int32 destination returns before the table is touched, so pwl may be an empty descriptor in
  // that case.
  if (dst.data_type != DataType::Int16) return Gna2TensorInitDisabled();
  // A table without segments is as empty as one never written; reading its
  // first segment could leave the pool.
  if (pwl.shape[0] < 1) throw op.runtime_error(site_file, empty_line, kEmptyPwls);
  Gna2PwlSegment first;
  // The table's contents are read here, while the operand is being built, so they must be in place
  // by then. A first segment with base, value and slope all zero counts as unwritten, even if
  // later segments hold data.
  std::memcpy(&first, op.gna2_address(pwl), sizeof first);
  if (first.xBase == 0 && first.yBase == 0 && first.Slope == 0)
    throw op.runtime_error(site_file, empty_line, kEmptyPwls);
  return Gna2TensorInitActivation(static_cast<std::uint32_t>(pwl.shape[0]),
                                  reinterpret_cast<Gna2PwlSegment*>(op.gna2_address(pwl)));
}

// Any type but Int32 maps to Int16, so this relies on check_gna2_activation having admitted only
// those two. BatchedConv1D also derives its output byte step from the result.
Gna2DataType gna2_output_type(const DeviceTensor& dst) {
  return dst.data_type == DataType::Int32 ? Gna2DataTypeInt32 : Gna2DataTypeInt16;
}

// kOwnLoop and kUnknown leave ops untouched, so the caller has to look at the result and not just
// at the post-ops.
CpuActivation activation_post_ops(const Activation& activation, dnnl::post_ops& ops) {
  using alg = dnnl::algorithm;
  const float* params = activation.params;
  auto eltwise = [&ops](alg algorithm, float alpha = 0.0f, float beta = 0.0f) {
    ops.append_eltwise(1.0f, algorithm, alpha, beta);
    return CpuActivation::kPostOps;
  };
  switch (activation.type) {
    case Activation::NONE:
    case Activation::IDENTITY: return CpuActivation::kPostOps;
    // params[0] is the slope for negative inputs (a leaky rectifier).
    case Activation::RELU: return eltwise(alg::eltwise_relu, params[0]);
    case Activation::TANH: return eltwise(alg::eltwise_tanh);
    // The two parameters are the lower and the upper bound, in that order.
    case Activation::CLIP: return eltwise(alg::eltwise_clip, params[0], params[1]);
    case Activation::ABS: return eltwise(alg::eltwise_abs);
    case Activation::EXP: return eltwise(alg::eltwise_exp);
    case Activation::LOG: return eltwise(alg::eltwise_log);
    case Activation::LOGISTIC: return eltwise(alg::eltwise_logistic);
    case Activation::HARD_SIGMOID:
      // oneDNN 2.6 has no hard sigmoid: the line, then the clip to [0, 1].
      ops.append_eltwise(1.0f, alg::eltwise_linear, params[0], params[1]);
      // Post-ops run in the order they are appended, so the clip has to come second. With slope
      // 0.2 and offset 0.5, an input of 4 gives 1.3 and then 1, while an input of 1 stays at 0.7.
      return eltwise(alg::eltwise_clip, 0.0f, 1.0f);
    case Activation::HARD_SWISH: return eltwise(alg::eltwise_hardswish);
    case Activation::SILU: return eltwise(alg::eltwise_swish, 1.0f);
    case Activation::GELU: return eltwise(alg::eltwise_gelu_erf);
    case Activation::ELU: return eltwise(alg::eltwise_elu, params[0]);
    case Activation::SOFTPLUS: return eltwise(alg::eltwise_soft_relu);
    case Activation::MISH: return eltwise(alg::eltwise_mish);
    // These cases must match the ones handled in apply_own_activation, whose default leaves the
    // values as they are.
    case Activation::SIGN:
    case Activation::SOFTSIGN: return CpuActivation::kOwnLoop;
    default: return CpuActivation::kUnknown;
  }
}

// Works in place on count floats; a count of 0 changes nothing.
void apply_own_activation(const Activation& activation, float* values, std::int64_t count) {
  switch (activation.type) {
    case Activation::SIGN:
      // 0 stays 0 (and NaN NaN), as the accelerator's table and ONNX's Sign have it.
      for (std::int64_t i = 0; i < count; ++i) {
        const float v = values[i];
        values[i] = v > 0.0f ? 1.0f : v < 0.0f ? -1.0f : v;
      }
      return;
    case Activation::SOFTSIGN:
      // The divisor is at least 1 for every finite input, so zero needs no special case: -3
      // becomes -3 / 4 = -0.75.
      for (std::int64_t i = 0; i < count; ++i) values[i] = values[i] / (1.0f + std::fabs(values[i]));
      return;
    default: return;
  }
}

}  // namespace utils
}  // namespace op
}  // namespace runtime
}  // namespace quorvex
