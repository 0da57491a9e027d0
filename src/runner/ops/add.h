// Element-wise addition of two tensors of one shape: a oneDNN sum on the CPU,
// two chained element-wise affine operations on the accelerator.
#pragma once

#include "runner/ops/op_base.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace runtime {
namespace op {

class Add : public Operator, public graph::AddArgs {
 public:
  // Keeps the record's arguments as its fields. The accelerator lowering
  // runs only when w0, b0, w1, b1 and the table are all declared.
  Add(TensorRegistry& tensors, std::shared_ptr<Gna2Runtime> gna2_runtime,
      std::shared_ptr<DnnlRuntime> dnnl_runtime, graph::AddRecord record);
  ~Add() override;

  void execute_on(DeviceType device) override;
  bool gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes) override;
  void reset() override;
  const std::string info() const override;

  std::shared_ptr<Tensor> m_src0_tensor, m_src1_tensor, m_dst_tensor;
  // Taken only when all five accelerator tensors are declared.
  std::shared_ptr<Tensor> m_w0_tensor, m_b0_tensor, m_w1_tensor, m_b1_tensor, m_pwl_tensor;
  DeviceTensor m_gna2_src0, m_gna2_src1, m_gna2_dst, m_gna2_w0, m_gna2_b0, m_gna2_w1, m_gna2_b1,
      m_gna2_pwl;
  std::int32_t m_elems = 0;  // the accelerator sees flat vectors of this many elements
  // Operands; the digit names the operation (0: b1 = w0 * src0 + b0,
  // 1: dst = PWL(w1 * src1 + b1)). The records point at these fields.
  Gna2Tensor m_gna2_inputs0{}, m_gna2_inputs1{}, m_gna2_outputs1{}, m_gna2_weights0{},
      m_gna2_biases0{}, m_gna2_activation0{}, m_gna2_weights1{}, m_gna2_biases1{},
      m_gna2_outputs0{}, m_gna2_activation1{};
  DeviceTensor m_dnnl_src0, m_dnnl_src1, m_dnnl_dst;
  std::unique_ptr<dnnl::memory> m_src0_mem, m_src1_mem, m_dst_mem;
  dnnl::sum::primitive_desc m_sum_pd;
  std::unique_ptr<dnnl::sum> m_sum;
  std::unordered_map<int, dnnl::memory> m_args;
  std::vector<dnnl_exec_arg_t> m_exec_args;  // m_args as the C API takes them

 private:
  void lower_gna2();
  void lower_dnnl();
};

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
