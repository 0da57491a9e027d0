// The declarations without convolution weights: inputs, pads, time
// histories, delays and sums.
#include "builder/builder_state.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

constexpr const char* kSingleFrame = "takes a source of one frame";
constexpr const char* kNegativePad = "paddings must not be negative";
constexpr const char* kFramesBelowOne = "frames must be at least 1";
constexpr const char* kDimsDiffer = "the two sources' dims differ";
constexpr const char* kPadTooLarge = "paddings too large";
constexpr const char* kDelayTooLong = "frames too many: the delay's copies would not fit a pool";
constexpr const char* kAddTable = "the sum's identity table is not clamped on both sides";

// The accelerator's copies take whole frames: every axis before the copied
// one must have size 1.
void check_single_frame(const std::string& op, const PlannedTensor& src) {
  if (src.dims.frames != 1)
    refuse(operator_prefix(op), std::string(kSingleFrame) + "; tensor [" + src.name + "] has " +
                                    std::to_string(src.dims.frames) + " frames");
}

}  // namespace

PlannedOp pad1d_op(const std::string& op_name, const std::string& src, const std::string& dst, char axis,
                   std::vector<int> paddings) {
  PlannedOp op;
  op.kind = OpKind::Pad1D;
  op.name = op_name;
  op.src = src;
  op.dst = dst;
  op.axis = axis;
  op.paddings = std::move(paddings);
  return op;
}

PlannedOp& plan_sum(Declaration& d, const std::string& name, const std::string& src0, const std::string& src1,
                    std::vector<pwl::_pwl_segment_t> table) {
  PlannedTensor pwl_tensor;
  pwl_tensor.name = name + ".pwl";
  pwl_tensor.role = Role::Pwl;
  pwl_tensor.gna2 = make_descriptor(DeviceType::GNA2, {static_cast<std::int32_t>(table.size())}, "p",
                                    DataType::PwlSegment, 0.0f);
  pwl_tensor.segments = std::move(table);
  d.tensors.push_back(std::move(pwl_tensor));
  PlannedOp op;
  op.kind = OpKind::Add;
  op.name = name;
  op.src = src0;
  op.src1 = src1;
  op.dst = name;
  op.w0 = name + ".w0";
  op.b0 = name + ".b0";
  op.w1 = name + ".w1";
  op.b1 = name + ".b1";
  op.pwl = name + ".pwl";
  d.ops.push_back(std::move(op));
  return d.ops.back();
}

Tensor GraphBuilder::input(const std::string& name, Dims dims, Scale scale) {
  BuilderState& state = checked(m_state);
  check_scale(tensor_prefix(name), "scale", scale);
  Declaration d;
  d.tensors.push_back(activation_tensor(state, name, Role::Input, dims, scale.value));
  commit(state, d);
  return handle_of(state.tensors.back());
}

Tensor GraphBuilder::pad(const std::string& name, const Tensor& src, int before, int after) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s = source_tensor(state, name, src);
  check_single_frame(name, s);
  if (before < 0 || after < 0) refuse(operator_prefix(name), kNegativePad);
  const std::int64_t positions = std::int64_t{s.dims.positions} + before + after;
  if (positions > std::numeric_limits<std::int32_t>::max()) refuse(operator_prefix(name), kPadTooLarge);
  Dims out = s.dims;
  out.positions = static_cast<int>(positions);
  Declaration d;
  d.tensors.push_back(
      activation_tensor(state, name, Role::Activation, out, s.gna2.scale_factor, s.physical.channels));
  d.ops.push_back(pad1d_op(name, s.name, name, 'f', {before, after}));
  commit(state, d);
  return handle_of(state.tensors.back());
}

Tensor GraphBuilder::history(const std::string& name, const Tensor& src, int frames) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s = source_tensor(state, name, src);
  check_single_frame(name, s);
  if (frames < 1) refuse(operator_prefix(name), kFramesBelowOne);
  Dims out = s.dims;
  out.frames = frames;
  Declaration d;
  // A window is convolved over time, and its frames cannot be widened on the
  // accelerator afterwards: a source of one position is widened first, by a
  // copy per frame (a wider frame goes to the CPU for its window convolution
  // as before).
  const std::string wide = s.dims.positions == 1 || state.row_widening ? widened_source(state, s, d) : s.name;
  const int channels = planned(state, d, wide).physical.channels;
  d.tensors.push_back(activation_tensor(state, name, Role::Activation, out, s.gna2.scale_factor, channels));
  d.ops.push_back(pad1d_op(name, wide, name, 't', {frames - 1, 0}));
  commit(state, d);
  return handle_of(state.tensors.back());
}

