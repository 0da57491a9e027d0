// ONNX import (library quorvex_onnx, CMake target quorvex::onnx): a trained
// float32 model of 1-D convolutions becomes a ready quorvex runner, quantised
// from calibration data or from an input range.
//
//   frame mode   each execution is one inference of the whole (1, C, L) input
//   stream mode  L is time: each step takes one frame (1, C) and gives one
//                frame of every output, `delay` frames behind the input;
//                kernels longer than the accelerator's 8-frame window are
//                summed from window convolutions over delayed parts
//
// Supported nodes: Conv (1-D, any group, any dilation), BatchNormalization
// (folded into a Conv next to it, or a per-channel step of its own), Relu,
// LeakyRelu, PRelu (one slope, or one per channel), Clip (any bounds; (0, inf) is a Relu),
// HardSigmoid, Sigmoid, Tanh, Abs, Sign, Softsign (or x / (|x| + 1), as
// PyTorch exports it), Exp, Log, SiLU (x * Sigmoid(x)), HardSwish (or
// x * HardSigmoid(x)), Mish (x * Tanh(Softplus(x))), GELU (its Erf form),
// Elu and Softplus (each its exact float function on the DNNL ware), Identity, Add, Pad (constant 0 along L), constant Mul, Div,
// Sub and Add by scalars or per-channel constants (folded into a Conv or
// Gemm next to them, else a step of their own), Flatten + Gemm (or MatMul +
// Add) at the end of a frame-mode graph, ReduceMean over L or
// GlobalAveragePool before that Gemm or a 1 x 1 Conv
// (frame mode), and constant subgraphs (Constant, ConstantOfShape, Shape,
// Gather, Concat, Reshape, Slice, Transpose, Cast, Unsqueeze, Squeeze)
// folded at import. Anything else is refused with an ImportError naming
// every such node, one "node 'NAME' (OP): reason" per line; nothing is
// built then.
//
// Limits, checked before what they bound is read or multiplied: one tensor
// of at most 1048576 elements (a larger or overflowing input shape is
// refused naming the input), 10000 nodes and 64 MiB of constants per graph,
// and import_file takes a regular file of at most 128 MiB (a FIFO, device or
// directory is refused naming the path, without waiting on it).
#pragma once

#include <quorvex/builder.h>
#include <quorvex/export.h>
#include <quorvex/runner.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {

enum class Mode : std::uint8_t {
  Frame,
  Stream,
};

// A refused or unreadable model.
class QUORVEX_ONNX_API ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImportOptions {
  Mode mode = Mode::Frame;
  // Ware of the runner that is built ("GNA_SW", "GNA_HW", "AUTO", "DNNL").
  std::string ware = "GNA_SW";
  // Calibration inputs, float32 in C order: (N, 1, C, L) in frame mode,
  // (T, 1, C) frames in stream mode. Empty: scales come from interval
  // bounds of |input| <= input_range.
  std::vector<float> calibration;
  std::vector<std::int64_t> calibration_shape;
  float input_range = 1.0f;
  // Frame mode: L of an input whose time axis is dynamic (a symbolic 'L');
  // 0 takes the model's own. Stream mode needs none (the steps are frames);
  // a length given there must still match a static L.
  int length = 0;
  // A JSON object whose keys are saved with the model's metadata (class
  // names, the audio front end); the import's own keys replace any of the
  // same name. Empty: none.
  std::string metadata;
  // Stream mode: B parallel, independent streams (1 to kMaxStreams) that
  // each step advances by one frame each: a step's input and outputs are
  // (B, C) arrays, stream b in row b; the weights are held once, each
  // stream's state (histories, delays) its own, and reset(runner, b)
  // (<quorvex/stream.h>) restarts one stream alone. Every stream's outputs
  // equal a one-stream model's fed the same frames. On the accelerator the
  // B frames are the positions of one request. Frame mode takes 1.
  int streams = 1;
};

// The most parallel streams one model takes.
inline constexpr int kMaxStreams = 4096;

// One quantised tensor.
struct TensorReport {
  std::string name;
  float scale = 0.0f;         // integer = value x scale on the accelerator
  float observed_min = 0.0f;  // over the calibration data, or the bound
  float observed_max = 0.0f;
  float headroom_db = 0.0f;   // distance of max |value| x scale from the integer limit
  bool accumulator = false;   // a 32-bit convolution accumulator (else a 16-bit activation)
};

struct OutputReport {
  std::string name;
  double sqnr_db = 0.0;  // accelerator ware against the float model, calibration data
};

