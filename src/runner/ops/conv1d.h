// Convolution with bias and activation along one axis of ntfc tensors: one
// accelerator convolution over the f x c values of a frame, one oneDNN
// forward convolution on the CPU.
#pragma once

#include "runner/ops/op_base.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace runtime {
namespace op {

class Conv1D : public Operator, public graph::Conv1DArgs {
 public:
  // Keeps the record's arguments as its fields; the paddings need both
  // entries, the stride is in positions along the convolved axis.
  Conv1D(TensorRegistry& tensors, std::shared_ptr<Gna2Runtime> gna2_runtime,
         std::shared_ptr<DnnlRuntime> dnnl_runtime, graph::Conv1DRecord record);
  ~Conv1D() override;

  void execute_on(DeviceType device) override;
  bool gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes) override;
  void reset() override;
  const std::string info() const override;

  std::shared_ptr<Tensor> m_src_tensor, m_dst_tensor, m_weights_tensor, m_bias_tensor;
  std::shared_ptr<Tensor> m_pwl_tensor;  // null when no table of that name is declared
  DeviceTensor m_gna2_src, m_gna2_dst, m_gna2_weights, m_gna2_bias, m_gna2_pwl;
  // Operands 0 to 4 and parameters 0, 1 of the accelerator convolution; the
  // record points at these fields.
  Gna2Tensor m_gna2_inputs{}, m_gna2_outputs{}, m_gna2_filters{}, m_gna2_biases{},
      m_gna2_activation{};
  Gna2Shape m_gna2_stride{};  // in elements of the flattened frame: stride x c
  std::uint32_t m_gna2_bias_mode = 0;
  DeviceTensor m_dnnl_src, m_dnnl_dst, m_dnnl_weights, m_dnnl_bias;
  dnnl::convolution_forward::primitive_desc m_conv_pd;
  std::unique_ptr<dnnl::memory> m_src_mem, m_dst_mem, m_weights_mem, m_bias_mem;
  std::unique_ptr<dnnl::convolution_forward> m_conv;
  std::unordered_map<int, dnnl::memory> m_args;
  std::vector<dnnl_exec_arg_t> m_exec_args;  // m_args as the C API takes them

 private:
  void lower_gna2();
  void lower_dnnl();
};

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
