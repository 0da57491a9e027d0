/*
 * Opens model files, either loading them into a runner or reading only the stored description, and
 * turns wares, devices, types and raw text into words for messages. Both ways in go through
 * RegularFile first, so a path that cannot be opened is named in the error. tensor_access works on
 * a loaded runner together with its description: it finds the copy that holds data, settles the
 * element type and checks the data's extent against the pool.
 */
#include "model.h"

#include "regular_file.h"

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <istream>
#include <memory>
#include <stdexcept>

namespace quorvex {
namespace host {
namespace {

// A model file open for reading through a buffer: a regular file only,
// refused with the path otherwise (see RegularFile), never blocking.
class ModelStream {
 public:
  explicit ModelStream(const std::string& path) {
    RegularFile file(path);
    if (!file.is_open()) throw std::runtime_error(path + ": " + file.problem());
    m_size = file.size();
    // The size is taken before release() gives the descriptor away; from here the buffer owns it
    // and closes it when destroyed.
    m_buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(file.release(), std::ios::in | std::ios::binary,
                                                                kReadBufferBytes);
    // The stream starts without a buffer and so in a bad state; rdbuf() also clears that state,
    // which makes the first read possible.
    m_stream.rdbuf(m_buffer.get());
  }
  std::istream& stream() { return m_stream; }
  std::uint64_t size() const { return m_size; }

 private:
  static constexpr std::size_t kReadBufferBytes = 64 * 1024;
  // Declared before m_stream, so it is destroyed after the stream that points to it.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
  std::istream m_stream{nullptr};
  std::uint64_t m_size = 0;
};

}  // namespace

LoadedModel load_model(const std::string& path, const std::string& ware) {
  // What cannot be opened, or is not a regular file, is refused here with
  // the path; the library's load opens it again.
  {
    const RegularFile file(path);
    if (!file.is_open()) throw std::runtime_error(path + ": " + file.problem());
  }
  LoadedModel model;
  model.path = path;
  // Outside the try block: a failure to create the runner is not reported as a fault of the model
  // file.
  model.runner = Runner::create("quorvex", ware);
  try {
    model.runner->load(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": not a loadable model: " + e.what());
  }
  return model;
}

StoredModel read_description(const std::string& path) {
  ModelStream file(path);
  std::istream& in = file.stream();
  StoredModel stored;
  stored.file_bytes = file.size();
  try {
    stored.description = describe_model(in);
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": not a model file: " + e.what());
  }
  // The two pool images follow, each a little-endian 64-bit byte count and
  // the bytes; when they are cut short the load that follows says so.
  std::uint64_t position = static_cast<std::uint64_t>(in.tellg());
  // A count or image that is cut short returns early, with trailing_bytes still 0 and the
  // description kept.
  for (int image = 0; image < 2; ++image) {
    unsigned char count[8];
    if (!in.read(reinterpret_cast<char*>(count), sizeof count)) return stored;
    std::uint64_t bytes = 0;
    // From the highest byte down: 10 01 00 00 00 00 00 00 in hex gives 1, then 0x110, that is 272
    // bytes.
    for (int i = 7; i >= 0; --i) bytes = bytes << 8 | count[i];
    position += sizeof count;
    // Compared with what is left rather than by adding to position, since a huge count could wrap
    // the sum around.
    if (bytes > stored.file_bytes - position) return stored;
    position += bytes;
    in.seekg(static_cast<std::streamoff>(position));
  }
  // With a description ending at 200 and images of 300 and 400 bytes, position is 200 + 8 + 300 +
  // 8 + 400 = 916, so a 1000-byte file has 84 trailing bytes.
  stored.trailing_bytes = stored.file_bytes - position;
  return stored;
}

std::string canonical_ware(const std::string& text) {
  for (const char* ware : {"GNA_SW", "GNA_HW", "AUTO", "DNNL"}) {
    const std::string name = ware;
    // The sizes must match first, because std::equal reads as many characters of text as name has.
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return a == std::toupper(static_cast<unsigned char>(b));
        })) {
      return name;
    }
  }
  throw std::invalid_argument("unknown gna2_ware: " + printable(text) +
                              " (the wares: GNA_SW, GNA_HW, AUTO, DNNL, in any case)");
}

DeviceType device_of_ware(const std::string& ware) {
  return ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
}

std::string device_name(DeviceType device) {
  const auto bits = static_cast<unsigned>(device);
  std::string name;
  // The two devices are separate bits, so a value of 3 collects both names.
  if (bits & 1u) name = "GNA2";
  if (bits & 2u) name += name.empty() ? "DNNL" : "|DNNL";
  if (bits & ~3u) name += (name.empty() ? "" : "|") + std::string("0x") + std::to_string(bits & ~3u);
  return name.empty() ? "none" : name;
}

