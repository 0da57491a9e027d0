// What Conv1D and BatchedConv1D share: taking their tensors, the
// accelerator's checks of the ntfc layout and of the activation against the
// destination type, the operands their convolution records share, and the
// CPU lowering, one oneDNN forward convolution with the activation as a
// post-op.
#pragma once

#include "gna_device/gna2_model_helper.h"
#include "runner/ops/op_base.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvex {
namespace runtime {
namespace op {
namespace utils {

// Positions in the ntfc source and destination, and in the weights
// (c', k_t, k_f, c).
enum NtfcDim : std::size_t { kN = 0, kT = 1, kF = 2, kC = 3 };
enum WeightsDim : std::size_t { kOut = 0, kKernelT = 1, kKernelF = 2, kIn = 3 };

// The accelerator's convolution wants whole groups of filters and whole
// input vectors; other channel counts are left to the CPU.
constexpr std::int32_t kFilterMultiple = 4;
constexpr std::int32_t kChannelMultiple = 32;
inline bool gna2_channels_fit(const DeviceTensor& src, const DeviceTensor& dst) {
  return dst.shape[kC] % kFilterMultiple == 0 && src.shape[kC] % kChannelMultiple == 0;
}

// Takes source, destination, weights and bias from the registry (its "not
// exists" for a name it lacks) and the PWL table when it holds one.
template <class Convolution>
void take_convolution_tensors(Convolution& op, const TensorRegistry& tensors) {
  op.m_src_tensor = get_tensor(tensors, op.m_src);
  op.m_dst_tensor = get_tensor(tensors, op.m_dst);
  op.m_weights_tensor = get_tensor(tensors, op.m_weights);
  op.m_bias_tensor = get_tensor(tensors, op.m_bias);
  op.m_pwl_tensor = find_tensor(tensors, op.m_pwl);
}

// Copies the four tensors' GNA2 descriptors. False when weights or bias have
// none: the operator is then not meant for the accelerator, and none of its
// accelerator checks run.
template <class Convolution>
bool take_gna2_descriptors(Convolution& op) {
  op.m_gna2_src = op.m_src_tensor->get_device_tensor(DeviceType::GNA2);
  op.m_gna2_dst = op.m_dst_tensor->get_device_tensor(DeviceType::GNA2);
  op.m_gna2_weights = op.m_weights_tensor->get_device_tensor(DeviceType::GNA2);
  op.m_gna2_bias = op.m_bias_tensor->get_device_tensor(DeviceType::GNA2);
  return !op.m_gna2_weights.shape.empty() && !op.m_gna2_bias.shape.empty();
}

// The accelerator takes ntfc tensors only: std::invalid_argument naming the
// operator for a source or destination of another rank or layout.
void check_gna2_ntfc(const Operator& op, const DeviceTensor& src, const DeviceTensor& dst);

// The accelerator's activation rules: NONE writes the 32-bit accumulators,
// every other kind goes through a PWL table into 16-bit values.
// std::invalid_argument naming the operator when the destination type or the
// table does not fit.
void check_gna2_activation(const Operator& op, const Activation& activation,
                           const DeviceTensor& dst, const Tensor* pwl_tensor);

// The activation operand: the PWL table for a 16-bit destination (the
// operator's "empty pwls to create operator" at (site_file, empty_line) when
// its first segment is all zero), the disabled operand otherwise.
Gna2Tensor gna2_activation_operand(const Operator& op, const DeviceTensor& dst,
                                   const DeviceTensor& pwl, const char* site_file,
                                   int empty_line);

// Element type of the accelerator's output operand for a destination.
Gna2DataType gna2_output_type(const DeviceTensor& dst);

// check_gna2_activation on the operator's activation and table, then the
// table's GNA2 descriptor when there is one.
template <class Convolution>
void check_and_take_gna2_pwl(Convolution& op) {
  check_gna2_activation(op, op.m_activation, op.m_gna2_dst, op.m_pwl_tensor.get());
  if (op.m_pwl_tensor) op.m_gna2_pwl = op.m_pwl_tensor->get_device_tensor(DeviceType::GNA2);
}

// The operands every convolution record of the operator shares besides its
// filters: the biases (one 32-bit value per filter), the activation (see
// gna2_activation_operand), the stride in elements and bias mode 0.
template <class Convolution>
void set_gna2_shared_operands(Convolution& op, std::uint32_t element_stride,
                              const char* site_file, int empty_line) {
  op.m_gna2_biases = Gna2TensorInit1D(static_cast<std::uint32_t>(op.m_gna2_bias.shape[0]),
                                      Gna2DataTypeInt32, op.gna2_address(op.m_gna2_bias));
  op.m_gna2_activation =
      gna2_activation_operand(op, op.m_gna2_dst, op.m_gna2_pwl, site_file, empty_line);
  op.m_gna2_stride = Gna2ShapeInit1D(element_stride);
  op.m_gna2_bias_mode = 0;
}

// Fills record `index` of the operator's operations: a convolution from
// `inputs` to `outputs` with the shared operands.
template <class Convolution>
void make_gna2_convolution(Convolution& op, std::size_t index, Gna2Tensor* inputs,
                           Gna2Tensor* outputs) {
  HelperGna2OperationMakeConvolution(&op.m_gna2_operations[index], gna2_aligned_alloc,
                                     gna2_aligned_free, inputs, outputs, &op.m_gna2_filters,
                                     &op.m_gna2_biases, &op.m_gna2_activation,
                                     &op.m_gna2_stride, &op.m_gna2_bias_mode);
}

// How the CPU realises an activation kind: through oneDNN post-operations
// of the convolution, through the library's own loop over its output (the
// functions oneDNN lacks), or not at all (a kind the CPU does not know).
enum class CpuActivation : std::uint8_t { kPostOps, kOwnLoop, kUnknown };

// Appends the post-operations realising `activation` on the CPU (none for
// kOwnLoop and kUnknown) and says which way it is realised.
CpuActivation activation_post_ops(const Activation& activation, dnnl::post_ops& ops);

// The activation of a kOwnLoop kind applied in place to `count` floats; the
// other kinds leave them alone.
void apply_own_activation(const Activation& activation, float* values, std::int64_t count);

// Fills the oneDNN fields of a convolution operator (m_dnnl_*, m_*_mem,
// m_conv_pd, m_conv, m_args, m_exec_args) from its tensors. Returns false,
// leaving DNNL out, when a tensor has no DNNL region; an unknown activation
// is the operator's error at (site_file, activation_line).
template <class Convolution>
bool lower_dnnl_convolution(Convolution& op, const char* site_file, int activation_line,
                            const char* activation_message) {
  op.m_dnnl_src = op.m_src_tensor->get_device_tensor(DeviceType::DNNL);
  op.m_dnnl_dst = op.m_dst_tensor->get_device_tensor(DeviceType::DNNL);
  op.m_dnnl_weights = op.m_weights_tensor->get_device_tensor(DeviceType::DNNL);
  op.m_dnnl_bias = op.m_bias_tensor->get_device_tensor(DeviceType::DNNL);
  if (op.m_dnnl_weights.shape.empty() || op.m_dnnl_bias.shape.empty()) return false;
  // Without a region there is no address for the memory object.
  if (op.m_dnnl_src.offset < 0 || op.m_dnnl_dst.offset < 0) return false;

  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const DnnlRuntime& dnnl_runtime = *op.m_dnnl_runtime;
  op.m_src_mem = make_dnnl_memory(dnnl_runtime, op.m_dnnl_src, dt::f32, tag::abcd);
  op.m_dst_mem = make_dnnl_memory(dnnl_runtime, op.m_dnnl_dst, dt::f32, tag::abcd);
  op.m_weights_mem = make_dnnl_memory(dnnl_runtime, op.m_dnnl_weights, dt::f32, tag::abcd);
  op.m_bias_mem = make_dnnl_memory(dnnl_runtime, op.m_dnnl_bias, dt::f32, tag::a);

  const dnnl::memory::desc src_md(to_dims(op.m_dnnl_src.shape), dt::f32, tag::abcd);
  const dnnl::memory::desc weights_md(to_dims(op.m_dnnl_weights.shape), dt::f32, tag::abcd);
  const dnnl::memory::desc bias_md(to_dims(op.m_dnnl_bias.shape), dt::f32, tag::a);
  const dnnl::memory::desc dst_md(to_dims(op.m_dnnl_dst.shape), dt::f32, tag::abcd);

  dnnl::post_ops ops;
  if (activation_post_ops(op.m_activation, ops) == CpuActivation::kUnknown) {
    throw op.runtime_error(site_file, activation_line, activation_message);
  }
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);

