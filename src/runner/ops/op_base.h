// The operator base: device choice, ownership of a group's accelerator model,
// the common execution path and profiling.
#pragma once

#include <quorvex/types.h>

#include "gna_device/gna2_runtime.h"
#include "gna_device/gna_device.h"
#include "runner/cpu_threads.h"
#include "runner/runtime.h"
#include "runner/tensor.h"

#include <gna2sim/gna2_api.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace runtime {
namespace op {

namespace utils {
// The same values as oneDNN dims, order and sign kept.
dnnl::memory::dims to_dims(const std::vector<std::int32_t>& values);
// Product of two sizes in 32-bit wrap-around arithmetic, defined where a
// signed product would overflow; the device's validation rejects a wrapped
// operand size.
inline std::uint32_t mul32(std::int32_t a, std::int32_t b) {
  return static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b);
}
// Product in 32-bit arithmetic; 1 for an empty list.
std::int32_t product(const std::vector<std::int32_t>& values);
// 64-byte-aligned allocation and its release, handed to the operation builders.
void* gna2_aligned_alloc(std::uint32_t bytes);
void gna2_aligned_free(void* ptr);
// The registry's tensor of that name, or null; the registry is never given
// an entry by the lookup.
std::shared_ptr<Tensor> find_tensor(const TensorRegistry& tensors, const std::string& name);
// The registry's tensor of that name; the runtime's "tensor [<name>]: not
// exists" (runner/runtime:320) when it holds none.
std::shared_ptr<Tensor> get_tensor(const TensorRegistry& tensors, const std::string& name);
// A oneDNN memory object over a descriptor's region of the DNNL pool.
std::unique_ptr<dnnl::memory> make_dnnl_memory(const DnnlRuntime& dnnl_runtime,
                                               const DeviceTensor& tensor,
                                               dnnl::memory::data_type type,
                                               dnnl::memory::format_tag tag);
// Execution arguments for dnnl_primitive_execute, built once from an argument
// map: the C++ wrapper's execute builds this array on every call.
std::vector<dnnl_exec_arg_t> to_exec_args(const std::unordered_map<int, dnnl::memory>& args);
// Product of sizes as a work estimate: 64 bits, saturated where a shape
// that oneDNN will reject anyway would overflow; 0 when a size is not
// positive.
std::int64_t work_product(const std::vector<std::int64_t>& sizes);
// The scratchpad that a primitive descriptor created with a user scratchpad
// asks for, allocated now and bound in `args` under DNNL_ARG_SCRATCHPAD;
// nothing when it needs none.
void bind_scratchpad(const dnnl::primitive_desc_base& pd, const dnnl::engine& engine,
                     std::unordered_map<int, dnnl::memory>& args);
}  // namespace utils

// The fields of one accelerator model that an operator owns.
struct ModelFields;

