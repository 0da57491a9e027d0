// The graph description: records every declaration without checking it and
// replays the record into a fresh runtime.
#include "runner/graph.h"

#include "common/error_site.h"
#include "runner/graph_serialize.h"
#include "runner/model_archive.h"
#include "runner/runtime.h"

#include <cereal/archives/binary.hpp>

#include <cstring>
#include <stdexcept>
#include <utility>

// The four operator records are stored under these type names. Every archive
// included above gets its bindings here, at load time of the library, before
// any model is saved or read.
CEREAL_REGISTER_TYPE_WITH_NAME(quorvex::graph::Add, "quorvex::graph::Add")
CEREAL_REGISTER_TYPE_WITH_NAME(quorvex::graph::Conv1D, "quorvex::graph::Conv1D")
CEREAL_REGISTER_TYPE_WITH_NAME(quorvex::graph::BatchedConv1D, "quorvex::graph::BatchedConv1D")
CEREAL_REGISTER_TYPE_WITH_NAME(quorvex::graph::Pad1D, "quorvex::graph::Pad1D")
CEREAL_REGISTER_POLYMORPHIC_RELATION(quorvex::graph::Operator, quorvex::graph::Add)
CEREAL_REGISTER_POLYMORPHIC_RELATION(quorvex::graph::Operator, quorvex::graph::Conv1D)
CEREAL_REGISTER_POLYMORPHIC_RELATION(quorvex::graph::Operator, quorvex::graph::BatchedConv1D)
CEREAL_REGISTER_POLYMORPHIC_RELATION(quorvex::graph::Operator, quorvex::graph::Pad1D)

namespace quorvex {
namespace graph {

namespace {

// Site name given to QV_RUNTIME_ERROR together with one of the two numbers below. Those numbers
// are constants rather than __LINE__, so moving code in here does not change them.
constexpr char kGraphSite[] = "runner/graph";
constexpr int kGna2BytesLine = 263;
constexpr int kDnnlBytesLine = 266;

// Fills the start of a freshly allocated pool with its saved image.
void copy_image(const std::vector<std::uint8_t>& image, std::uint8_t* pool, std::uint32_t pool_size) {
  // Zero bytes is a valid image: the size checks in rebuild let it through when the recorded pool
  // size is 0. Returning here means the pool pointer may then be null, since it is neither tested
  // nor handed to memcpy.
  if (image.empty()) {
    return;
  }
  // alloc_memory grants exactly the recorded size, which equals the image
  // size; a smaller pool would be a runtime fault, never a file fault.
  if (pool == nullptr || image.size() > pool_size) {
    throw std::logic_error("graph: pool smaller than its image");
  }
  std::memcpy(pool, image.data(), image.size());
}

}  // namespace

// m_current_device keeps its default, NONE, because a declaration does not say which device holds
// the data.
Tensor::Tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor)
    : m_name(std::move(name)),
      m_gna2_tensor(std::move(gna2_tensor)),
      m_dnnl_tensor(std::move(dnnl_tensor)) {}

Operator::Operator(OperatorHeader header) : OperatorHeader(std::move(header)) {}

// Virtual because m_operators deletes the concrete records through Operator pointers. Defining it
// out of line gives the class one home for its vtable.
Operator::~Operator() = default;

template <class Record>
void RecordedOperator<Record>::rebuild(std::unique_ptr<runtime::Runtime>& runtime) const {
  // record() returns a copy, so the graph keeps its declaration and can be replayed again. The
  // virtual call has already selected the kind, so the argument has that kind's own record type.
  runtime->add_operator(record());
}

// The body of rebuild is visible only in this source file, yet other files use the class templates
// from the header. Without these instantiations they would fail to link; a further kind needs a
// line here as well as its type registration above.
template class RecordedOperator<AddRecord>;
template class RecordedOperator<Conv1DRecord>;
template class RecordedOperator<BatchedConv1DRecord>;
template class RecordedOperator<Pad1DRecord>;

// Both pool sizes start at 0 and no add method changes them. They must hold the real sizes before
// a rebuild, which allocates by them.
Graph::Graph(std::string name, std::string gna2_ware)
    : m_name(std::move(name)), m_gna2_ware(std::move(gna2_ware)) {}

// Appends without looking the name up, so a repeated name gives a second record, and declaration
// order is kept for the replay.
void Graph::add_tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor) {
  m_tensors.push_back(
      std::make_unique<Tensor>(std::move(name), std::move(gna2_tensor), std::move(dnnl_tensor)));
}

void Graph::add_operator_Add(std::string name, std::int32_t start_step, std::string src0,
                             std::string src1, std::string dst, std::string w0, std::string b0,
                             std::string w1, std::string b1, std::string pwl) {
  // The inner braces fill the header and the arguments by position. All eight arguments are
  // strings, so two swapped names would still compile; keep this order equal to that of the
  // record's fields.
  add_operator(AddRecord{{std::move(name), start_step},
                         {std::move(src0), std::move(src1), std::move(dst), std::move(w0),
                          std::move(b0), std::move(w1), std::move(b1), std::move(pwl)}});
}

