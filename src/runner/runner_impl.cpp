// The runner: records every declaration in the graph description first, then
// applies it to the live runtime, and gives the host per-tensor access.
#include "runner/runner_impl.h"

#include "runner/ops/op_base.h"
#include "runner/stream_state.h"

#include <quorvex/describe.h>

#include <stdexcept>
#include <utility>

namespace quorvex {

namespace {

// Builds the exception without throwing it, so the caller writes the throw itself and the compiler
// sees that its path ends there. For a tensor named x the text is "tensor [x]: not supported
// device type".
std::invalid_argument unsupported_device(const std::string& name) {
  return std::invalid_argument("tensor [" + name + "]: " + "not supported device type");
}

}  // namespace

std::unique_ptr<Runner> Runner::create(const std::string& name, const std::string& gna2_ware) {
  return std::make_unique<RunnerImpl>(name, gna2_ware);
}

RunnerImpl::RunnerImpl(const std::string& name, const std::string& gna2_ware)
    : m_name(name),
      m_graph(std::make_unique<graph::Graph>(name, gna2_ware)),
      m_runtime(std::make_unique<runtime::Runtime>(name, gna2_ware)) {}

// The runtime goes first, then the graph, then the name: the member order does it.
RunnerImpl::~RunnerImpl() = default;

std::string RunnerImpl::info() const { return "info\n" + m_graph->info() + m_runtime->info(); }

// Builds the new mark from the runtime's tensors and this runner's description. An earlier mark is
// released only once the new one is complete.
void RunnerImpl::mark_stream_start() {
  m_stream_start = std::make_unique<runtime::StreamStart>(m_runtime->m_tensors, describe(*this));
}

void RunnerImpl::execute(DeviceType device) {
  // Constructed before the mark is checked and destroyed on return or on an exception, so it spans
  // both taking the mark and the run.
  const runtime::ExecuteOwner owner(*m_runtime);
  // The mark has to come before the run, because running changes tensors: a time-axis Pad1D, for
  // example, shifts the history in its destination each time.
  if (!m_stream_start) mark_stream_start();
  m_runtime->execute_owned(device);
}

void RunnerImpl::execute(int step, DeviceType device) {
  const runtime::ExecuteOwner owner(*m_runtime);
  // Both overloads share one mark. Executing steps 0, 1 and 2 in turn takes it only before step 0,
  // provided no declaration comes between them.
  if (!m_stream_start) mark_stream_start();
  m_runtime->execute_owned(step, device);
}

void RunnerImpl::alloc_memory(std::uint32_t gna2_bytes, std::uint32_t dnnl_bytes) {
  m_stream_start.reset();
  // The sizes are assigned, not added up, so a second call replaces what the graph describes.
  m_graph->m_gna2_bytes = gna2_bytes;
  m_graph->m_dnnl_bytes = dnnl_bytes;
  m_runtime->alloc_memory(gna2_bytes, dnnl_bytes);
}

void RunnerImpl::add_tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor) {
  m_stream_start.reset();
  // The graph is given the arguments intact and the runtime then takes them by move. In the
  // reverse order the graph would record moved-from values.
  m_graph->add_tensor(name, gna2_tensor, dnnl_tensor);
  m_runtime->add_tensor(std::move(name), std::move(gna2_tensor), std::move(dnnl_tensor));
}

std::vector<std::string> RunnerImpl::get_tensor_names() const {
  std::vector<std::string> names;
  names.reserve(m_runtime->m_tensors.size());
  for (const auto& entry : m_runtime->m_tensors) {
    names.push_back(entry.first);
  }
  return names;
}

DeviceType RunnerImpl::get_tensor_current_device(std::string name) {
  return m_runtime->get_tensor_current_device(std::move(name));
}

void RunnerImpl::set_tensor_current_device(std::string name, DeviceType device) {
  m_runtime->set_tensor_current_device(std::move(name), device);
}

void RunnerImpl::tensor_on_device(std::string name, DeviceType device) {
  m_runtime->tensor_named(name).on_device(device);
}

const DeviceTensor& RunnerImpl::get_tensor_device_tensor(std::string name, DeviceType device) {
  return m_runtime->tensor_named(name).get_device_tensor(device);
}

