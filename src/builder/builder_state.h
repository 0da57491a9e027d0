// Internal state of the graph builder: the planned tensors (with their two
// placed descriptors and constant data) and operators, in declaration order.
// A declaration is assembled completely in a Declaration and only then
// committed, so that a rejected call leaves the plan untouched.
#pragma once

#include <quorvex/builder.h>
#include <quorvex/pwl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace builder {

struct PlannedTensor {
  std::string name;
  Role role = Role::Activation;
  Dims dims;                  // logical shape of activation tensors (Input, Activation)
  DeviceTensor gna2;          // offset -1 until committed; stays -1 without an accelerator copy
  DeviceTensor dnnl;          // offset -1 until committed; stays -1 without a CPU copy
  std::vector<std::int32_t> gna2_values;  // constant integers in gna2 order (Int16 or Int32)
  std::vector<float> dnnl_values;         // constant floats in dnnl order
  std::vector<pwl::_pwl_segment_t> segments;  // a PWL table (Role::Pwl)

  bool on_gna2() const { return !gna2.shape.empty(); }
  bool on_dnnl() const { return !dnnl.shape.empty(); }
};

enum class OpKind : std::uint8_t { Conv1D, BatchedConv1D, Pad1D, Add };

// One add_operator_* call; the fields a kind does not use stay empty.
struct PlannedOp {
  OpKind kind = OpKind::Conv1D;
  std::string name;
  std::string src, src1, dst, weights, bias, pwl;
  std::string src_transposed, weights_transposed;  // BatchedConv1D
  std::string w0, b0, w1, b1;                      // Add
  int stride = 1;
  std::vector<int> paddings{0, 0};
  char axis = 'f';  // Pad1D
  Activation activation;
  bool accelerator_only = false;  // its activation exists only as a PWL table
};

struct Declaration {
  std::vector<PlannedTensor> tensors;
  std::vector<PlannedOp> ops;
};

// GraphBuilder::State is this record; the free helpers below take it under
// this name, since the nested name is private to the class.
struct BuilderState {
  std::string name;
  CpuLayout cpu_layout = CpuLayout::nctf;
  std::vector<PlannedTensor> tensors;
  std::vector<PlannedOp> ops;
  std::unordered_map<std::string, std::size_t> index;  // tensor name -> position in tensors
  std::uint32_t gna2_bytes = 0;
  std::uint32_t dnnl_bytes = 0;
};

struct GraphBuilder::State : BuilderState {};

// "frames x positions x channels", for messages.
std::string dims_text(const Dims& dims);
// "tensor [name]: " and "operator [name]: ".
std::string tensor_prefix(const std::string& name);
std::string operator_prefix(const std::string& name);
[[noreturn]] void refuse(const std::string& prefix, const std::string& what);

// The activation tensor (Input or Activation) that `handle` names, for a
// declaration of operator `op`; refused when it is unknown or a constant.
const PlannedTensor& source_tensor(const BuilderState& state, const std::string& op,
                                   const Tensor& handle);
// An unplaced activation tensor on both devices.
PlannedTensor activation_tensor(const BuilderState& state, const std::string& name, Role role,
                                const Dims& dims, float scale);
// Refuses an unset, non-finite or non-positive scale.
void check_scale(const std::string& prefix, const char* what, Scale scale);
// Checks the names, places the tensors and appends everything, or throws
// leaving `state` as it was.
void commit(BuilderState& state, Declaration declaration);
Tensor handle_of(const PlannedTensor& tensor);

// The state behind a builder's pointer. A template, because the nested State
// is private to the class: the pointer type is deduced here, not named.
template <class StatePointer>
BuilderState& checked(const StatePointer& state) {
  if (!state) throw std::logic_error("GraphBuilder: used after being moved from");
  return *state;
}

// Descriptors of an activation tensor of `dims` on both devices (unplaced).
DeviceTensor activation_gna2(const Dims& dims, float scale);
DeviceTensor activation_dnnl(const Dims& dims, float scale, CpuLayout layout);
// A descriptor of `shape` in `layout` on `device` (unplaced, sizes computed).
DeviceTensor make_descriptor(DeviceType device, std::vector<std::int32_t> shape,
                             const std::string& layout, DataType type, float scale);

// Quantisation, as the live tensor converts: lrintf(value x scale) in single
// precision. Out-of-range values are refused naming `tensor`.
std::vector<std::int32_t> quantise(const std::string& tensor, const std::vector<float>& values,
                                   float scale, DataType type);
// The automatic weight scale of a convolution (see Conv::weight_scale).
float automatic_weight_scale(const std::vector<float>& weights, const std::vector<float>& bias, int out_channels,
                             float in_scale, float out_scale, Act act);
// Magnitude of the input range a searched table covers (0 for closed forms).
double table_input_bound(Act act);
// The PWL table of `kind` from `in_scale` to `out_scale`, trailing unused
// segments dropped; refuses scale pairs the table cannot represent.
std::vector<pwl::_pwl_segment_t> design_table(const std::string& op, Act act, float negative_slope,
                                              float in_scale, float out_scale);

// Integer weights and the accumulator scale of an Add of inputs quantised
// with scale0 and scale1 whose output has out_scale.
struct AddRescale {
  std::int32_t w0 = 1;
  std::int32_t w1 = 1;
  float acc_scale = 0.0f;
};
AddRescale add_rescale(const std::string& op, float scale0, float scale1, float out_scale);

}  // namespace builder
}  // namespace quorvex
