// Reading and writing NumPy .npy arrays: format versions 1.0 and 2.0,
// little-endian float32, int16 and int32 elements in C order (Fortran order
// is read too, and handed over in C order). This is what the quorvex tool
// and the Python package feed to and read back from tensors; every malformed
// or truncated input is reported as npy::Error, never undefined behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace npy {

enum class DType : std::uint8_t {
  Float32,  // '<f4'
  Int16,    // '<i2'
  Int32,    // '<i4'
};

// "float32", "int16", "int32".
const char* dtype_name(DType dtype);
// The .npy descriptor: "<f4", "<i2", "<i4".
const char* dtype_descr(DType dtype);
std::size_t item_size(DType dtype);

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Array {
  DType dtype = DType::Float32;
  std::vector<std::size_t> shape;  // empty for a 0-d array (one element)
  std::vector<std::uint8_t> data;  // element bytes, little-endian, C order

  std::size_t element_count() const;
};

// An array of `shape` whose data is copied from `values` (element_count
// items of `dtype`, host order).
Array make_array(DType dtype, std::vector<std::size_t> shape, const void* values);

struct ReadOptions {
  // Read a float64 ('<f8') array as float32 (NumPy saves float64 by
  // default) instead of refusing it; *converted is then set to true.
  bool float64_to_float32 = false;
  bool* converted = nullptr;
};

// Parses a whole .npy image held in memory. The data must follow the header
// exactly: a short or overlong data part is an error.
Array parse(const std::uint8_t* bytes, std::size_t size, const ReadOptions& options = {});
// Reads and parses a file; errors carry the path.
Array load(const std::string& path, const ReadOptions& options = {});

// The .npy image of `array`: version 1.0, or 2.0 when the header needs it;
// the header is padded so that the data starts on a 64-byte boundary.
std::vector<std::uint8_t> serialize(const Array& array);
// The image's magic, version and header alone, for a writer that appends
// the data itself.
std::vector<std::uint8_t> serialize_header(DType dtype, const std::vector<std::size_t>& shape);
// Writes the image to `path`, replacing the file; errors carry the path.
void save(const std::string& path, const Array& array);

// "(2, 3)", "(4,)", "()": the way NumPy prints shapes (also used for the
// tensors' signed shapes).
template <class Dim>
std::string shape_text(const std::vector<Dim>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

}  // namespace npy
}  // namespace quorvex