// Returns the tensor's pointer for the requested device without moving data between devices;
// tensor_on_device is the separate call for that. The comparisons are exact, so a value combining
// both device flags ends in the throw.
std::uint8_t* RunnerImpl::get_tensor_data_ptr(std::string name, DeviceType device) {
  // The name is passed on without a move because the error at the end still needs it.
  const runtime::Tensor& tensor = m_runtime->tensor_named(name);
  if (device == DeviceType::GNA2) {
    return tensor.m_gna2_data;
  }
  if (device == DeviceType::DNNL) {
    return tensor.m_dnnl_data;
  }
  throw unsupported_device(name);
}

int RunnerImpl::get_tensor_raw_bytes(std::string name, DeviceType device) {
  return get_tensor_device_tensor(std::move(name), device).raw_bytes;
}

int RunnerImpl::get_tensor_tensor_bytes(std::string name, DeviceType device) {
  return get_tensor_device_tensor(std::move(name), device).tensor_bytes;
}

// Lists the operators in the runtime's own order, one entry for each, with repeated ids kept.
std::vector<std::string> RunnerImpl::get_operator_names() const {
  std::vector<std::string> names;
  names.reserve(m_runtime->m_operators.size());
  for (const auto& op : m_runtime->m_operators) {
    names.push_back(op->id());
  }
  return names;
}

// Each declaration is one record: the graph keeps a copy, the runtime's
// operator is built from the original.

void RunnerImpl::add_operator_Conv1D(std::string name, int start_step, std::string src, std::string dst,
                                     std::string weights, std::string bias, std::string pwl, int stride,
                                     std::vector<int> paddings, Activation activation) {
  // The first brace holds the name and start step, the second the operator's arguments. Fields are
  // filled by position, and neighbouring strings swapped by mistake would still compile.
  graph::Conv1DRecord record{{std::move(name), start_step},
                             {std::move(src), std::move(dst), std::move(weights), std::move(bias),
                              std::move(pwl), stride, std::move(paddings), activation}};
  // The next execution takes a fresh mark from the tensors as they are then. After three runs and
  // a new declaration, the stream's start is the state those three runs left.
  m_stream_start.reset();
  m_graph->add_operator(record);
  m_runtime->add_operator(std::move(record));
}

void RunnerImpl::add_operator_BatchedConv1D(std::string name, int start_step, std::string src,
                                            std::string dst, std::string weights, std::string bias,
                                            std::string pwl, std::string src_transposed,
                                            std::string weights_transposed, int stride,
                                            std::vector<int> paddings, Activation activation) {
  // The two transposed names sit between pwl and stride, matching the record's field order.
  graph::BatchedConv1DRecord record{
      {std::move(name), start_step},
      {std::move(src), std::move(dst), std::move(weights), std::move(bias), std::move(pwl),
       std::move(src_transposed), std::move(weights_transposed), stride, std::move(paddings),
       activation}};
  m_stream_start.reset();
  m_graph->add_operator(record);
  m_runtime->add_operator(std::move(record));
}

void RunnerImpl::add_operator_Pad1D(std::string name, int start_step, std::string src, std::string dst,
                                    char axis, std::vector<int> paddings) {
  // The paddings are not checked here but in Pad1D's constructor. On axis 't', {3, 0} puts a
  // one-frame source into a four-frame destination, while {3, 1} throws.
  graph::Pad1DRecord record{{std::move(name), start_step},
                            {std::move(src), std::move(dst), axis, std::move(paddings)}};
  m_stream_start.reset();
  m_graph->add_operator(record);
  m_runtime->add_operator(std::move(record));
}

void RunnerImpl::add_operator_Add(std::string name, int start_step, std::string src0, std::string src1,
                                  std::string dst, std::string w0, std::string b0, std::string w1,
                                  std::string b1, std::string pwl) {
  // All eight arguments are strings, so only their order tells them apart: dst comes third, ahead
  // of w0.
  graph::AddRecord record{{std::move(name), start_step},
                          {std::move(src0), std::move(src1), std::move(dst), std::move(w0),
                           std::move(b0), std::move(w1), std::move(b1), std::move(pwl)}};
  m_stream_start.reset();
  m_graph->add_operator(record);
  m_runtime->add_operator(std::move(record));
}

}  // namespace quorvex
