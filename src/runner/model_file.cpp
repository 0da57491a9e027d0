// Model files: the graph record followed by the two pool images, written with
// cereal's binary archive and read back with the bounded model archive.
#include "runner/graph_serialize.h"
#include "runner/model_archive.h"
#include "runner/runner_impl.h"
#include "runner/stream_state.h"

#include <cereal/archives/binary.hpp>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvex {

namespace {

constexpr char kCloseFailed[] = "model file: writing failed when closing ";

// One pool image: its byte count, then the pool byte for byte (the bytes of
// a byte list), written straight from the pool.
void write_image(cereal::BinaryOutputArchive& archive, const std::uint8_t* base, std::uint32_t size) {
  const std::uint64_t bytes = base == nullptr ? 0 : size;
  archive(cereal::make_size_tag(bytes));
  if (bytes != 0) {
    archive(cereal::binary_data(base, static_cast<std::size_t>(bytes)));
  }
}

// A model file is read through a buffer of this size: the many small fields
// of its graph record come out of one read.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// The most a tensor copy can hold: a pool's size is a 32-bit count.
constexpr std::uint64_t kMaxTensorBytes = 0xFFFFFFFFull;

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// Opens `path` for reading a model: a regular file, or -1 when it cannot be
// opened at all. Opening never blocks (a FIFO without a writer), and what is
// not a regular file (a FIFO, a device such as /dev/zero, a directory) is
// refused with the path before anything is read from it.
int open_model_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  const bool stated = ::fstat(fd, &status) == 0;
  if (!stated || !S_ISREG(status.st_mode)) {
    ::close(fd);
    const std::string why =
        stated ? std::string("not a regular file (") + file_kind(status.st_mode) + ")" : "cannot be read";
    throw std::runtime_error("model file: " + path + ": " + why);
  }
  // Regular files never block; later reads are plain ones.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string shape_text(const std::vector<std::int32_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

std::uint64_t element_bytes(DataType type, bool held_as_floats) {
  switch (type) {
    case DataType::Int16: return held_as_floats ? 4 : 2;
    case DataType::Int32:
    case DataType::Float32: return 4;
    case DataType::PwlSegment: return 8;
    default: return 1;
  }
}

// The size of a tensor copy the runtime will place, computed without a
// wrap-around: a crafted shape whose product wraps to a small number would
// pass the pool bound check and then be converted by its real extent.
void check_shape(const std::string& name, const char* device, const DeviceTensor& tensor, bool held_as_floats) {
  const bool placed = !tensor.shape.empty() && !tensor.layout_tag.empty() && tensor.data_type != DataType::NONE &&
                      tensor.offset >= 0;
  if (!placed) return;
  std::uint64_t bytes = element_bytes(tensor.data_type, held_as_floats);
  bool beyond = false;
  for (const std::int32_t dim : tensor.shape) {
    if (dim < 0) {
      throw std::runtime_error("tensor [" + name + "]: model file: " + device + " shape " +
                               shape_text(tensor.shape) + " has a negative dimension");
    }
    beyond = beyond || __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(dim), &bytes) ||
             bytes > kMaxTensorBytes;
  }
  if (beyond) {
    throw std::runtime_error("tensor [" + name + "]: model file: " + device + " shape " + shape_text(tensor.shape) +
                             " holds more than " + std::to_string(kMaxTensorBytes) +
                             " bytes, the most a pool can hold");
  }
}

void check_tensor_sizes(const graph::Graph& graph) {
  for (const auto& tensor : graph.m_tensors) {
    check_shape(tensor->m_name, "GNA2", tensor->m_gna2_tensor, false);
    check_shape(tensor->m_name, "DNNL", tensor->m_dnnl_tensor, true);
  }
}

// One pool image (its byte count, then the bytes) read into its pool, which
// has exactly that size.
void read_image(graph::ModelInputArchive& archive, std::uint8_t* pool) {
  std::uint64_t bytes = 0;
  archive(cereal::make_size_tag(bytes));
  if (bytes == 0) {
    return;
  }
  if (pool == nullptr) {
    throw std::logic_error("graph: pool smaller than its image");
  }
  archive.loadBinary(pool, static_cast<std::streamsize>(bytes));
}

}  // namespace

