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

// Activation kinds as the convolution operators treat them on the CPU.
struct Activation {
  enum Kind : std::uint8_t {
    NONE = 0,
    SIGMOID = 1,
    RELU = 2,
    IDENTITY = 3,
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
