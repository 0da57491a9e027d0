// What a model's maker knows that its graph does not say: an import's mode,
// delay and warm-up, the ONNX names and shapes, class names, the audio front
// end, the import's scales and SQNR. One JSON object, saved with the model
// inside the graph record (a zero-byte CPU tensor whose name is
// "quorvex.metadata:" followed by the object's text), so that a model file
// keeps its bytes' format and a plain Runner::save after a load keeps it.
//
// Keys in use (all optional; readers ignore keys they do not know):
//   "name"      the runner's name at build or import
//   "mode"      "frame" or "stream"
//   "delay", "warm_up", "streams", "length", "step_ms"   numbers
//   "rate"      stream mode: an output every `rate` steps (strides along time)
//   "inputs", "outputs"   [{"name": N, "shape": [...]}] in ONNX terms
//   "source"    the file the model was imported from (its base name)
//   "scales"    {tensor: scale}; "sqnr_db" {output: dB}
//   "classes"   [names in output order]; "keywords" [names]
//   "frontend"  the audio front end's parameters and normalisation
#pragma once

#include <quorvex/describe.h>
#include <quorvex/export.h>
#include <quorvex/runner.h>

#include <string>

namespace quorvex {

// The tensor-name prefix that carries the metadata.
inline constexpr char kMetadataTag[] = "quorvex.metadata:";

// Declares `json_object` (a JSON object's text) as the model's metadata; a
// later call replaces what an earlier one said for every reader (the last
// record wins). Throws std::invalid_argument when the text is not one JSON
// object, or for a Runner not made by Runner::create.
QUORVEX_API void set_metadata(Runner& runner, const std::string& json_object);

// The model's metadata as compact JSON text, "{}" when it has none.
QUORVEX_API std::string metadata(const Runner& runner);
QUORVEX_API std::string metadata(const RunnerDescription& description);

}  // namespace quorvex
