// The live state of one runner: the two device contexts and their pools, the
// tensor registry, and the operators with their grouping and execution loop.
#pragma once

#include <quorvex/types.h>

#include "gna_device/gna2_runtime.h"
#include "runner/op_records.h"
#include "runner/tensor.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {

class RunnerImpl;
namespace graph {
class Graph;
}

namespace runtime {

namespace op {
class Operator;
}

// CPU context: oneDNN engine and stream, and the DNNL memory pool.
struct DnnlRuntime {
  dnnl::engine engine;
  dnnl::stream stream;
  std::uint32_t mem_size = 0;
  std::uint8_t* mem_base = nullptr;

  DnnlRuntime() = default;
  DnnlRuntime(const DnnlRuntime&) = delete;
  DnnlRuntime& operator=(const DnnlRuntime&) = delete;
  // Releases mem_base with free(), then the stream, then the engine.
  ~DnnlRuntime();
};

using TensorRegistry = std::unordered_map<std::string, std::shared_ptr<Tensor>>;

class Runtime {
 public:
  Runtime(const std::string& name, const std::string& gna2_ware);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void add_tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor);

  void add_operator_Add(std::string name, int start_step, std::string src0, std::string src1,
                        std::string dst, std::string w0, std::string b0, std::string w1,
                        std::string b1, std::string pwl);
  void add_operator_Conv1D(std::string name, int start_step, std::string src, std::string dst,
                           std::string weights, std::string bias, std::string pwl, int stride,
                           std::vector<int> paddings, Activation activation);
  void add_operator_BatchedConv1D(std::string name, int start_step, std::string src,
                                  std::string dst, std::string weights, std::string bias,
                                  std::string pwl, std::string src_transposed,
                                  std::string weights_transposed, int stride,
                                  std::vector<int> paddings, Activation activation);
  void add_operator_Pad1D(std::string name, int start_step, std::string src, std::string dst,
                          char axis, std::vector<int> paddings);
  // The same declarations as one record each; the operator keeps it.
  void add_operator(graph::AddRecord record);
  void add_operator(graph::Conv1DRecord record);
  void add_operator(graph::BatchedConv1DRecord record);
  void add_operator(graph::Pad1DRecord record);

  void alloc_memory(std::uint32_t gna2_bytes, std::uint32_t dnnl_bytes);

  void concrete_operators(DeviceType device);
  // Each takes the runtime's ExecuteOwner for the call.
  void execute(DeviceType device);
  void execute(int step, DeviceType device);
  // The same, for a caller that holds the ExecuteOwner already.
  void execute_owned(DeviceType device);
  void execute_owned(int step, DeviceType device);

  DeviceType get_tensor_current_device(std::string name);
  void set_tensor_current_device(std::string name, DeviceType device);

  std::string info() const;

  std::string m_name;
  std::string m_gna2_ware;
  // The ware's mode, looked up once: a step reads it, never the name.
  Gna2AccelerationMode m_acceleration_mode = Gna2AccelerationModeAuto;
  std::shared_ptr<Gna2Runtime> m_gna2_runtime;
  std::shared_ptr<DnnlRuntime> m_dnnl_runtime;
  TensorRegistry m_tensors;
  std::vector<std::unique_ptr<op::Operator>> m_operators;
  DeviceType m_execute_device = static_cast<DeviceType>(3);
  bool m_concreted = false;
  // A step's work per operator, built with the placement: an accelerator
  // operator that submits no request only has tensors made current and
  // marked written, done here from a flat list (m_step_tensors, reads then
  // writes) without visiting the operator; the others run their execute.
  struct StepEntry {
    op::Operator* op = nullptr;
    Gna2Runtime* gna2 = nullptr;  // null: the operator's execute runs
    std::int32_t start_step = 0;
    std::uint32_t first = 0;      // its reads, then its writes, in m_step_tensors
    std::uint32_t reads = 0;
    std::uint32_t writes = 0;
  };
  std::vector<StepEntry> m_step_plan;
  std::vector<Tensor*> m_step_tensors;
  // Set while a thread executes: see ExecuteOwner.
  std::atomic<bool> m_executing{false};

 private:
  friend class ::quorvex::RunnerImpl;
  friend class ::quorvex::graph::Graph;

  // The tensor of that name, found once (a host asks for every input and
  // output of every step), or RuntimeException "tensor [<name>]: not exists"
  // (runner/runtime:320).
  Tensor& tensor_named(const std::string& name) const;
};

// One host thread at a time drives a runtime, which holds no lock: a second
// thread that calls execute while another is inside it is refused before it
// touches anything, with RuntimeException "operator [<first operator>]:
// execute called from two threads at once" (runner/runtime:301; the
// runtime's name when it has no operator), and the first goes on unharmed.
// Held for the whole of one execution.
class ExecuteOwner {
 public:
  explicit ExecuteOwner(Runtime& runtime);
  ~ExecuteOwner() { m_runtime.m_executing.store(false, std::memory_order_release); }
  ExecuteOwner(const ExecuteOwner&) = delete;
  ExecuteOwner& operator=(const ExecuteOwner&) = delete;

 private:
  Runtime& m_runtime;
};

// The acceleration mode that a ware selects (0 AUTO/DNNL, 1 GNA_SW, 2 GNA_HW).
Gna2AccelerationMode acceleration_mode_of(const std::string& gna2_ware);

}  // namespace runtime
}  // namespace quorvex
