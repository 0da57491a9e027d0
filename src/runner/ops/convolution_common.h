// What Conv1D and BatchedConv1D share: the accelerator's checks of the ntfc
// layout and of the activation against the destination type, and the CPU
// lowering, one oneDNN forward convolution with the activation as a post-op.
#pragma once

#include "runner/ops/op_base.h"

#include <memory>

namespace quorvex {
namespace runtime {
namespace op {
namespace utils {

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

// Post-operations realising `activation` on the CPU; false for a kind that
// the CPU does not know.
bool activation_post_ops(const Activation& activation, dnnl::post_ops& ops);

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
  if (!activation_post_ops(op.m_activation, ops)) {
    throw op.runtime_error(site_file, activation_line, activation_message);
  }
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);

  const dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_md, weights_md,
      bias_md, dst_md, {1, op.m_stride}, {0, op.m_paddings[0]}, {0, op.m_paddings[1]});
  op.m_conv = op.template create_dnnl_primitive<dnnl::convolution_forward>(
      attr,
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
  if ((op.m_prepared_devices & device) != device)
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
    op.m_dst_tensor->m_current_device = DeviceType::DNNL;
  } else {
    throw op.runtime_error(site_file, device_line, device_message);
  }
}

}  // namespace utils
}  // namespace op
}  // namespace runtime
}  // namespace quorvex
