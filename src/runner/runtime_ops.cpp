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

// Gathers loose arguments into one record, whose type selects the add_operator overload and
// through it the operator class to build. The new operator goes to the end of the runtime's list,
// and that position is its place in the run order. Each addition also marks the earlier
// preparation as stale, so the next execute regroups the whole list. Tensors must be registered
// before the operators that require them.
void Runtime::add_operator_Add(std::string name, int start_step, std::string src0,
                               std::string src1, std::string dst, std::string w0, std::string b0,
                               std::string w1, std::string b1, std::string pwl) {
  // The fields are filled by position and are nearly all strings, so a swapped pair would compile
  // and connect the wrong tensors.
  add_operator(graph::AddRecord{{std::move(name), start_step},
                                {std::move(src0), std::move(src1), std::move(dst), std::move(w0),
                                 std::move(b0), std::move(w1), std::move(b1), std::move(pwl)}});
}

// For callers with loose arguments; RunnerImpl builds its own record for the graph and calls the
// overload directly.
void Runtime::add_operator_Conv1D(std::string name, int start_step, std::string src,
                                  std::string dst, std::string weights, std::string bias,
                                  std::string pwl, int stride, std::vector<int> paddings,
                                  Activation activation) {
  add_operator(graph::Conv1DRecord{{std::move(name), start_step},
                                   {std::move(src), std::move(dst), std::move(weights),
                                    std::move(bias), std::move(pwl), stride, std::move(paddings),
                                    activation}});
}

void Runtime::add_operator_BatchedConv1D(std::string name, int start_step, std::string src,
                                         std::string dst, std::string weights, std::string bias,
                                         std::string pwl, std::string src_transposed,
                                         std::string weights_transposed, int stride,
                                         std::vector<int> paddings, Activation activation) {
  // Unlike Conv1D, this record also names src_transposed and weights_transposed, placed between
  // pwl and stride.
  add_operator(graph::BatchedConv1DRecord{
      {std::move(name), start_step},
      {std::move(src), std::move(dst), std::move(weights), std::move(bias), std::move(pwl),
       std::move(src_transposed), std::move(weights_transposed), stride, std::move(paddings),
       activation}});
}

void Runtime::add_operator_Pad1D(std::string name, int start_step, std::string src,
                                 std::string dst, char axis, std::vector<int> paddings) {
  add_operator(graph::Pad1DRecord{{std::move(name), start_step},
                                  {std::move(src), std::move(dst), axis, std::move(paddings)}});
}

namespace {

// Op is named by the caller and Record is deduced from the argument. Op must derive from
// op::Operator, because the list holds base pointers.
template <class Op, class Record>
void append(Runtime& runtime, Record record) {
  // The operator is complete before push_back runs, so a throwing constructor leaves both the list
  // and the flag below as they were. Growing the list moves only the pointers; the operators keep
  // their addresses.
  runtime.m_operators.push_back(std::make_unique<Op>(runtime.m_tensors, runtime.m_gna2_runtime,
                                                     runtime.m_dnnl_runtime, std::move(record)));
  // Without this, a runner that had already executed on GNA2 would skip preparation on its next
  // GNA2 run, and the new operator would have no device chosen and no model. Ten additions in a
  // row still cost a single regrouping.
  runtime.m_concreted = false;
}

}  // namespace

// The record is taken by value and moved on, so a caller that still needs it passes a copy, and
// one that does not moves it in.
void Runtime::add_operator(graph::AddRecord record) { append<op::Add>(*this, std::move(record)); }

void Runtime::add_operator(graph::Conv1DRecord record) {
  append<op::Conv1D>(*this, std::move(record));
}

void Runtime::add_operator(graph::BatchedConv1DRecord record) {
  append<op::BatchedConv1D>(*this, std::move(record));
}

// A further operator kind needs its own record type and an overload like this one; append itself
// stays unchanged.
void Runtime::add_operator(graph::Pad1DRecord record) {
  append<op::Pad1D>(*this, std::move(record));
}

}  // namespace runtime
}  // namespace quorvex