class Operator {
 public:
  Operator(std::string name, int start_step, std::shared_ptr<Gna2Runtime> gna2_runtime,
           std::shared_ptr<DnnlRuntime> dnnl_runtime);
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // Slot order is that of the operator interface.
  virtual ~Operator();
  virtual std::int32_t get_m_start_step();
  virtual void create_gna2_model_and_req(std::vector<Gna2Operation>& operations);
  virtual void merge_gna2_operations(std::vector<Gna2Operation>& operations);
  virtual DeviceType set_m_execute_device(DeviceType requested);
  virtual void execute(std::int32_t step, DeviceType device, Gna2AccelerationMode mode);
  virtual void execute(DeviceType device, Gna2AccelerationMode mode);
  virtual void profile();
  virtual const std::string id() const;
  virtual void execute_on(DeviceType device) = 0;
  virtual void reset() = 0;
  virtual const std::string info() const = 0;
  // What a step on the accelerator does for this operator when it submits
  // no request: make `reads` current there, in order, then mark `writes`
  // as written there. False (the default): the step calls execute.
  virtual bool gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes);

 protected:
  std::unique_ptr<dnnl::memory> make_dnnl_memory(DeviceTensor tensor, dnnl::memory::data_type type,
                                                 dnnl::memory::format_tag tag);

 public:
  // Lowering helpers. Public because the convolution lowering shared by two
  // operator kinds is a free template over their fields.
  // Address of a descriptor's data in the GNA pool (pool base plus offset).
  std::uint8_t* gna2_address(const DeviceTensor& tensor) const;
  // Address of a descriptor's data in the DNNL pool (pool base plus offset).
  std::uint8_t* dnnl_address(const DeviceTensor& tensor) const;
  // Creates this operator's oneDNN primitive: `make_pd(attr)` builds its
  // descriptor from `attr` with the scratchpad mode set to user, and the
  // scratchpad is allocated here, once, and bound in `args`. oneDNN's own
  // scratchpad is a buffer of the thread that created the primitive; run
  // from another thread, the primitive would work in memory that thread
  // owns. With its own buffer it runs on any thread (one at a time).
  // oneDNN sizes per-thread buffers and splits the work by the thread count
  // it finds at creation, so the count chosen for `work` (multiply-
  // accumulates) is in force here and is kept for every execution.
  template <class Primitive, class MakePd>
  std::unique_ptr<Primitive> create_dnnl_primitive(std::int64_t work, dnnl::primitive_attr attr,
                                                   MakePd make_pd,
                                                   typename Primitive::primitive_desc& pd,
                                                   std::unordered_map<int, dnnl::memory>& args) {
    m_dnnl_threads = choose_cpu_threads(work);
    const CpuThreadScope threads(m_dnnl_threads);
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    pd = make_pd(attr);
    auto primitive = std::make_unique<Primitive>(pd);
    utils::bind_scratchpad(pd, m_dnnl_runtime->engine, args);
    return primitive;
  }
  // Runs a primitive on the DNNL stream with prebuilt arguments and waits,
  // with the thread count it was created with; allocates nothing on this
  // side.
  void run_dnnl(const dnnl::primitive& primitive, const std::vector<dnnl_exec_arg_t>& args);
  // GNA2 becomes a prepared device only where a worker can run the model; on
  // a context without one the lowering's checks still ran.
  void mark_gna2_prepared();
  // Waits for the request that an earlier execution left pending (timed out
  // or still running); the operator's request error when it still has not
  // finished. Nothing when none is pending.
  void settle_pending_request();
  // "operator [<name>]: <call>: status <s> (<text>)" at runner/ops/op_base.
  RuntimeException request_error(int site_line, const GnaCallError& error) const;
  // "operator [<name>]: <message>" as std::invalid_argument (no source position).
  std::invalid_argument invalid_argument(const char* message) const;
  // "operator [<name>]: <message>" as RuntimeException at a fixed site.
  RuntimeException runtime_error(const char* site_file, int site_line, const char* message) const;

 public:
  std::string m_name;
  std::int32_t m_start_step;
  std::shared_ptr<Gna2Runtime> m_gna2_runtime;
  std::shared_ptr<DnnlRuntime> m_dnnl_runtime;
  DeviceType m_prepared_devices = DeviceType::NONE;  // lowerings that succeeded
  DeviceType m_execute_device = DeviceType::NONE;    // chosen by set_m_execute_device
  int m_dnnl_threads = 1;  // OpenMP threads its primitive was created for and runs with
  std::int32_t m_profile_count = 0;
  std::int32_t m_profile_total_us = 0;
  std::vector<Gna2Operation> m_gna2_operations;        // this operator's own records
  std::vector<Gna2Operation> m_gna2_model_operations;  // copies of the owned model's records
  Gna2Model m_gna2_model{};
  std::uint32_t m_gna2_model_id = 0;
  std::uint32_t m_gna2_request_config_id = 0;
  int m_gna2_request_mode = -1;             // mode the owned configuration has; -1 unknown
  std::uint32_t m_gna2_pending_request = 0;  // a request that did not finish; 0 none

  // Consecutive accelerator groups of different start steps (a run, closed
  // only by a CPU operator) execute as one request once all their members
  // have started: the run's last member owns that merged model as well.
  struct Gna2RunModel {
    std::vector<Gna2Operation> operations;  // copies of every record of the run
    Gna2Model model{};
    std::uint32_t model_id = 0;
    std::uint32_t config_id = 0;
    int mode = -1;
    std::uint32_t pending = 0;
  };
  // Makes this operator (the run's last) the owner of the run's merged
  // model, used from `from_step` on (the latest start step of the run).
  void create_gna2_run_model(std::vector<Gna2Operation>& operations, std::int32_t from_step);
  Gna2RunModel m_gna2_run;
  // For an owner inside a run: from this step on the run's merged request
  // covers its group; kEveryOperatorRuns when it is in no run.
  std::int32_t m_gna2_run_from_step = kEveryOperatorRuns;
  // The step being executed; kEveryOperatorRuns for a whole-graph execution.
  std::int32_t m_step_in_progress = kEveryOperatorRuns;
  static constexpr std::int32_t kEveryOperatorRuns = std::numeric_limits<std::int32_t>::max();

 private:
  void create_model(const ModelFields& owned, std::vector<Gna2Operation>& operations);
  void settle(const ModelFields& owned);
  // Submits a model as one request and waits for it.
  void run_request(const ModelFields& owned, Gna2AccelerationMode mode);
};

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
