// Public value types shared by every part of quorvex: the device bit set, the
// element type codes, the per-device tensor descriptor, the activation record
// and the two exception classes.
#pragma once

#include <quorvex/export.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex {

// Bit set of execution devices. 0 is the empty set, 3 both devices.
enum class DeviceType : std::uint8_t {
  NONE = 0,
  GNA2 = 1,
  DNNL = 2,
};

QUORVEX_API DeviceType operator&(DeviceType a, DeviceType b);
QUORVEX_API DeviceType operator|(DeviceType a, DeviceType b);
// Stores a | b into a and returns the new value (by value).
QUORVEX_API DeviceType operator|=(DeviceType& a, DeviceType b);

// Element type of a tensor's data on one device.
enum class DataType : std::uint8_t {
  NONE = 0,
  Float32 = 1,
  Int16 = 2,
  Int32 = 3,
  PwlSegment = 4,
};

// Where and how one device holds a tensor. The field order is binding: model
// files store the fields in this order.
struct DeviceTensor {
  DeviceType device_type = DeviceType::NONE;
  std::vector<std::int32_t> shape{};
  DataType data_type = DataType::NONE;
  std::vector<char> layout_tag{};
  float scale_factor = 0.0f;
  std::int32_t raw_bytes = 0;
  std::int32_t tensor_bytes = 0;
  std::int32_t offset = -1;

  // Byte size of the tensor on `device`: rounded up to 64 bytes on GNA2.
  // Throws std::invalid_argument for an unknown data type or an overflow.
  QUORVEX_API int calculate_bytes(DeviceType device);
};

// Activation of a convolution's output. On the accelerator every kind but
// NONE is the PWL table declared with the operator; on the CPU (DNNL) the
// kind is the exact float function, a oneDNN element-wise post-operation
// where oneDNN has it, the library's own loop over the output otherwise:
//
//   NONE, IDENTITY  none
//   RELU            max(x, 0) + params[0] * min(x, 0) (params[0] the slope
//                   for negative inputs: LeakyRelu, PRelu with one slope)
//   SIGMOID         not run on the CPU: rejected there, as ever
//   TANH            tanh(x)
//   CLIP            min(max(x, params[0]), params[1])
//   ABS             |x|
//   SIGN            -1, 0 or 1 (own loop)
//   SOFTSIGN        x / (1 + |x|) (own loop)
//   EXP             e^x
//   LOG             ln x
//   LOGISTIC        1 / (1 + e^-x), the sigmoid the graph builder declares
//   HARD_SIGMOID    max(0, min(1, params[0] * x + params[1])) (alpha, beta)
//   HARD_SWISH      x * max(0, min(1, x / 6 + 1 / 2))
//   SILU            x / (1 + e^-x) (swish)
//   GELU            x / 2 * (1 + erf(x / sqrt 2))
//   ELU             x for x > 0, params[0] * (e^x - 1) otherwise (alpha)
//   SOFTPLUS        ln(1 + e^x)
//   MISH            x * tanh(ln(1 + e^x))
//
// Any other code is rejected by the CPU lowering ("not support for this
// activation"). The unused params entries and aux are carried unchanged.
struct Activation {
  enum Kind : std::uint8_t {
    NONE = 0,
    SIGMOID = 1,
    RELU = 2,
    IDENTITY = 3,
    TANH = 4,
    CLIP = 5,
    ABS = 6,
    SIGN = 7,
    SOFTSIGN = 8,
    EXP = 9,
    LOG = 10,
    LOGISTIC = 11,
    HARD_SIGMOID = 12,
    HARD_SWISH = 13,
    SILU = 14,
    GELU = 15,
    ELU = 16,
    SOFTPLUS = 17,
    MISH = 18,
  };
  std::uint8_t type = 0;
  float params[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::uint32_t aux = 0;
};

// Error of the runtime, the live tensors, the graph and the operators. Its
// text is streamed in with <<; what() adds a line feed, the source path of the
// check, ":" and its line.
class QUORVEX_API RuntimeException : public std::exception {
 public:
  RuntimeException(const std::string& file, int line, const std::string& message);
  RuntimeException(const RuntimeException& other);
  ~RuntimeException() override;

  template <class T>
  RuntimeException& operator<<(const T& value) {
    if (!m_message) {
      m_message = std::make_shared<std::stringstream>(std::ios::in | std::ios::out);
    }
    *m_message << value;
    return *this;
  }

  const char* what() const noexcept override;

 private:
  mutable std::string m_what;
  std::string m_file;
  std::int32_t m_line;
  std::shared_ptr<std::stringstream> m_message;
};

namespace pwl {

// Error of the accelerator device access and of the PWL design. what() is the
// streamed text alone.
class QUORVEX_API RuntimeException : public std::exception {
 public:
  RuntimeException(const std::string& file, int line, const std::string& message);
  RuntimeException(const RuntimeException& other);
  ~RuntimeException() override;

  RuntimeException& operator<<(const char* value);
  RuntimeException& operator<<(char* value);
  RuntimeException& operator<<(const std::string& value);
  RuntimeException& operator<<(int value);
  RuntimeException& operator<<(unsigned int value);

  const char* what() const noexcept override;

 private:
  mutable std::string m_what;
  std::string m_file;
  std::int32_t m_line;
  std::shared_ptr<std::stringstream> m_message;
};

}  // namespace pwl
}  // namespace quorvex
