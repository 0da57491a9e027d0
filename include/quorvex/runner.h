// The one public object of quorvex: a runner that holds a streaming graph,
// its two device memory pools and its operators, and runs them on the
// accelerator (GNA2) or the CPU (DNNL).
#pragma once

#include <quorvex/export.h>
#include <quorvex/types.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quorvex {

// Threads: any host thread may drive a runner, one thread at a time (a
// runner holds no lock; hand it over with the host's own synchronisation).
// Different runners may run concurrently on different threads. CPU work runs
// on the calling thread; every accelerator call of every runner goes through
// the library's one worker thread, which serialises them.
class QUORVEX_API Runner {
 public:
  // gna2_ware: "GNA_SW", "GNA_HW", "AUTO" or "DNNL".
  static std::unique_ptr<Runner> create(const std::string& name, const std::string& gna2_ware);

  virtual ~Runner() = default;

  virtual std::string info() const = 0;
  virtual void execute(DeviceType device) = 0;
  virtual void execute(int step, DeviceType device) = 0;
  virtual void save(std::ostream& os) const = 0;
  virtual void save(std::string path) const = 0;
  virtual void load(std::istream& is) = 0;
  virtual void load(std::string path) = 0;
  virtual void alloc_memory(std::uint32_t gna2_bytes, std::uint32_t dnnl_bytes) = 0;
  virtual void add_tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor) = 0;
  virtual void add_pwl_tensor(std::string name, int segment_count, int offset) = 0;
  virtual std::vector<std::string> get_tensor_names() const = 0;
  virtual DeviceType get_tensor_current_device(std::string name) = 0;
  virtual void set_tensor_current_device(std::string name, DeviceType device) = 0;
  virtual void tensor_on_device(std::string name, DeviceType device) = 0;
  virtual const DeviceTensor& get_tensor_device_tensor(std::string name, DeviceType device) = 0;
  virtual std::uint8_t* get_tensor_data_ptr(std::string name, DeviceType device) = 0;
  virtual int get_tensor_raw_bytes(std::string name, DeviceType device) = 0;
  virtual int get_tensor_tensor_bytes(std::string name, DeviceType device) = 0;
  virtual std::vector<std::string> get_operator_names() const = 0;
  virtual void add_operator_Conv1D(std::string name, int start_step, std::string src, std::string dst,
                                   std::string weights, std::string bias, std::string pwl, int stride,
                                   std::vector<int> paddings, Activation activation) = 0;
  virtual void add_operator_BatchedConv1D(std::string name, int start_step, std::string src,
                                          std::string dst, std::string weights, std::string bias,
                                          std::string pwl, std::string src_transposed,
                                          std::string weights_transposed, int stride,
                                          std::vector<int> paddings, Activation activation) = 0;
  virtual void add_operator_Pad1D(std::string name, int start_step, std::string src, std::string dst,
                                  char axis, std::vector<int> paddings) = 0;
  virtual void add_operator_Add(std::string name, int start_step, std::string src0, std::string src1,
                                std::string dst, std::string w0, std::string b0, std::string w1,
                                std::string b1, std::string pwl) = 0;
};

// How many threads oneDNN may use for each primitive of the CPU ware. 0, the
// default, lets the library choose by the primitive's work: one thread below
// 50 million multiply-accumulates (every streaming step of these graphs),
// two above. 1 to 1024 fixes the count for every
// primitive. In a process forked from one that used the library, every
// primitive runs on the calling thread alone. Takes effect for
// primitives created after the call (runners created or loaded, operators
// declared); any thread may call it. The library neither reads
// OMP_NUM_THREADS nor changes the host's own OpenMP setting. Throws
// std::invalid_argument for other values.
QUORVEX_API void set_cpu_threads(int threads);

namespace info {
// "1.5.1455"
QUORVEX_API std::string get_version();
// Throws std::runtime_error "Gna2DeviceGetCount: <status>" on a failing query.
QUORVEX_API unsigned gna2_device_get_count();
// Throws std::runtime_error "Gna2DeviceGetVersion: <status>" on a failing query.
QUORVEX_API unsigned gna2_device_get_version(unsigned index);
QUORVEX_API int dnnl_engine_get_count();
}  // namespace info

}  // namespace quorvex