std::string data_type_name(DataType type) {
  switch (type) {
    case DataType::NONE: return "none";
    case DataType::Float32: return "float32";
    case DataType::Int16: return "int16";
    case DataType::Int32: return "int32";
    case DataType::PwlSegment: return "pwl_segment";
  }
  // Reached only by values outside the enumeration, as a file may hold; the switch has no default.
  return "type " + std::to_string(static_cast<unsigned>(type));
}

std::string layout_text(const std::vector<char>& layout_tag) {
  std::string text;
  // One character out for each one in, so positions in the tag stay readable; a space also becomes
  // '?'.
  for (char c : layout_tag) text += (c >= 0x21 && c <= 0x7e) ? c : '?';
  return text;
}

std::string printable(const std::string& text, bool keep_newlines) {
  std::string shown;
  for (unsigned char c : text) {
    // Iterating as unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 names
    // pass unchanged, while an escape byte becomes \x1b.
    if ((c < 0x20 && !(keep_newlines && c == '\n')) || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      shown += code;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

bool is_complete(const DeviceTensor& tensor) {
  return !tensor.shape.empty() && !tensor.layout_tag.empty() && tensor.data_type != DataType::NONE &&
         tensor.offset >= 0;
}

TensorAccess tensor_access(Runner& runner, const RunnerDescription& description, const std::string& name) {
  bool known = false;
  // The name is looked up in the description first, so the runner is asked only about tensors the
  // model lists.
  for (const TensorDescription& tensor : description.tensors) known = known || tensor.name == name;
  if (!known) {
    throw std::runtime_error("the model has no tensor named '" + printable(name) + "'");
  }
  TensorAccess access;
  access.name = name;
  std::uint32_t pool_size = 0;
  // The order sets the preference: the accelerator copy is tried only when the CPU copy has no
  // data.
  if (runner.get_tensor_data_ptr(name, DeviceType::DNNL) != nullptr) {
    access.device = DeviceType::DNNL;
    pool_size = description.dnnl_pool_bytes;
  } else if (runner.get_tensor_data_ptr(name, DeviceType::GNA2) != nullptr) {
    access.device = DeviceType::GNA2;
    pool_size = description.gna2_pool_bytes;
  } else {
    throw std::runtime_error("tensor '" + name + "' has no data on either device");
  }
  access.descriptor = runner.get_tensor_device_tensor(name, access.device);
  const std::string where = "tensor '" + printable(name) + "' (" + device_name(access.device) + " copy)";
  // The CPU copy holds floats whatever its data type says (the conversions
  // write floats); the accelerator copy holds what its data type says.
  const DataType held = access.device == DeviceType::DNNL ? DataType::Float32 : access.descriptor.data_type;
  switch (held) {
    case DataType::Float32: access.dtype = npy::DType::Float32; break;
    case DataType::Int16: access.dtype = npy::DType::Int16; break;
    case DataType::Int32: access.dtype = npy::DType::Int32; break;
    default:
      throw std::runtime_error(where + " holds " + data_type_name(held) + " elements, which have no .npy form here");
  }
  std::uint64_t bytes = npy::item_size(access.dtype);
  for (std::int32_t dim : access.descriptor.shape) {
    if (dim < 0) throw std::runtime_error(where + " has a negative dimension: " + npy::shape_text(access.descriptor.shape));
    access.shape.push_back(static_cast<std::size_t>(dim));
    bytes *= static_cast<std::uint64_t>(dim);
    // Stopping here keeps the product from wrapping: before a multiplication bytes fits in 32
    // bits, and a dimension is below 2^31.
    if (bytes > pool_size) break;
  }
  // The runtime's bound check trusts tensor_bytes; the data itself must fit too.
  if (static_cast<std::uint64_t>(access.descriptor.offset) + bytes > pool_size) {
    throw std::runtime_error(where + ": the data of shape " + npy::shape_text(access.descriptor.shape) +
                             " at offset " + std::to_string(access.descriptor.offset) + " extends past the " +
                             std::to_string(pool_size) + "-byte pool");
  }
  // The size comes from shape and element type, not from tensor_bytes: an Int16 tensor of shape
  // {1, 40} gives 2 * 1 * 40 = 80.
  access.frame_bytes = static_cast<std::size_t>(bytes);
  return access;
}

}  // namespace host
}  // namespace quorvex