struct QUORVEX_ONNX_API ImportReport {
  Mode mode = Mode::Frame;
  std::vector<TensorReport> tensors;
  int delay = 0;    // stream mode: outputs at step s are the model's at time s - delay
  int warm_up = 0;  // stream mode: outputs before this step are not yet the model's
  bool calibrated = false;
  std::vector<OutputReport> outputs;  // only with calibration data
  // Convolutions of the graph (a standalone activation step and each part of
  // a split kernel count as one) and those lowered for the accelerator, as
  // the built runner lowered them, with their multiply-adds per execution.
  int convolutions = 0;
  int accelerator_convolutions = 0;
  double multiply_adds = 0.0;
  double accelerator_multiply_adds = 0.0;
  // Of all, those by a weight of 0: the zeros between the groups of a
  // grouped Conv and between the taps of a dilated one, lowered as dense
  // (exact; the accelerator has no channel slices to run groups apart).
  double zero_weight_multiply_adds = 0.0;
  // Per convolution on the CPU: "node 'NAME' (OP) as [operator]: why".
  std::vector<std::string> cpu_convolutions;
  // Per step on the CPU that is no model node, but one the graph builder or
  // the importer added: "builder step [operator] (not a model node): why"
  // (a frame-mode input of several positions widened to a multiple of 32
  // channels, [NAME.wide]; a frame output of several positions whose width
  // is not a multiple of 4 cropped, [NAME.crop]; a copy after either).
  std::vector<std::string> cpu_steps;
  // Every step of the graph that is no model node, as the graph builder
  // lists it (builder::GraphBuilder::added_steps()): its widenings and
  // crops, and the importer's own unit step of the input (NAME.unit), delay
  // chains that align branches and outputs (NAME.align0/1, NAME.aligned)
  // and copies of outputs under their ONNX names, each with what it is for.
  std::vector<builder::AddedStep> added_steps;
  // Lines the report prints as warnings (loose interval bounds).
  std::vector<std::string> warnings;
  // Stream mode: an output every `rate` steps (the product of the strides
  // along time; the steps between carry the stride-1 values), from `delay` on.
  int rate = 1;
  // Multiply-adds of the model's own layers per execution (the accelerator's
  // count above includes what the lowering adds: padded channels, partial
  // sums, block-diagonal zeros); 0 where the importer does not count them.
  double model_multiply_adds = 0.0;
  // The report as `quorvex import` prints it.
  std::string text() const;
};

// A graph input or output: its quorvex tensor and the shape of one step's
// array in ONNX terms ((1, C, L) or an output's ONNX shape in frame mode,
// (B, C) in stream mode, B the parallel streams).
struct IoTensor {
  std::string name;
  std::vector<std::int64_t> shape;
};

struct ImportResult {
  std::unique_ptr<Runner> runner;
  ImportReport report;
  IoTensor input;
  std::vector<IoTensor> outputs;
  // The metadata saved with the model (<quorvex/metadata.h>), compact JSON:
  // "name", "mode" ("frame" or "stream"), "delay", "warm_up", "length" (L
  // of one execution's input: L in frame mode, 1 in stream mode), "source"
  // (the ONNX file's base name, from import_file), "inputs" and "outputs"
  // ([{"name", "shape"}], the IoTensor shapes), "scales" ({tensor: scale}),
  // with calibration data "sqnr_db" ({output: dB}, null when not finite).
  std::string metadata;
};

QUORVEX_ONNX_API ImportResult import_file(const std::string& path, const ImportOptions& options = {});
QUORVEX_ONNX_API ImportResult import_bytes(const void* data, std::size_t size,
                                           const ImportOptions& options = {});

// The float model of an ONNX file as the importer computes it for its own
// checks (layer by layer, in double accumulation), for comparing an imported
// model with: `input` is one input of `channels` x `length` values in C
// order ((1, C, L) without the batch); in stream mode L is any number of
// frames, the whole sequence at once. Per graph output, in the graph's
// order: its name and values in C order, channels x length (a flattened
// output: its values with length 1).
struct ReferenceOutput {
  std::string name;
  int channels = 0;
  int length = 0;
  std::vector<float> values;
};

QUORVEX_ONNX_API std::vector<ReferenceOutput> reference_run(const std::string& path, Mode mode,
                                                            const std::vector<float>& input, int length);

// The ONNX-term shapes an imported model carries (saved with it). Empty for
// a model that was not imported.
QUORVEX_ONNX_API std::vector<IoTensor> stored_io_shapes(Runner& runner, bool outputs);

}  // namespace onnx
}  // namespace quorvex