void Graph::add_operator_Conv1D(std::string name, std::int32_t start_step, std::string src,
                                std::string dst, std::string weights, std::string bias,
                                std::string pwl, std::int32_t stride,
                                std::vector<std::int32_t> paddings, Activation activation) {
  add_operator(Conv1DRecord{{std::move(name), start_step},
                            {std::move(src), std::move(dst), std::move(weights), std::move(bias),
                             std::move(pwl), stride, std::move(paddings), activation}});
}

void Graph::add_operator_BatchedConv1D(std::string name, std::int32_t start_step, std::string src,
                                       std::string dst, std::string weights, std::string bias,
                                       std::string pwl, std::string src_transposed,
                                       std::string weights_transposed, std::int32_t stride,
                                       std::vector<std::int32_t> paddings,
                                       Activation activation) {
  // The two transposed names sit between pwl and stride, which is the only difference from the
  // Conv1D argument list.
  add_operator(BatchedConv1DRecord{
      {std::move(name), start_step},
      {std::move(src), std::move(dst), std::move(weights), std::move(bias), std::move(pwl),
       std::move(src_transposed), std::move(weights_transposed), stride, std::move(paddings),
       activation}});
}

void Graph::add_operator_Pad1D(std::string name, std::int32_t start_step, std::string src,
                               std::string dst, char axis, std::vector<std::int32_t> paddings) {
  add_operator(Pad1DRecord{{std::move(name), start_step},
                           {std::move(src), std::move(dst), axis, std::move(paddings)}});
}

// The record's type picks the overload and thereby the class stored. The position in m_operators
// is the order in which the operators are replayed.
void Graph::add_operator(AddRecord record) {
  m_operators.push_back(std::make_unique<Add>(std::move(record)));
}

void Graph::add_operator(Conv1DRecord record) {
  m_operators.push_back(std::make_unique<Conv1D>(std::move(record)));
}

void Graph::add_operator(BatchedConv1DRecord record) {
  m_operators.push_back(std::make_unique<BatchedConv1D>(std::move(record)));
}

void Graph::add_operator(Pad1DRecord record) {
  m_operators.push_back(std::make_unique<Pad1D>(std::move(record)));
}

std::string Graph::info() const { return "graph:\n"; }

void Graph::rebuild(std::unique_ptr<runtime::Runtime>& runtime,
                    const std::vector<std::uint8_t>& gna2_image,
                    const std::vector<std::uint8_t>& dnnl_image) const {
  // Both sizes are compared before the runtime is touched, so a mismatch leaves it as it was.
  // Widening to 64 bits matters: cut to 32 bits, an image of 4294967312 bytes would pass for one
  // of 16.
  if (static_cast<std::uint64_t>(gna2_image.size()) != static_cast<std::uint64_t>(m_gna2_bytes)) {
    throw QV_RUNTIME_ERROR(kGraphSite, kGna2BytesLine) << "graph: m_gna2_bytes not matched";
  }
  if (static_cast<std::uint64_t>(dnnl_image.size()) != static_cast<std::uint64_t>(m_dnnl_bytes)) {
    throw QV_RUNTIME_ERROR(kGraphSite, kDnnlBytesLine) << "graph: m_dnnl_bytes not matched";
  }
  // The lambda selects the other overload, which calls it after alloc_memory. The mem_size values
  // are therefore read once the pools exist, not when the lambda is made.
  rebuild(runtime, [&](std::uint8_t* gna2_pool, std::uint8_t* dnnl_pool) {
    copy_image(gna2_image, gna2_pool, runtime->m_gna2_runtime->mem_size);
    copy_image(dnnl_image, dnnl_pool, runtime->m_dnnl_runtime->mem_size);
  });
}

void Graph::rebuild(std::unique_ptr<runtime::Runtime>& runtime,
                    const std::function<void(std::uint8_t* gna2_pool, std::uint8_t* dnnl_pool)>& fill_pools) const {
  // Allocation comes first because fill_pools writes through the base addresses it yields. Tensors
  // follow, then the operators that refer to them by name. An exception on the way is passed on
  // with nothing undone, leaving the runtime partly filled.
  runtime->alloc_memory(m_gna2_bytes, m_dnnl_bytes);
  fill_pools(runtime->m_gna2_runtime->mem_base, runtime->m_dnnl_runtime->mem_base);
  for (const auto& tensor : m_tensors) {
    runtime->add_tensor(tensor->m_name, tensor->m_gna2_tensor, tensor->m_dnnl_tensor);
    // The saved set is restored as it was: no data is converted.
    runtime->set_tensor_current_device(tensor->m_name, tensor->m_current_device);
  }
  for (const auto& op : m_operators) {
    op->rebuild(runtime);
  }
}

}  // namespace graph
}  // namespace quorvex
