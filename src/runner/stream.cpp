// Graph inputs and outputs, and the stream's start that reset restores.
#include <quorvex/stream.h>

#include <quorvex/metadata.h>
#include <quorvex/tensor_io.h>

#include <nlohmann/json.hpp>

#include "runner/runner_impl.h"
#include "runner/stream_state.h"
#include "runner/tensor.h"

#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace quorvex {
namespace {

constexpr char kNotARunner[] = "reset: the runner was not made by Runner::create";
// What follows the tag in a record's name is the name of the tensor it describes, so recorded()
// strips exactly this prefix before its lookup.
constexpr char kInputTag[] = "onnx.input:";
constexpr char kOutputTag[] = "onnx.output:";

// The roles in which an operator writes a tensor; every other role reads.
bool is_written(const TensorArgument& argument) {
  // src_transposed counts as written although its name says source. The tensor is therefore not
  // offered as a graph input, and StreamStart saves it with the other written tensors.
  return argument.role == "dst" || argument.role == "src_transposed";
}

bool is_data_source(const TensorArgument& argument) {
  return argument.role == "src" || argument.role == "src0" || argument.role == "src1";
}

// A copy that was never placed has offset -1 and an empty shape, the state Runtime::add_tensor
// resets incomplete descriptors to.
bool has_copy(const DeviceTensor& tensor) { return tensor.offset >= 0 && !tensor.shape.empty(); }

// Describes a tensor as a host sees it. The CPU copy wins when there is one and is reported as
// Float32 whatever its descriptor says, because the runtime holds that copy as floats. Otherwise
// the accelerator copy's shape and type are used.
GraphTensor own_terms(const TensorDescription& tensor) {
  GraphTensor io;
  io.name = tensor.name;
  const bool on_cpu = has_copy(tensor.dnnl);
  const DeviceTensor& copy = on_cpu ? tensor.dnnl : tensor.gna2;
  io.shape.assign(copy.shape.begin(), copy.shape.end());
  io.data_type = on_cpu ? DataType::Float32 : copy.data_type;
  return io;
}

// The imported model's own records of `tag`, for the tensors it holds.
std::vector<GraphTensor> recorded(const RunnerDescription& description,
                                  const std::unordered_map<std::string, const TensorDescription*>& by_name,
                                  const std::string& tag) {
  std::vector<GraphTensor> found;
  for (const TensorDescription& record : description.tensors) {
    if (record.name.compare(0, tag.size(), tag) != 0) continue;
    // A record carries its shape in the dnnl descriptor, closed by a 0 that is dropped below: {1,
    // 80, 0} gives {1, 80}. A tensor that merely shares the prefix but lacks the closing 0 is
    // skipped. Only the shape comes from the record; the data type is that of the named tensor.
    const std::vector<std::int32_t>& shape = record.dnnl.shape;
    if (shape.empty() || shape.back() != 0) continue;
    const auto tensor = by_name.find(record.name.substr(tag.size()));
    if (tensor == by_name.end()) continue;
    GraphTensor io = own_terms(*tensor->second);
    io.shape.assign(shape.begin(), shape.end() - 1);
    found.push_back(std::move(io));
  }
  return found;
}

}  // namespace

// Prefers the inputs and outputs recorded at import and works out from the operators whichever
// side has no records.
GraphIo graph_io(const RunnerDescription& description) {
  std::unordered_map<std::string, const TensorDescription*> by_name;
  // The map points into description.tensors, so it is valid only while the description stands
  // unchanged. Of two tensors with one name the first is kept.
  for (const TensorDescription& tensor : description.tensors) by_name.emplace(tensor.name, &tensor);
  GraphIo io;
  io.inputs = recorded(description, by_name, kInputTag);
  io.outputs = recorded(description, by_name, kOutputTag);
  if (!io.inputs.empty() && !io.outputs.empty()) return io;

  // Both sets are filled from every operator before any tensor is classified, since a tensor read
  // by an early operator may be written by a later one.
  std::set<std::string> written, read;
  for (const OperatorDescription& op : description.operators) {
    for (const TensorArgument& argument : op.tensors) {
      if (argument.tensor.empty()) continue;
      (is_written(argument) ? written : read).insert(argument.tensor);
    }
  }
  std::vector<GraphTensor> inputs, outputs;
  std::set<std::string> listed;
  for (const OperatorDescription& op : description.operators) {
    for (const TensorArgument& argument : op.tensors) {
      const std::string& name = argument.tensor;
      const auto tensor = by_name.find(name);
      if (name.empty() || tensor == by_name.end() || listed.count(name)) continue;
      // An input is a data source that no operator writes; an output is a dst that no operator
      // reads. Tensors between operators fail both tests, and listed keeps a tensor used several
      // times to one entry, in the order of first use.
      if (is_data_source(argument) && !written.count(name)) {
        inputs.push_back(own_terms(*tensor->second));
        listed.insert(name);
      } else if (argument.role == "dst" && !read.count(name)) {
        outputs.push_back(own_terms(*tensor->second));
        listed.insert(name);
      }
    }
  }
  // Only an empty side is filled, so recorded inputs survive even when the outputs had to be
  // derived, and the other way round.
  if (io.inputs.empty()) io.inputs = std::move(inputs);
  if (io.outputs.empty()) io.outputs = std::move(outputs);
  return io;
}

