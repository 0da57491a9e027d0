// A runtime with both pools and a short way to declare the tensors of an
// operator test: each tensor gets a place in each pool it is declared on.
#pragma once

#include "runner/runtime.h"
#include "runner/tensor.h"

#include <gna2sim/gna2_api.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace quorvex {
namespace test {

// One device's view of a tensor; an empty shape keeps the tensor off that device.
struct Side {
  std::vector<std::int32_t> shape;
  std::string layout;  // one letter per dimension, e.g. "ntfc"
  DataType data_type = DataType::NONE;
};

Side gna2(std::vector<std::int32_t> shape, std::string layout, DataType type = DataType::Int16);
Side cpu(std::vector<std::int32_t> shape, std::string layout);
inline Side none() { return Side{}; }

// what() of the exception that `action` throws; "(no error)" when none.
std::string error_text(const std::function<void()>& action);

// Values k / scale for small integers k: exact on both devices.
std::vector<float> grid_values(std::size_t count, float scale, int seed, int range = 200);

// `values` of a row-major tensor of `shape` in layout `from`, rearranged
// into layout `to` (the same letters in another order).
std::vector<float> reorder(const std::vector<float>& values, const std::vector<std::int32_t>& shape,
                           const std::string& from, const std::string& to);
// The shape of layout `to` for a tensor of `shape` in layout `from`.
std::vector<std::int32_t> reorder_shape(const std::vector<std::int32_t>& shape,
                                        const std::string& from, const std::string& to);

// The wares a test runs on: the software accelerator and the CPU.
extern const char* const kWares[2];

class Harness {
 public:
  static constexpr std::uint32_t kPoolBytes = 1u << 22;

  explicit Harness(const std::string& ware, std::uint32_t gna2_bytes = kPoolBytes,
                   std::uint32_t dnnl_bytes = kPoolBytes);

  runtime::Runtime& rt() { return *m_runtime; }
  runtime::Tensor& tensor(const std::string& name);
  bool uses_gna() const { return m_runtime->m_gna2_runtime->use_gna; }

  // Declares `name` with the given sides and scale factor, each side placed
  // after the previous tensor of its pool.
  void declare(const std::string& name, const Side& on_gna2, const Side& on_cpu,
               float scale_factor = 1.0f);
  // A GNA-only PWL table of the given segments.
  void declare_pwl(const std::string& name, const std::vector<Gna2PwlSegment>& segments);

  // Host writes: the CPU copy becomes the only current one.
  void write(const std::string& name, const std::vector<float>& values);
  // The CPU copy after converting it from the device that holds the data.
  std::vector<float> read(const std::string& name);
  // The raw accelerator copy (converting to GNA2 first when needed).
  std::vector<std::int16_t> read_int16(const std::string& name);
  std::vector<std::int32_t> read_int32(const std::string& name);
  // Overwrites the raw accelerator copy.
  void write_int16(const std::string& name, const std::vector<std::int16_t>& values);

  std::unique_ptr<runtime::Runtime> m_runtime;

 private:
  std::int32_t m_gna2_next = 0;
  std::int32_t m_dnnl_next = 0;
};

}  // namespace test
}  // namespace quorvex
