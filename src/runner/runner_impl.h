// The only implementation of Runner: records every declaration in the graph
// description, then applies it to the live runtime.
#pragma once

#include <quorvex/runner.h>

#include "runner/graph.h"
#include "runner/runtime.h"

#include <memory>
#include <string>
#include <vector>

namespace quorvex {

namespace runtime {
class StreamStart;
}

class RunnerImpl : public Runner {
 public:
  RunnerImpl(const std::string& name, const std::string& gna2_ware);
  ~RunnerImpl() override;

  std::string info() const override;
  void execute(DeviceType device) override;
  void execute(int step, DeviceType device) override;
  void save(std::ostream& os) const override;          // model_file.cpp
  void save(std::string path) const override;          // model_file.cpp
  void load(std::istream& is) override;                // model_file.cpp
  void load(std::string path) override;                // model_file.cpp
  void alloc_memory(std::uint32_t gna2_bytes, std::uint32_t dnnl_bytes) override;
  // A descriptor lacking a shape, layout tag, data type or non-negative offset means no data on
  // that side; at least one side must be complete.
  void add_tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor) override;
  void add_pwl_tensor(std::string name, int segment_count, int offset) override;  // model_file.cpp
  std::vector<std::string> get_tensor_names() const override;
  // The result is a set of flags: a tensor complete on both sides starts as GNA2 and DNNL
  // together.
  DeviceType get_tensor_current_device(std::string name) override;
  void set_tensor_current_device(std::string name, DeviceType device) override;
  void tensor_on_device(std::string name, DeviceType device) override;
  const DeviceTensor& get_tensor_device_tensor(std::string name, DeviceType device) override;
  // Points straight into the pool, so writes through it change the tensor but not its
  // current-device mark.
  std::uint8_t* get_tensor_data_ptr(std::string name, DeviceType device) override;
  int get_tensor_raw_bytes(std::string name, DeviceType device) override;
  int get_tensor_tensor_bytes(std::string name, DeviceType device) override;
  std::vector<std::string> get_operator_names() const override;
  void add_operator_Conv1D(std::string name, int start_step, std::string src, std::string dst,
                           std::string weights, std::string bias, std::string pwl, int stride,
                           std::vector<int> paddings, Activation activation) override;
  void add_operator_BatchedConv1D(std::string name, int start_step, std::string src,
                                  std::string dst, std::string weights, std::string bias,
                                  std::string pwl, std::string src_transposed,
                                  std::string weights_transposed, int stride,
                                  std::vector<int> paddings, Activation activation) override;
  void add_operator_Pad1D(std::string name, int start_step, std::string src, std::string dst,
                          char axis, std::vector<int> paddings) override;
  void add_operator_Add(std::string name, int start_step, std::string src0, std::string src1,
                        std::string dst, std::string w0, std::string b0, std::string w1,
                        std::string b1, std::string pwl) override;

  // Read access for tools and tests that inspect a loaded model.
  const graph::Graph& graph() const { return *m_graph; }
  // Mutable access: a tensor or operator added through it bypasses the graph, and the two would
  // then disagree.
  runtime::Runtime& runtime() { return *m_runtime; }

  std::string m_name;
  std::unique_ptr<graph::Graph> m_graph;
  std::unique_ptr<runtime::Runtime> m_runtime;
  // Where reset() takes the stream back to: taken by load() and, for a
  // graph declared by hand or by the builder, by the first execution after
  // the graph last changed (each declaration drops it).
  std::unique_ptr<runtime::StreamStart> m_stream_start;
  void mark_stream_start();
};

}  // namespace quorvex
