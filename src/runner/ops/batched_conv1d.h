// Convolution along the time axis of ntfc tensors. On the accelerator: a
// transpose that makes the c x t block of each frequency position contiguous,
// then one convolution per frequency position (the batch). On the CPU: one
// oneDNN forward convolution.
#pragma once

#include "runner/ops/op_base.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace runtime {
namespace op {

class BatchedConv1D : public Operator, public graph::BatchedConv1DArgs {
 public:
  // Keeps the record's arguments as its fields; with its table declared the
  // transposed source and accelerator-order weights must be declared too.
  BatchedConv1D(TensorRegistry& tensors, std::shared_ptr<Gna2Runtime> gna2_runtime,
                std::shared_ptr<DnnlRuntime> dnnl_runtime, graph::BatchedConv1DRecord record);
  ~BatchedConv1D() override;

  void execute_on(DeviceType device) override;
  bool gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes) override;
  void reset() override;
  const std::string info() const override;

  std::shared_ptr<Tensor> m_src_tensor, m_dst_tensor, m_weights_tensor, m_bias_tensor;
  // The accelerator's tensors: null when not declared.
  std::shared_ptr<Tensor> m_pwl_tensor, m_src_transposed_tensor, m_weights_transposed_tensor;
  std::int32_t m_batch_count = 0;  // one accelerator convolution per frequency position
  DeviceTensor m_gna2_src, m_gna2_dst, m_gna2_weights, m_gna2_bias, m_gna2_pwl,
      m_gna2_src_transposed, m_gna2_weights_transposed;
  Gna2Tensor m_gna2_transpose_inputs{}, m_gna2_transpose_outputs{};
  // Per frequency position: its c x t block of the transposed source, and
  // its c' destination values. The records point into these lists, which
  // are sized once.
  std::vector<Gna2Tensor> m_gna2_batch_inputs, m_gna2_batch_outputs;
  Gna2Tensor m_gna2_filters{}, m_gna2_biases{}, m_gna2_activation{};  // shared by the batch
  Gna2Shape m_gna2_stride{};
  std::uint32_t m_gna2_bias_mode = 0;
  DeviceTensor m_dnnl_src, m_dnnl_dst, m_dnnl_weights, m_dnnl_bias;
  dnnl::convolution_forward::primitive_desc m_conv_pd;
  std::unique_ptr<dnnl::memory> m_src_mem, m_dst_mem, m_weights_mem, m_bias_mem;
  std::unique_ptr<dnnl::convolution_forward> m_conv;
  std::unordered_map<int, dnnl::memory> m_args;
  std::vector<dnnl_exec_arg_t> m_exec_args;  // m_args as the C API takes them

 private:
  void lower_gna2();
  void build_gna2();
  void lower_dnnl();
};

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