void RunnerImpl::save(std::ostream& os) const {
  for (const auto& tensor : m_graph->m_tensors) {
    tensor->m_current_device = m_runtime->get_tensor_current_device(tensor->m_name);
  }
  // The pools go to the stream as they lie: nothing between the start of the
  // save and its last byte changes them (no conversion, no request runs
  // while the one host thread is in here), so the file shows them as they
  // were when the save began without a copy of 2 x the pool sizes first.
  cereal::BinaryOutputArchive archive(os);
  archive(m_graph);
  write_image(archive, m_runtime->m_gna2_runtime->mem_base, m_runtime->m_gna2_runtime->mem_size);
  write_image(archive, m_runtime->m_dnnl_runtime->mem_base, m_runtime->m_dnnl_runtime->mem_size);
}

void RunnerImpl::save(std::string path) const {
  std::ofstream os(path, std::ios::out | std::ios::binary | std::ios::trunc);
  save(os);
  // The file buffer may still hold the end of the model; a write that fails
  // when it is flushed (a full disk) must not pass for a saved model.
  os.close();
  if (os.fail()) {
    throw std::runtime_error(kCloseFailed + path);
  }
}

void RunnerImpl::load(std::istream& is) {
  // Everything is built aside and swapped in only once the whole load has
  // succeeded: a failure anywhere leaves the runner exactly as it was, with a
  // description and a runtime that still agree.
  const std::string gna2_ware = m_graph->m_gna2_ware;
  std::unique_ptr<graph::Graph> graph;
  std::unique_ptr<runtime::Runtime> runtime;
  std::vector<std::uint8_t> gna2_image;
  std::vector<std::uint8_t> dnnl_image;
  {
    graph::ModelInputArchive archive(is);
    archive(graph);
    // The runner's own ware, never the one stored in the file.
    graph->m_gna2_ware = gna2_ware;
    check_tensor_sizes(*graph);
    // A stream that holds both images whole, of the sizes the description
    // records, is read straight into the new pools; any other goes through
    // the bounded lists, which report what is wrong with it.
    std::uint64_t gna2_bytes = 0;
    std::uint64_t dnnl_bytes = 0;
    if (archive.peek_pool_images(gna2_bytes, dnnl_bytes) && gna2_bytes == graph->m_gna2_bytes &&
        dnnl_bytes == graph->m_dnnl_bytes) {
      runtime = std::make_unique<runtime::Runtime>(graph->m_name, gna2_ware);
      graph->rebuild(runtime, [&](std::uint8_t* gna2_pool, std::uint8_t* dnnl_pool) {
        read_image(archive, gna2_pool);
        read_image(archive, dnnl_pool);
      });
    } else {
      archive(gna2_image, dnnl_image);
    }
  }
  if (!runtime) {
    runtime = std::make_unique<runtime::Runtime>(graph->m_name, gna2_ware);
    graph->rebuild(runtime, gna2_image, dnnl_image);
  }
  m_graph = std::move(graph);
  m_runtime = std::move(runtime);
  mark_stream_start();
}

void RunnerImpl::load(std::string path) {
  const int fd = open_model_file(path);
  if (fd < 0) {
    // As from any stream that holds nothing: the first read fails.
    std::istringstream nothing;
    load(nothing);
    return;
  }
  // Owns the descriptor from here on.
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary, kReadBufferBytes);
  std::istream is(&file);
  load(is);
}

void RunnerImpl::add_pwl_tensor(std::string name, int segment_count, int offset) {
  DeviceTensor gna2_tensor;
  gna2_tensor.device_type = DeviceType::GNA2;
  gna2_tensor.shape = {segment_count};
  gna2_tensor.data_type = DataType::PwlSegment;
  gna2_tensor.layout_tag = {'p'};
  gna2_tensor.scale_factor = 0.0f;
  gna2_tensor.raw_bytes = gna2_tensor.calculate_bytes(DeviceType::DNNL);
  gna2_tensor.tensor_bytes = gna2_tensor.calculate_bytes(DeviceType::GNA2);
  gna2_tensor.offset = offset;
  RunnerImpl::add_tensor(std::move(name), std::move(gna2_tensor), DeviceTensor{});
}

}  // namespace quorvex
