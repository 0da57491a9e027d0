// Core value types: the device bit set operators, the descriptor byte sizes
// and the two exception classes.
#include <quorvex/types.h>

#include <stdexcept>

namespace quorvex {

// The result may hold several device bits at once, or be zero when the two sets share none.
DeviceType operator&(DeviceType a, DeviceType b) {
  return static_cast<DeviceType>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}

DeviceType operator|(DeviceType a, DeviceType b) {
  return static_cast<DeviceType>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

DeviceType operator|=(DeviceType& a, DeviceType b) {
  a = a | b;
  return a;
}

int DeviceTensor::calculate_bytes(DeviceType device) {
  // An empty product would otherwise count as one element. Returning here also skips the data_type
  // check, so a tensor without a shape never throws.
  if (shape.empty()) {
    return 0;
  }
  std::int64_t elements = 1;
  for (std::int32_t dim : shape) {
    // Wrap-around is the documented behaviour of the 64-bit product; do it in
    // unsigned arithmetic so that it is defined.
    elements = static_cast<std::int64_t>(static_cast<std::uint64_t>(elements) *
                                         static_cast<std::uint64_t>(static_cast<std::int64_t>(dim)));
  }
  std::int64_t element_size = 0;
  switch (data_type) {
    case DataType::Int16: element_size = 2; break;
    case DataType::Int32: element_size = 4; break;
    case DataType::Float32: element_size = 4; break;
    case DataType::PwlSegment: element_size = 8; break;
    default: throw std::invalid_argument("device tensor: not supported data type");
  }
  const std::uint64_t raw = static_cast<std::uint64_t>(elements) * static_cast<std::uint64_t>(element_size);
  // A negative dimension can end up here too: {-1, 4} as Float32 makes -4 elements, a huge
  // unsigned byte count, which the signed cast prints as -16.
  if (raw > 0xFFFFFFFFull) {
    throw std::invalid_argument("device tensor: raw_bytes overflow" + std::to_string(static_cast<std::int64_t>(raw)));
  }
  std::uint64_t bytes = raw;
  // Rounds up to a multiple of 64: 100 + 63 = 163, and clearing the low six bits leaves 128. The
  // test is for equality, so a set of GNA2 and another device is not rounded.
  if (device == DeviceType::GNA2) {
    bytes = (bytes + 63) & ~std::uint64_t{63};
  }
  // The result must fit an int. A raw size of 0x7FFFFFFF passes unrounded, but for GNA2 it becomes
  // 0x80000000 and throws.
  if (bytes > 0x7FFFFFFFull) {
    throw std::invalid_argument("device tensor: tensor_bytes overflow" + std::to_string(bytes));
  }
  return static_cast<int>(bytes);
}

RuntimeException::RuntimeException(const std::string& file, int line, const std::string& message)
    : m_file(file), m_line(line) {
  if (!message.empty()) {
    // Write position stays at the start of the buffer.
    m_message = std::make_shared<std::stringstream>(message, std::ios::in | std::ios::out);
  }
}

RuntimeException::RuntimeException(const RuntimeException& other)
    : std::exception(other),
      m_what(other.m_what),
      m_file(other.m_file),
      m_line(other.m_line),
      m_message(other.m_message) {}

RuntimeException::~RuntimeException() = default;

const char* RuntimeException::what() const noexcept {
  try {
    if (m_what.empty() && m_message) {
      m_what = m_message->str();
      m_what += "\n";
      m_what += m_file;
      m_what += ":";
      m_what += std::to_string(m_line);
    }
  } catch (...) {
  }
  return m_what.c_str();
}

namespace pwl {

RuntimeException::RuntimeException(const std::string& file, int line, const std::string& message)
    : m_file(file), m_line(line) {
  if (!message.empty()) {
    // Streaming begins at the front of this text: "abcdef" followed by << "XY" reads "XYcdef".
    m_message = std::make_shared<std::stringstream>(message, std::ios::in | std::ios::out);
  }
}

// Copies share one message buffer, so text streamed into one shows in the other until its what()
// has stored a text. Throwing the result of a << chain relies on this copy.
RuntimeException::RuntimeException(const RuntimeException& other)
    : std::exception(other),
      m_what(other.m_what),
      m_file(other.m_file),
      m_line(other.m_line),
      m_message(other.m_message) {}

RuntimeException::~RuntimeException() = default;

namespace {
// An exception built with an empty message has no buffer, so the first << creates it.
std::stringstream& stream_of(std::shared_ptr<std::stringstream>& message) {
  if (!message) {
    message = std::make_shared<std::stringstream>(std::ios::in | std::ios::out);
  }
  return *message;
}
}  // namespace

RuntimeException& RuntimeException::operator<<(const char* value) {
  stream_of(m_message) << value;
  return *this;
}
RuntimeException& RuntimeException::operator<<(char* value) {
  stream_of(m_message) << value;
  return *this;
}
RuntimeException& RuntimeException::operator<<(const std::string& value) {
  stream_of(m_message) << value;
  return *this;
}
RuntimeException& RuntimeException::operator<<(int value) {
  stream_of(m_message) << value;
  return *this;
}
RuntimeException& RuntimeException::operator<<(unsigned int value) {
  stream_of(m_message) << value;
  return *this;
}

const char* RuntimeException::what() const noexcept {
  try {
    // Once a non-empty text is stored, later << calls no longer change what is returned. File and
    // line are not added here.
    if (m_what.empty() && m_message) {
      m_what = m_message->str();
    }
  } catch (...) {
  }
  return m_what.c_str();
}

}  // namespace pwl
}  // namespace quorvex
