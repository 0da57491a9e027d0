// reference_run: the importer's float reference of a whole ONNX file, for
// hosts that compare an imported model with it (`quorvex evaluate --reference
// onnx:FILE`).
#include "ir.h"
#include "passes/passes.h"
#include "reference.h"

#include <quorvex/onnx.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {

// Parses the model, runs the passes, checks the input against the net, evaluates it and returns
// one record per net output, in the net's order. Parser errors, pass faults, input mismatches and
// evaluation errors are rethrown as ImportError with the path in front.
std::vector<ReferenceOutput> reference_run(const std::string& path, Mode mode, const std::vector<float>& input,
                                           int length) {
  const std::string bytes = detail::read_model_file(path);
  detail::Net net;
  try {
    net = detail::parse_model(bytes.data(), bytes.size(), mode);
  } catch (const ImportError& e) {
    throw ImportError(path + ": " + e.what());
  }
  // The same passes as an import: the reference is of the net it lowers.
  detail::run_passes(net);
  // The passes collect faults in the net; all are joined, one per line, so that a single error
  // reports them together.
  if (!net.faults.empty()) {
    std::string all;
    for (const std::string& fault : net.faults) all += (all.empty() ? "" : "\n") + fault;
    throw ImportError(path + ": " + all);
  }
  const detail::Value& x = net.values[static_cast<std::size_t>(net.input)];
  // Length is tested first, so a negative one never reaches the cast to size_t.
  if (length < 1 || input.size() != static_cast<std::size_t>(x.channels) * static_cast<std::size_t>(length)) {
    throw ImportError(path + ": the reference takes " + std::to_string(x.channels) + " x L input values, got " +
                      std::to_string(input.size()) + " for L = " + std::to_string(length));
  }
  // Stream mode accepts other lengths than the model's declared one.
  if (mode == Mode::Frame && length != x.length) {
    throw ImportError(path + ": frame mode takes inputs of length " + std::to_string(x.length));
  }
  detail::Evaluation evaluation;
  try {
    evaluation = detail::evaluate(net, input, length);
  } catch (const std::invalid_argument& e) {
    throw ImportError(path + ": " + e.what());
  }
  std::vector<ReferenceOutput> outputs;
  for (int index : net.outputs) {
    const std::size_t i = static_cast<std::size_t>(index);
    ReferenceOutput out;
    out.name = net.values[i].name;
    out.values = evaluation.values[i];
    // A value that was never computed has length 0; using 1 avoids dividing by zero and yields 0
    // channels.
    out.length = evaluation.lengths[i] > 0 ? evaluation.lengths[i] : 1;
    out.channels = static_cast<int>(out.values.size() / static_cast<std::size_t>(out.length));
    outputs.push_back(std::move(out));
  }
  return outputs;
}

}  // namespace onnx
}  // namespace quorvex
