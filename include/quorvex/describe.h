// A read-only description of what a runner holds: its name and ware, the
// sizes of its two pools, every tensor with both device descriptors and its
// current devices, and every operator with its arguments, the devices it is
// lowered for and the accelerator group it runs in. The description is a
// copy: it does not follow later changes of the runner.
#pragma once

#include <quorvex/export.h>
#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {

struct TensorDescription {
  std::string name;
  DeviceTensor gna2;  // the accelerator's descriptor (offset -1: no copy there)
  DeviceTensor dnnl;  // the CPU's descriptor (offset -1: no copy there)
  // Devices whose copy holds the current data; for a model file, as it was
  // when the file was saved.
  DeviceType current_device = DeviceType::NONE;
};

// One tensor argument of an operator: its role in the declaration ("src",
// "dst", "weights", "w0", "pwl", ...) and the tensor's name (empty: unused).
struct TensorArgument {
  std::string role;
  std::string tensor;
};

struct OperatorDescription {
  std::string name;
  // The type name that model files store: "quorvex::graph::Add",
  // "quorvex::graph::Conv1D", "quorvex::graph::BatchedConv1D" or
  // "quorvex::graph::Pad1D".
  std::string kind;
  std::int32_t start_step = 0;
  std::vector<TensorArgument> tensors;  // in declaration order
  // Parameters, present for the kinds that have them.
  std::optional<std::int32_t> stride;                 // the convolutions
  std::optional<std::vector<std::int32_t>> paddings;  // the convolutions, Pad1D
  std::optional<char> axis;                           // Pad1D: layout letter of the padded dimension
  std::optional<Activation> activation;               // the convolutions

  // What the runner made of the declaration (left at the defaults in the
  // description of a model file, which has no runtime).
  DeviceType lowered_for = DeviceType::NONE;     // devices whose lowering succeeded
  DeviceType execute_device = DeviceType::NONE;  // chosen by the last execution; NONE before the first
  // Index of the accelerator group (consecutive accelerator operators of one
  // start step, run as one accelerator request) that the operator belongs
  // to: as placed by the last execution, or, before the first, as an
  // execution on GNA2 would place it. -1 when it runs on the CPU.
  std::int32_t gna2_group = -1;
};

struct RunnerDescription {
  std::string name;
  std::string ware;  // the runner's ware; for a model file, the one stored in it
  std::uint32_t gna2_pool_bytes = 0;
  std::uint32_t dnnl_pool_bytes = 0;
  std::vector<TensorDescription> tensors;      // in declaration order
  std::vector<OperatorDescription> operators;  // in declaration order
  // True for a runner's description; false for a model file's, whose
  // operators carry no lowering, execute device or group.
  bool live = false;
};

// The runner's tensors and operators as its runtime holds them: declarations
// that the runtime rejected are not described. Throws std::invalid_argument
// for a Runner that was not made by Runner::create.
QUORVEX_API RunnerDescription describe(const Runner& runner);

// The description stored at the start of a model file, read from the
// stream's current position without building a runtime: a file whose pools
// or operators a runtime would reject can still be described. The stream is
// left at the first byte after the description, where the two pool images
// begin. Throws the model reader's exceptions for a malformed description.
QUORVEX_API RunnerDescription describe_model(std::istream& in);

}  // namespace quorvex