GraphIo graph_io(const Runner& runner) { return graph_io(describe(runner)); }

void reset(Runner& runner) {
  auto* impl = dynamic_cast<RunnerImpl*>(&runner);
  if (impl == nullptr) throw std::invalid_argument(kNotARunner);
  if (impl->m_stream_start) impl->m_stream_start->restore();
}

int streams(const Runner& runner) {
  const auto* impl = dynamic_cast<const RunnerImpl*>(&runner);
  if (impl == nullptr) throw std::invalid_argument(kNotARunner);
  // The count taken when the start was saved spares a parse of the metadata; without a saved start
  // it is read from there.
  if (impl->m_stream_start) return impl->m_stream_start->streams();
  return model_streams(metadata(runner));
}

void reset(Runner& runner, int stream) {
  auto* impl = dynamic_cast<RunnerImpl*>(&runner);
  if (impl == nullptr) throw std::invalid_argument(kNotARunner);
  // The index is checked before the test for a saved start, so a wrong stream throws even where
  // there is nothing to restore.
  const int count = streams(runner);
  if (stream < 0 || stream >= count) {
    throw std::invalid_argument("reset: stream " + std::to_string(stream) + " of a model of " +
                                std::to_string(count) + (count == 1 ? " stream" : " streams"));
  }
  if (!impl->m_stream_start) return;
  // With a single stream the full restore also puts back which device copy is current, which
  // restore_stream leaves as it is.
  if (count == 1) impl->m_stream_start->restore();
  else impl->m_stream_start->restore_stream(stream);
}

namespace {

// (rows, n) row-major into (n, rows).
std::vector<float> transposed(const std::vector<float>& values, std::size_t rows) {
  // For example, rows = 2 and {1, 2, 3, 4, 5, 6} give n = 3 and the result {1, 4, 2, 5, 3, 6}.
  const std::size_t n = values.size() / rows;
  std::vector<float> out(values.size());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < n; ++i) out[i * rows + r] = values[r * n + i];
  return out;
}

}  // namespace

void write_streams(Runner& runner, const std::string& name, const std::vector<float>& rows) {
  const auto count = static_cast<std::size_t>(streams(runner));
  if (count == 1 || rows.size() % count != 0) {
    write_tensor(runner, name, rows);  // its own count check
    return;
  }
  // The caller passes one row per stream, while the tensor has the stream axis last, so the values
  // of all streams for one position lie side by side.
  write_tensor(runner, name, transposed(rows, count));
}

std::vector<float> read_streams(Runner& runner, const std::string& name) {
  const auto count = static_cast<std::size_t>(streams(runner));
  std::vector<float> values = read_tensor(runner, name);
  if (count == 1 || values.size() % count != 0) return values;
  // Undoes write_streams: the tensor's rows are positions here, so six values of two streams are
  // three rows, and {1, 4, 2, 5, 3, 6} comes back as {1, 2, 3, 4, 5, 6}.
  return transposed(values, values.size() / count);
}

int model_streams(const std::string& metadata_json) {
  // With exceptions turned off, malformed text yields a discarded value, which is no object, and
  // so counts as one stream.
  const nlohmann::json meta = nlohmann::json::parse(metadata_json, nullptr, false);
  if (!meta.is_object()) return 1;
  const auto found = meta.find("streams");
  if (found == meta.end() || !found->is_number_integer()) return 1;
  // Read as 64 bits so that the range is checked before the value is narrowed to int; zero,
  // negative and oversized counts become 1.
  const auto value = found->get<std::int64_t>();
  return value >= 1 && value <= std::numeric_limits<int>::max() ? static_cast<int>(value) : 1;
}

