// Model files as the tool handles them: loading into a runner, reading the
// stored description, naming devices and types, and where .npy arrays go in
// and out of tensors. Public headers only: the tool and the Python package share it.
#pragma once

#include "npy.h"

#include <quorvex/describe.h>
#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

struct LoadedModel {
  std::string path;
  std::unique_ptr<Runner> runner;
};

// Loads `path` into a runner of `ware`; throws with the path and the
// library's reason when the file cannot be opened or does not load.
LoadedModel load_model(const std::string& path, const std::string& ware);

// The description of a model file as stored, read with the library's model
// reader but not replayed: the ware is the one written in the file, and a
// file whose pools or operators a runtime would reject can still be shown.
struct StoredModel {
  std::uint64_t file_bytes = 0;
  RunnerDescription description;
  // Bytes after the two pool images, which a load ignores; 0 when the images
  // themselves are cut short (the load then says so).
  std::uint64_t trailing_bytes = 0;
};

// Throws when the file cannot be opened or holds no readable description.
StoredModel read_description(const std::string& path);

// The ware selector `text` names, in any case ("gna_sw" is "GNA_SW");
// std::invalid_argument "unknown gna2_ware: TEXT (the wares: ...)" for
// anything else.
std::string canonical_ware(const std::string& text);

// GNA2 for the accelerator wares, DNNL for "DNNL".
DeviceType device_of_ware(const std::string& ware);

// "GNA2", "DNNL", "GNA2|DNNL", "none".
std::string device_name(DeviceType device);
// "float32", "int16", "int32", "pwl_segment", "none" or "type N".
std::string data_type_name(DataType type);
std::string layout_text(const std::vector<char>& layout_tag);

// Names and texts from a model file are outside input: on a terminal, their
// control characters could move the cursor or rewrite what was printed.
// Each control byte becomes \xNN; `keep_newlines` leaves line feeds alone.
std::string printable(const std::string& text, bool keep_newlines = false);

// A descriptor that gives the tensor a copy on its device.
bool is_complete(const DeviceTensor& tensor);

// Where the tool reads and writes a tensor's data: its CPU copy when it has
// one, otherwise its accelerator copy.
struct TensorAccess {
  std::string name;
  DeviceType device = DeviceType::NONE;
  DeviceTensor descriptor;
  npy::DType dtype = npy::DType::Float32;
  std::vector<std::size_t> shape;
  std::size_t frame_bytes = 0;  // bytes of one whole tensor
  // A graph input or output of a model of B > 1 parallel streams held
  // channel-major on the CPU: the host's (B, C) rows are moved through
  // these element strides of stream and channel (`shape` is {B, C}).
  std::size_t streams = 0, stream_stride = 0, channel_stride = 0;
};

// Throws with a clear message for an unknown tensor or one whose element
// type has no .npy counterpart. `description` is the runner's (for the
// names of its tensors and the sizes of its pools).
TensorAccess tensor_access(Runner& runner, const RunnerDescription& description, const std::string& name);

}  // namespace host
}  // namespace quorvex