Tensor GraphBuilder::delay(const std::string& name, const Tensor& src, int frames) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s = source_tensor(state, name, src);
  check_single_frame(name, s);
  if (frames < 1) refuse(operator_prefix(name), kFramesBelowOne);
  // Each link takes a place in both pools; refuse a chain that cannot fit
  // before making a single link of it.
  const std::uint64_t link_bytes = static_cast<std::uint64_t>(s.gna2.tensor_bytes) + 64;
  if ((static_cast<std::uint64_t>(frames) + 1) * link_bytes > std::numeric_limits<std::int32_t>::max())
    refuse(operator_prefix(name), kDelayTooLong);
  // After an execution, link k holds the source of k - 1 executions ago:
  // the copies are declared from the oldest link down, so that each one
  // reads its predecessor before this execution overwrites it, and the first
  // link takes the current frame. The last of frames + 1 links is the result.
  Declaration d;
  std::vector<std::string> links{s.name};
  for (int k = 1; k <= frames + 1; ++k) {
    const std::string link = k == frames + 1 ? name : name + ".d" + std::to_string(k);
    d.tensors.push_back(
        activation_tensor(state, link, Role::Activation, s.dims, s.gna2.scale_factor, s.physical.channels));
    links.push_back(link);
  }
  for (int k = frames + 1; k >= 1; --k) {
    const std::string& dst = links[static_cast<std::size_t>(k)];
    d.ops.push_back(pad1d_op(dst, links[static_cast<std::size_t>(k - 1)], dst, 't', {0, 0}));
  }
  commit(state, d);
  return tensor(name);
}

Tensor GraphBuilder::add(const std::string& name, const Tensor& a, const Tensor& b, const AddSpec& add_spec) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s0 = source_tensor(state, name, a);
  const PlannedTensor& s1 = source_tensor(state, name, b);
  if (s0.dims != s1.dims)
    refuse(operator_prefix(name), std::string(kDimsDiffer) + " (" + dims_text(s0.dims) + " and " +
                                      dims_text(s1.dims) + ")");
  check_scale(operator_prefix(name), "out_scale", add_spec.out_scale);
  const AddRescale rescale =
      add_rescale(name, s0.gna2.scale_factor, s1.gna2.scale_factor, add_spec.out_scale.value);
  std::vector<pwl::_pwl_segment_t> table =
      design_table(name, ActSpec{}, rescale.acc_scale, add_spec.out_scale.value);
  // The accelerator's Add takes the three-segment identity (clamped on both sides) only.
  if (table.size() != 3) refuse(operator_prefix(name), kAddTable);

  // Operands declared with different widths (one padded, one not) meet in
  // the wider form: the narrower one is widened first.
  Declaration d;
  std::string src0 = s0.name, src1 = s1.name;
  if (s0.physical != s1.physical) {
    src0 = widened_source(state, s0, d);
    src1 = widened_source(state, s1, d);
  }
  const Dims physical = planned(state, d, src0).physical;
  const std::int32_t n = physical.frames * physical.positions * physical.channels;
  auto flat = [&](const std::string& tensor_name, Role role, DataType type, float scale,
                  std::int32_t value) {
    PlannedTensor t;
    t.name = tensor_name;
    t.role = role;
    t.gna2 = make_descriptor(DeviceType::GNA2, {n}, "c", type, scale);
    t.gna2_values.assign(static_cast<std::size_t>(n), value);
    return t;
  };
  d.tensors.push_back(activation_tensor(state, name, Role::Activation, s0.dims, add_spec.out_scale.value,
                                        physical.channels));
  d.tensors.push_back(flat(name + ".w0", Role::Weights, DataType::Int16, 1.0f, rescale.w0));
  d.tensors.push_back(flat(name + ".b0", Role::Bias, DataType::Int32, 1.0f, 0));
  d.tensors.push_back(flat(name + ".w1", Role::Weights, DataType::Int16, 1.0f, rescale.w1));
  d.tensors.push_back(flat(name + ".b1", Role::Scratch, DataType::Int32, rescale.acc_scale, 0));
  plan_sum(d, name, src0, src1, std::move(table));
  commit(state, d);
  return tensor(name);
}

}  // namespace builder
}  // namespace quorvex