namespace runtime {

// Copies the bytes of the tensors that operators write, as they are at this moment, so it has to
// be built while the pools hold the state that reset should return to. Tensors that are only read
// are not saved.
StreamStart::StreamStart(const TensorRegistry& tensors, const RunnerDescription& description)
    : m_streams(model_streams(metadata(description))) {
  std::set<std::string> written;
  for (const OperatorDescription& op : description.operators) {
    for (const TensorArgument& argument : op.tensors) {
      if (!argument.tensor.empty() && is_written(argument)) written.insert(argument.tensor);
    }
  }
  for (const std::string& name : written) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) continue;
    Saved saved;
    // Shares ownership of the Tensor, but its data pointers lead into the runtime's pools, which
    // must still exist when restore runs.
    saved.tensor = found->second;
    const Tensor& tensor = *saved.tensor;
    // tensor_bytes is what the runtime checked against the pool.
    if (tensor.m_gna2_data != nullptr && tensor.m_gna2_tensor.tensor_bytes > 0) {
      saved.gna2.assign(tensor.m_gna2_data, tensor.m_gna2_data + tensor.m_gna2_tensor.tensor_bytes);
    }
    if (tensor.m_dnnl_data != nullptr && tensor.m_dnnl_tensor.tensor_bytes > 0) {
      saved.dnnl.assign(tensor.m_dnnl_data, tensor.m_dnnl_data + tensor.m_dnnl_tensor.tensor_bytes);
    }
    saved.current_device = tensor.m_current_device;
    m_saved.push_back(std::move(saved));
  }
}

void StreamStart::restore() const {
  for (const Saved& saved : m_saved) {
    Tensor& tensor = *saved.tensor;
    if (!saved.gna2.empty()) std::memcpy(tensor.m_gna2_data, saved.gna2.data(), saved.gna2.size());
    if (!saved.dnnl.empty()) std::memcpy(tensor.m_dnnl_data, saved.dnnl.data(), saved.dnnl.size());
    // The marker goes back together with the bytes; otherwise a later step could take the wrong
    // copy as the current one.
    tensor.m_current_device = saved.current_device;
  }
}

namespace {

// Puts back the positions `stream` of one device copy: the runs of the
// elements after axis f, one per index of the axes before it. A copy whose
// f axis is not the streams' (a transposed scratch) is left alone.
void restore_positions(std::uint8_t* data, const std::vector<std::uint8_t>& saved, const DeviceTensor& tensor,
                       int stream, int streams) {
  if (data == nullptr || saved.empty()) return;
  std::size_t axis = 0;
  while (axis < tensor.layout_tag.size() && tensor.layout_tag[axis] != 'f') ++axis;
  if (axis >= tensor.shape.size() || tensor.shape[axis] != streams) return;
  const std::size_t element = tensor.data_type == DataType::Int16 ? 2 : 4;
  std::size_t outer = 1, inner = element;
  for (std::size_t i = 0; i < axis; ++i) outer *= static_cast<std::size_t>(tensor.shape[i]);
  for (std::size_t i = axis + 1; i < tensor.shape.size(); ++i) inner *= static_cast<std::size_t>(tensor.shape[i]);
  // Offsets in bytes. Float32 of shape {2, 4, 3} with f as the second axis has outer 2 and inner
  // 12; stream 1 then has first 12 and step 48, so bytes 12 to 23 and 60 to 71 are put back.
  const std::size_t first = static_cast<std::size_t>(stream) * inner, step = static_cast<std::size_t>(streams) * inner;
  if (outer == 0 || first + (outer - 1) * step + inner > saved.size()) {
    // Cuts the count to the whole runs that the saved bytes hold. In the example above, 64 saved
    // bytes give (64 - 12 - 12) / 48 + 1 = 1 run.
    outer = saved.size() < first + inner ? 0 : (saved.size() - first - inner) / step + 1;
  }
  const std::uint8_t* from = saved.data() + first;
  // The saved bytes begin at the copy's first byte, so one offset serves both sides.
  std::uint8_t* to = data + first;
  // One value per row in the CPU's layout (the stream axis last): a strided
  // loop of one load and store each, not a call per value.
  if (inner == 4) {
    for (std::size_t o = 0; o < outer; ++o) std::memcpy(to + o * step, from + o * step, 4);
  } else if (inner == 2) {
    for (std::size_t o = 0; o < outer; ++o) std::memcpy(to + o * step, from + o * step, 2);
  } else {
    for (std::size_t o = 0; o < outer; ++o) std::memcpy(to + o * step, from + o * step, inner);
  }
}

}  // namespace

// Does not check the stream index itself; reset(runner, stream) does so before calling.
void StreamStart::restore_stream(int stream) const {
  // The current devices stay: each copy's slice is put back, the tensor's
  // other streams are where its current copy has them.
  for (const Saved& saved : m_saved) {
    Tensor& tensor = *saved.tensor;
    restore_positions(tensor.m_gna2_data, saved.gna2, tensor.m_gna2_tensor, stream, m_streams);
    restore_positions(tensor.m_dnnl_data, saved.dnnl, tensor.m_dnnl_tensor, stream, m_streams);
  }
}

}  // namespace runtime
}  // namespace quorvex
