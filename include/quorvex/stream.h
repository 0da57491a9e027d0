// What a host needs to stream a model: the graph's inputs and outputs as
// the model itself names and shapes them, and a reset that starts the
// stream afresh.
#pragma once

#include <quorvex/describe.h>
#include <quorvex/export.h>
#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {

// One graph input or output: the tensor's name, the shape of one step's
// array (of one whole execution for a frame model), and the element type a
// host reads and writes: Float32 for a tensor with a CPU copy, the
// accelerator copy's type otherwise.
struct GraphTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  DataType data_type = DataType::Float32;
};

struct GraphIo {
  std::vector<GraphTensor> inputs;
  std::vector<GraphTensor> outputs;
};

// The graph's inputs and outputs.
//
// An imported ONNX model records its own: one zero-byte tensor
// "onnx.input:NAME" or "onnx.output:NAME" per graph input or output, whose
// CPU shape is the ONNX shape followed by a 0. Those are listed, in the order
// the tensors were declared, with the ONNX shapes.
//
// Any other model's inputs and outputs follow from its operators. An input
// is a tensor that an operator reads as data (src, src0, src1) and that no
// operator writes (dst, src_transposed): the weights, biases and PWL tables
// an operator takes are constants, not inputs. An output is a tensor that
// an operator writes as its result (dst) and that no operator reads. Both
// are listed in the order of the operators that first name them, with the
// CPU shape (the accelerator's when the tensor has no CPU copy).
//
// Throws std::invalid_argument for a Runner that was not made by
// Runner::create (as describe does).
QUORVEX_API GraphIo graph_io(const Runner& runner);
// The same for a description, e.g. a model file's (describe_model).
QUORVEX_API GraphIo graph_io(const RunnerDescription& description);

// Puts every stream's state back where the model file (Runner::load) or the
// build (the declarations and writes before the first execution) left it,
// without reading the file again: the data and current devices of every
// tensor an operator writes (the time histories of Pad1D, delay chains, the
// results of operators that have not started yet) are restored from a copy
// taken then. Takes time in proportion to those tensors, not to the pools.
// Inputs and constants are left as they are. A runner that has not executed
// since its graph last changed is already at its start: nothing to do.
// Throws std::invalid_argument for a Runner that was not made by
// Runner::create.
QUORVEX_API void reset(Runner& runner);

// Restarts stream `stream` alone of a model of parallel streams (imported
// with ImportOptions::streams): the same restore for the positions of that
// stream (row `stream` of every step's (B, C) arrays), while the other
// streams go on from where they are. For a one-stream model, stream 0 is
// reset(runner). Throws std::invalid_argument for a stream outside 0 to
// streams(runner) - 1, or a Runner not made by Runner::create.
QUORVEX_API void reset(Runner& runner, int stream);

// The parallel streams a model advances per step: "streams" of its metadata
// (<quorvex/metadata.h>), 1 for a model without. Throws as reset does.
QUORVEX_API int streams(const Runner& runner);
// The same from a metadata object's text; 1 for text that is not one.
QUORVEX_API int model_streams(const std::string& metadata_json);

// One step's array of a graph input or output in the streams' terms: (B, C)
// row-major, stream b's frame in row b, B = streams(runner). (write_tensor
// and read_tensor keep their logical (c, t, f) order, in which a frame of B
// streams is (C, B).) For one stream both orders are the same. Throws
// std::invalid_argument naming the tensor when the count is not the
// tensor's, as write_tensor does.
QUORVEX_API void write_streams(Runner& runner, const std::string& name, const std::vector<float>& rows);
QUORVEX_API std::vector<float> read_streams(Runner& runner, const std::string& name);

}  // namespace quorvex
