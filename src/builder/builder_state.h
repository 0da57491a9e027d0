// Internal state of the graph builder: the planned tensors (with their two
// placed descriptors and constant data) and operators, in declaration order.
// A declaration is assembled completely in a Declaration and only then
// committed, so that a rejected call leaves the plan untouched.
#pragma once

#include <quorvex/builder.h>
#include <quorvex/quantisation.h>
#include <quorvex/pwl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex {
namespace builder {

struct PlannedTensor {
  std::string name;
  Role role = Role::Activation;
  Dims dims;                  // logical shape of activation tensors (Input, Activation)
  // Shape the descriptors declare: dims, with channels widened to a multiple
  // of 32 when the tensor carries padded channels (zero filters' outputs or
  // zeroed copies) after the logical ones.
  Dims physical;
  // A view: placed at the offsets of this tensor (declared before it)
  // instead of a place of its own.
  std::string alias_of;
  // Where a view starts inside the tensor it views, in bytes of each pool.
  std::int32_t alias_gna2_bytes = 0;
  std::int32_t alias_dnnl_bytes = 0;
  // Made by the builder for its own use (a widened copy), not a model tensor.
  bool internal = false;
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
  Act act = Act::Identity;        // the builder's kind behind `activation`
  bool accelerator_only = false;  // an Add with per-element weights: the CPU's Add is a plain sum
  // A convolution that only the accelerator lowers, which computes nothing
  // the graph reads: it makes a model of accelerator-only Adds (whose CPU
  // lowering is a plain sum) fail on the CPU ("no devices to execute")
  // instead of running there with other results.
  bool guard = false;
  // A convolution's settings and logical input channels, kept so that its
  // filter bank can be padded later (see repad_producer).
  std::shared_ptr<const Conv> conv;
  int in_logical = 0;
  // A step the host added for its own bookkeeping (note_added_step): its
  // kind and what it is for, listed by added_steps(); empty reason otherwise.
  StepKind added_kind = StepKind::Copy;
  std::string added_reason;
};

struct Declaration {
  std::vector<PlannedTensor> tensors;
  std::vector<PlannedOp> ops;
  // Tensors widened to a multiple of 32 channels by this declaration: source
  // name -> widened tensor's name, remembered on commit so that a second
  // consumer reuses the copy.
  std::vector<std::pair<std::string, std::string>> widened;
  bool pads_channels = false;  // the declaration pads channels (see BuilderState)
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
  // Source name -> the tensor holding it widened to a multiple of 32 channels.
  std::unordered_map<std::string, std::string> widened;
  // Set once a declaration has padded channels: from then on every
  // convolution output whose channels are not a multiple of 32 is declared
  // that wide, so that the next convolution takes it without a copy. A graph
  // that needs no padding is declared exactly as before.
  bool pads_channels = false;
  // set_row_widening(): a one-frame tensor of several positions is widened
  // by one accelerator copy of its rows (as a one-position tensor is).
  bool row_widening = false;
  // set_outputs(): the tensors build() crops to their logical channels; all
  // padded model tensors while `outputs_set` is false.
  std::vector<std::string> outputs;
  bool outputs_set = false;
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
// An unplaced activation tensor on both devices; `physical_channels` (0: the
// logical ones) is the channel count its descriptors declare.
PlannedTensor activation_tensor(const BuilderState& state, const std::string& name, Role role,
                                const Dims& dims, float scale, int physical_channels = 0);
// The accelerator's convolution takes input channels in multiples of 32 and
// output channels in multiples of 4.
constexpr int kGnaInputChannelGroup = quantisation::kInputChannelGroup;
constexpr int kGnaOutputChannelGroup = quantisation::kOutputChannelGroup;
int round_up(int value, int multiple);
// A Pad1D copy of `src` into `dst` along `axis`, the operator named `op`.
PlannedOp pad1d_op(const std::string& op, const std::string& src, const std::string& dst, char axis,
                   std::vector<int> paddings);
// The table tensor NAME.pwl and the Add `name` of src0 and src1 into the
// tensor `name`, over the rescaling constants NAME.w0, .b0, .w1, .b1 that
// the caller plans; the operator is returned for the caller's own fields.
PlannedOp& plan_sum(Declaration& d, const std::string& name, const std::string& src0, const std::string& src1,
                    std::vector<pwl::_pwl_segment_t> table);
// The name of a tensor holding `src` (committed or planned in `d`) with its
// channels widened to a multiple of 32, planning the widening into `d` when
// there is none yet: a Pad1D copy into a zeroed wider tensor for a source of
// one frame and one position, which the accelerator runs; otherwise a 1 x 1
// identity convolution, which only the CPU can run on such a source but
// which is exact (unit weights in floats, the same scale on both sides).
std::string widened_source(const BuilderState& state, const PlannedTensor& src, Declaration& d);
// A frame of several positions cannot be widened on the accelerator, but the
// convolution that wrote it can write it wide: when `name` is the unpadded
// output of a convolution that nothing reads yet, its filter bank is padded
// to a multiple of 32 in place (zero filters, the same quantised weights) and
// every tensor placed anew. False, changing nothing, otherwise.
bool repad_producer(BuilderState& state, const std::string& name);
// A 1 x 1 convolution of `src` into `name` that passes the logical channels
// through unchanged (unit weights, zero bias, the source's scale: exact on
// the CPU, and on the accelerator too, where the accumulator's scale is the
// output's times a power of two) into `out_physical` declared channels.
// The operator and its constants are named after `op_name`.
void plan_identity_conv(const BuilderState& state, const PlannedTensor& src, const std::string& op_name,
                        const std::string& name, int out_physical, Declaration& d);
// The weights, bias and table of a convolution (conv1d's, or window_conv's
// when `along_frames`) of `src` into `out_physical` filters, appended to `d`
// under `name` + ".w", ... and named in `op`; with `cpu_only` (a window
// longer than the accelerator's transpose) on the CPU alone, without a table.
void plan_constants(const BuilderState& state, const std::string& name, const PlannedTensor& src, int in_logical,
                    int out_physical, const Conv& conv, bool along_frames, Declaration& d, PlannedOp& op,
                    bool cpu_only = false);
// The plan a build for the CPU ware declares: `state` without the
// accelerator's channel padding (no widening copies or convolutions, filter
// banks and tensors at the model's channel counts), or `state` itself when
// it holds something this does not know how to undo.
BuilderState cpu_plan(const BuilderState& state);
// The planned tensor `name` from `d` or else from the state.
const PlannedTensor& planned(const BuilderState& state, const Declaration& d, const std::string& name);
// A padded output that build() crops: a model's activation tensor of one
// frame, wider than its logical channels, among the outputs when the caller
// named them.
bool croppable_output(const BuilderState& state, const PlannedTensor& t);
// GraphBuilder::rename_tensor on a plan.
void rename_planned_tensor(BuilderState& state, const std::string& from, const std::string& to);
// The plan build() declares: the state with the graph outputs cropped where
// the runtime allows it (see build.cpp).
BuilderState finalised(const BuilderState& state);
// Pools, tensors with their data, then operators, declared on `runner`.
void declare_plan(Runner& runner, const BuilderState& state);
// Refuses an unset, non-finite or non-positive scale.
void check_scale(const std::string& prefix, const char* what, Scale scale);
// Checks the names, places the tensors and appends everything, or throws
// leaving `state` as it was.
void commit(BuilderState& state, Declaration declaration);

// Gives `t` the next 64-byte aligned places in the pools that hold it,
// `gna2_next` and `dnnl_next` being the pools' ends so far; refuses a pool
// past 2 GiB naming the tensor.
void place_tensor(PlannedTensor& t, std::uint64_t& gna2_next, std::uint64_t& dnnl_next);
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
// An activation kind with its parameters.
struct ActSpec {
  Act act = Act::Identity;
  float negative_slope = 0.0f;  // Relu, LeakyRelu
  float clip_min = 0.0f;        // Clip
  float clip_max = 0.0f;
  float elu_alpha = 1.0f;       // Elu
  float hard_alpha = 0.2f;      // HardSigmoid
  float hard_beta = 0.5f;
};
// The kind's name, for messages ("Sigmoid", "Clip", ...).
const char* act_name(Act act);
// The automatic weight scale of a convolution (see Conv::weight_scale).
float automatic_weight_scale(const std::vector<float>& weights, const std::vector<float>& bias, int out_channels,
                             float in_scale, float out_scale, const ActSpec& act);
// Magnitude of the real input range that the kind's table must reach within
// 32 bits at the accumulator's scale (0 when any range will do).
double table_input_bound(const ActSpec& act, float out_scale);
// The PWL table of `act` from `in_scale` to `out_scale`, trailing unused
// segments dropped; refuses scale pairs the table cannot represent.
std::vector<pwl::_pwl_segment_t> design_table(const std::string& op, const ActSpec& act, float in_scale,
                                              float out_scale);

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