  const dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_md, weights_md,
      bias_md, dst_md, {1, op.m_stride}, {0, op.m_paddings[0]}, {0, op.m_paddings[1]});
  // Multiply-accumulates: each output value takes one filter's weights
  // (every weights dimension but the first, the output channels).
  std::vector<std::int64_t> work(op.m_dnnl_dst.shape.begin(), op.m_dnnl_dst.shape.end());
  work.insert(work.end(), op.m_dnnl_weights.shape.begin() + 1, op.m_dnnl_weights.shape.end());
  op.m_conv = op.template create_dnnl_primitive<dnnl::convolution_forward>(
      work_product(work), attr,
      [&](const dnnl::primitive_attr& with_scratchpad) {
        return dnnl::convolution_forward::primitive_desc(desc, with_scratchpad,
                                                         dnnl_runtime.engine);
      },
      op.m_conv_pd, op.m_args);

  op.m_args.insert({DNNL_ARG_SRC, *op.m_src_mem});
  op.m_args.insert({DNNL_ARG_DST, *op.m_dst_mem});
  op.m_args.insert({DNNL_ARG_WEIGHTS, *op.m_weights_mem});
  op.m_args.insert({DNNL_ARG_BIAS, *op.m_bias_mem});
  op.m_exec_args = to_exec_args(op.m_args);
  return true;
}

// One execution step of a convolution operator. On GNA2 the inputs are made
// current there (`gna2_weights` is the weights copy the device reads) and the
// destination is marked, its data arriving with the group's request; on DNNL
// the primitive runs. Any other device is the operator's error at
// (site_file, device_line).
template <class Convolution>
void execute_convolution_on(Convolution& op, DeviceType device, Tensor& gna2_weights,
                            const char* site_file, int device_line,
                            const char* device_message) {
  if (!holds(op.m_prepared_devices, device))
    throw op.runtime_error(site_file, device_line, device_message);
  if (device == DeviceType::GNA2) {
    op.m_src_tensor->on_device(DeviceType::GNA2);
    gna2_weights.on_device(DeviceType::GNA2);
    op.m_bias_tensor->on_device(DeviceType::GNA2);
    op.m_dst_tensor->m_current_device = DeviceType::GNA2;
  } else if (device == DeviceType::DNNL) {
    op.m_src_tensor->on_device(DeviceType::DNNL);
    op.m_weights_tensor->on_device(DeviceType::DNNL);
    op.m_bias_tensor->on_device(DeviceType::DNNL);
    op.run_dnnl(*op.m_conv, op.m_exec_args);
    apply_own_activation(op.m_activation, reinterpret_cast<float*>(op.dnnl_address(op.m_dnnl_dst)),
                         product(op.m_dnnl_dst.shape));
    op.m_dst_tensor->m_current_device = DeviceType::DNNL;
  } else {
    throw op.runtime_error(site_file, device_line, device_message);
  }
}

// The accelerator side of execute_convolution_on, as tensors.
template <class Convolution>
void convolution_step_tensors(Convolution& op, Tensor& gna2_weights, std::vector<Tensor*>& reads,
                              std::vector<Tensor*>& writes) {
  reads.push_back(op.m_src_tensor.get());
  reads.push_back(&gna2_weights);
  reads.push_back(op.m_bias_tensor.get());
  writes.push_back(op.m_dst_tensor.get());
}

}  // namespace utils
}  // namespace op
}  // namespace runtime
}  // namespace quorvex
