// Declaring operators: each is created over the registry and the two shared
// contexts and lowers itself at once; a failed construction appends nothing.
// The operators look their tensors up without inserting: a required name the
// registry lacks is the registry's "not exists" before any lowering.
#include "runner/runtime.h"

#include "runner/ops/add.h"
#include "runner/ops/batched_conv1d.h"
#include "runner/ops/conv1d.h"
#include "runner/ops/pad1d.h"

#include <memory>
#include <utility>

namespace quorvex {
namespace runtime {

void Runtime::add_operator_Add(std::string name, int start_step, std::string src0,
                               std::string src1, std::string dst, std::string w0, std::string b0,
                               std::string w1, std::string b1, std::string pwl) {
  m_operators.push_back(std::make_unique<op::Add>(
      m_tensors, m_gna2_runtime, m_dnnl_runtime, std::move(name), start_step, std::move(src0),
      std::move(src1), std::move(dst), std::move(w0), std::move(b0), std::move(w1),
      std::move(b1), std::move(pwl)));
  m_concreted = false;
}

void Runtime::add_operator_Conv1D(std::string name, int start_step, std::string src,
                                  std::string dst, std::string weights, std::string bias,
                                  std::string pwl, int stride, std::vector<int> paddings,
                                  Activation activation) {
  m_operators.push_back(std::make_unique<op::Conv1D>(
      m_tensors, m_gna2_runtime, m_dnnl_runtime, std::move(name), start_step, std::move(src),
      std::move(dst), std::move(weights), std::move(bias), std::move(pwl), stride,
      std::move(paddings), activation));
  m_concreted = false;
}

void Runtime::add_operator_BatchedConv1D(std::string name, int start_step, std::string src,
                                         std::string dst, std::string weights, std::string bias,
                                         std::string pwl, std::string src_transposed,
                                         std::string weights_transposed, int stride,
                                         std::vector<int> paddings, Activation activation) {
  m_operators.push_back(std::make_unique<op::BatchedConv1D>(
      m_tensors, m_gna2_runtime, m_dnnl_runtime, std::move(name), start_step, std::move(src),
      std::move(dst), std::move(weights), std::move(bias), std::move(pwl),
      std::move(src_transposed), std::move(weights_transposed), stride, std::move(paddings),
      activation));
  m_concreted = false;
}

void Runtime::add_operator_Pad1D(std::string name, int start_step, std::string src,
                                 std::string dst, char axis, std::vector<int> paddings) {
  m_operators.push_back(std::make_unique<op::Pad1D>(m_tensors, m_gna2_runtime, m_dnnl_runtime,
                                                    std::move(name), start_step, std::move(src),
                                                    std::move(dst), axis, std::move(paddings)));
  m_concreted = false;
}

}  // namespace runtime
}  // namespace quorvex
