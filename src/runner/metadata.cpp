// Model metadata: one JSON object carried by a zero-byte tensor's name.
#include <quorvex/metadata.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace quorvex {

namespace {

constexpr char kNotAnObject[] = "metadata: not one JSON object: ";

// A CPU-only tensor with no bytes: nothing is placed, nothing is converted,
// and the name survives save, load and a second save unchanged.
DeviceTensor record_descriptor() {
  DeviceTensor t;
  t.device_type = DeviceType::DNNL;
  t.shape = {0};
  t.data_type = DataType::Float32;
  t.layout_tag = {'x'};
  t.raw_bytes = 0;
  t.tensor_bytes = 0;
  t.offset = 0;
  return t;
}

std::string compact(const std::string& text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(kNotAnObject + std::string(e.what()));
  }
  if (!parsed.is_object()) throw std::invalid_argument(kNotAnObject + std::string("its top level is not an object"));
  return parsed.dump();
}

}  // namespace

void set_metadata(Runner& runner, const std::string& json_object) {
  const std::string text = compact(json_object);
  if (metadata(runner) == text) return;
  runner.add_tensor(std::string(kMetadataTag) + text, DeviceTensor{}, record_descriptor());
}

std::string metadata(const RunnerDescription& description) {
  const std::string tag = kMetadataTag;
  for (auto it = description.tensors.rbegin(); it != description.tensors.rend(); ++it) {
    if (it->name.compare(0, tag.size(), tag) != 0) continue;
    // A damaged record in a model file reads as no metadata rather than
    // failing the load of a model that runs.
    try {
      return compact(it->name.substr(tag.size()));
    } catch (const std::invalid_argument&) {
      return "{}";
    }
  }
  return "{}";
}

std::string metadata(const Runner& runner) { return metadata(describe(runner)); }

}  // namespace quorvex
