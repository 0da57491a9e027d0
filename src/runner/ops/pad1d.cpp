// Pad1D: a copy at an offset along one axis, or on the time axis a streaming
// history. Accelerator copy records on GNA2, memory moves on the CPU.
#include "runner/ops/pad1d.h"

#include "gna_device/gna2_model_helper.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvex {
namespace runtime {
namespace op {

namespace {

// Copies a source tensor into a window of a larger destination or, when the axis is 't', appends
// it as the newest frame of a sliding history held in the destination. The constructor does the
// checking and planning: it resolves both tensors, checks the paddings, then lowers for GNA2 and
// for DNNL, and the tensors must pass both lowerings. The GNA2 lowering leaves copy records that
// point at descriptors held as fields; the DNNL lowering leaves block sizes that the CPU copy
// reads on every run. Neither route writes the padding around a plain copy.
constexpr const char* kSite = "runner/ops/pad1d";

// The line numbers go into the errors as plain data. They do not follow the position of the
// throwing statement, so moving code here leaves the reported sites unchanged.
constexpr int kPairedLine = 32;
constexpr const char* kPaired = "paddings.size() not paired";
constexpr int kNegativeLine = 37;
constexpr const char* kNegative = "paddings < 0";
constexpr int kFutureLine = 43;
constexpr const char* kFuture = "time pad1d could not see the future";
constexpr int kDeviceLine = 84;
constexpr const char* kDevice = "not support for the device";
constexpr int kSimpleCopyLine = 134;
constexpr const char* kSimpleCopy = "only simple copy pad1d allow for GNA2";
constexpr const char* kTimeFrame = "time pad1d not yet supports src.shape[t] > 1";
constexpr const char* kDataTypes = "src or dst data_type.size() not matched";
constexpr const char* kShapeSizes = "src or dst shape.size() not matched";
constexpr const char* kLayoutSizes = "src or dst layout_tag.size() not matched";
constexpr const char* kLayoutTags = "src or dst layout_tags not matched";
constexpr const char* kShapes = "src or dst shapes not matched";
constexpr const char* kAxisMissing = "]: axis not in layout_tag: ";

// Where each lowering reports the shared shape rule.
struct ShapeRule {
  DataType data_type;             // the element type this device's copy must have
  const char* data_type_message;  // the rule it breaks otherwise
  int data_types_line, data_type_line, shape_sizes_line, layout_sizes_line, layout_tags_line,
      shapes_line, time_frame_line;
};
// The numbers fill the fields in declaration order, so 96 is data_types_line and 140 is
// time_frame_line. Reordering the fields without the values would make errors report the wrong
// site.
constexpr ShapeRule kGna2Rule{DataType::Int16, "data_type not Int16", 96, 100, 104, 108, 113,
                              121, 140};
constexpr ShapeRule kDnnlRule{DataType::Float32, "data_type not Float32", 209, 213, 217, 221,
                              226, 234, 248};

}  // namespace

// The base takes the name and start step first, then the argument part is moved into this object.
// The body therefore reads m_src, m_dst and m_paddings, never the record.
Pad1D::Pad1D(TensorRegistry& tensors, std::shared_ptr<Gna2Runtime> gna2_runtime,
             std::shared_ptr<DnnlRuntime> dnnl_runtime, graph::Pad1DRecord record)
    : Operator(std::move(record.m_name), record.m_start_step, std::move(gna2_runtime),
               std::move(dnnl_runtime)),
      graph::Pad1DArgs(std::move(static_cast<graph::Pad1DArgs&>(record))) {
  m_src_tensor = utils::get_tensor(tensors, m_src);
  m_dst_tensor = utils::get_tensor(tensors, m_dst);
  // Comes before every use of m_paddings[0] and m_paddings[1], here and in the lowerings, which
  // index without a check of their own.
  if (m_paddings.size() != 2) throw runtime_error(kSite, kPairedLine, kPaired);
  for (std::int32_t padding : m_paddings) {
    if (padding < 0) throw runtime_error(kSite, kNegativeLine, kNegative);
  }
  if (time_mode() && m_paddings[1] != 0) throw runtime_error(kSite, kFutureLine, kFuture);
  lower_gna2();
  lower_dnnl();
}

Pad1D::~Pad1D() = default;

namespace {

// The source sits inside the destination: same type, rank and letters, and
// sizes that differ only on the axis, by both paddings. Returns the axis
// position, or throws at the lowering's lines.
std::size_t check_shape_rule(const Operator& op, const DeviceTensor& src, const DeviceTensor& dst,
                             char axis, const std::vector<std::int32_t>& paddings,
                             const ShapeRule& rule) {
  if (src.data_type != dst.data_type)
    throw op.runtime_error(kSite, rule.data_types_line, kDataTypes);
  if (src.data_type != rule.data_type)
    throw op.runtime_error(kSite, rule.data_type_line, rule.data_type_message);
  if (src.shape.size() != dst.shape.size())
    throw op.runtime_error(kSite, rule.shape_sizes_line, kShapeSizes);
  // Equal tag lengths are needed before the loop, which walks the source's tag and indexes the
  // destination's with the same position.
  if (src.layout_tag.size() != dst.layout_tag.size())
    throw op.runtime_error(kSite, rule.layout_sizes_line, kLayoutSizes);
  for (std::size_t i = 0; i < src.layout_tag.size(); ++i) {
    if (src.layout_tag[i] != dst.layout_tag[i])
      throw op.runtime_error(kSite, rule.layout_tags_line, kLayoutTags);
    // With axis 'c' and paddings {2, 1}, a source size of 4 on 'c' needs a destination size of 7;
    // every other letter needs equal sizes.
    const std::int32_t extra = src.layout_tag[i] == axis ? paddings[0] + paddings[1] : 0;
    if (dst.shape[i] != src.shape[i] + extra)
      throw op.runtime_error(kSite, rule.shapes_line, kShapes);
  }
  for (std::size_t i = 0; i < src.layout_tag.size(); ++i) {
    if (src.layout_tag[i] == axis) return i;
  }
  // An axis letter absent from the tag passes the loop above when all sizes are equal, so it is
  // caught only here. This is std::invalid_argument, not the RuntimeException of the other rules.
  throw std::invalid_argument("operator [" + op.m_name + kAxisMissing + axis);
}

// Several rows whose last axis is widened at its end: one copy of R rows.
bool row_widening(const DeviceTensor& src, std::size_t axis, const std::vector<std::int32_t>& paddings, bool time) {
  if (time || paddings[0] != 0 || axis + 1 != src.shape.size()) return false;
  for (std::size_t i = 0; i < axis; ++i)
    if (src.shape[i] != 1) return true;
  return false;
}

}  // namespace

void Pad1D::lower_gna2() {
  m_gna2_src = m_src_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_dst = m_dst_tensor->get_device_tensor(DeviceType::GNA2);
  const std::size_t axis =
      check_shape_rule(*this, m_gna2_src, m_gna2_dst, m_axis, m_paddings, kGna2Rule);
  // A copy record moves one contiguous run, or rows of values each with its
  // tensor's own row length: a widening of the last axis (nothing before
  // it) of every row, e.g. the channels of every position of a frame.
  const bool rows = row_widening(m_gna2_src, axis, m_paddings, time_mode());
  for (std::size_t i = 0; i < axis && !rows; ++i) {
    if (m_gna2_src.shape[i] != 1) throw runtime_error(kSite, kSimpleCopyLine, kSimpleCopy);
  }
  m_gna2_axis_index = static_cast<std::int32_t>(axis);
  if (time_mode()) {
    if (m_gna2_src.shape[axis] != 1) throw runtime_error(kSite, kGna2Rule.time_frame_line, kTimeFrame);
    build_gna2_time();
  } else {
    build_gna2_copy();
  }
  mark_gna2_prepared();
}

void Pad1D::build_gna2_copy() {
  const std::size_t axis = static_cast<std::size_t>(m_gna2_axis_index);
  std::uint32_t inner = 1;
  for (std::size_t i = axis + 1; i < m_gna2_src.shape.size(); ++i)
    inner *= static_cast<std::uint32_t>(m_gna2_src.shape[i]);
  const std::uint32_t elems = static_cast<std::uint32_t>(m_gna2_src.shape[axis]) * inner;
  const std::int64_t skipped_bytes = 2 * static_cast<std::int64_t>(inner) * m_paddings[0];
  std::uint32_t rows = 1;
  for (std::size_t i = 0; i < axis; ++i) rows *= static_cast<std::uint32_t>(m_gna2_src.shape[i]);
  if (rows > 1) {
    // Every row: the source's values into the start of the destination's
    // longer row (row_widening: the last axis, no padding before).
    const auto dst_elems = static_cast<std::uint32_t>(m_gna2_dst.shape[axis]);
    m_gna2_inputs = Gna2TensorInit2D(rows, elems, Gna2DataTypeInt16, gna2_address(m_gna2_src));
    m_gna2_outputs = Gna2TensorInit2D(rows, dst_elems, Gna2DataTypeInt16, gna2_address(m_gna2_dst));
    m_gna2_copy_shape = Gna2ShapeInit2D(rows, elems);
    m_gna2_operations.resize(1);
    HelperGna2OperationMakeCopy(&m_gna2_operations[0], utils::gna2_aligned_alloc, utils::gna2_aligned_free,
                                &m_gna2_inputs, &m_gna2_outputs, &m_gna2_copy_shape);
    return;
  }

  m_gna2_inputs = Gna2TensorInit2D(1, elems, Gna2DataTypeInt16, gna2_address(m_gna2_src));
  m_gna2_outputs =
      Gna2TensorInit2D(1, elems, Gna2DataTypeInt16, gna2_address(m_gna2_dst) + skipped_bytes);
  m_gna2_copy_shape = Gna2ShapeInit2D(1, elems);
  m_gna2_operations.resize(1);
  HelperGna2OperationMakeCopy(&m_gna2_operations[0], utils::gna2_aligned_alloc,
                              utils::gna2_aligned_free, &m_gna2_inputs, &m_gna2_outputs,
                              &m_gna2_copy_shape);
}

void Pad1D::build_gna2_time() {
  const std::int32_t history = m_paddings[0];
  // The shape rule makes this history + 1, because the source holds one frame and the trailing
  // padding is zero. A history of 3 gives 4 frames, the last at index 3.
  const std::int32_t frames = m_gna2_dst.shape[static_cast<std::size_t>(m_gna2_axis_index)];
  // The product of the whole source shape is one frame, because the time axis and all axes before
  // it were checked to be 1.
  m_gna2_frame_elems = utils::product(m_gna2_src.shape);
  const auto frame_elems = static_cast<std::uint32_t>(m_gna2_frame_elems);
  m_gna2_copy_shape = Gna2ShapeInit2D(1, frame_elems);

  std::uint8_t* dst_base = gna2_address(m_gna2_dst);
  // Sized once, before any record takes the address of an element. A later resize could move the
  // frames and leave the records pointing at freed memory.
  m_gna2_frames.resize(static_cast<std::size_t>(frames));
  for (std::int32_t frame = 0; frame < frames; ++frame) {
    // Frame 2 of 8 elements starts at byte 2 * 2 * 8 = 32. The 64-bit factor keeps the offset from
    // wrapping at 32 bits.
    m_gna2_frames[static_cast<std::size_t>(frame)] =
        Gna2TensorInit2D(1, frame_elems, Gna2DataTypeInt16,
                         dst_base + 2 * static_cast<std::int64_t>(frame) * frame_elems);
  }
  m_gna2_inputs = Gna2TensorInit2D(1, frame_elems, Gna2DataTypeInt16, gna2_address(m_gna2_src));

  // Oldest first, so that every frame is read before it is overwritten.
  m_gna2_operations.resize(static_cast<std::size_t>(history) + 1);
  // With a history of 3 the records copy frame 1 to 0, 2 to 1 and 3 to 2, and the record after the
  // loop puts the source in frame 3. With no history only that last record exists.
  for (std::int32_t frame = 0; frame < history; ++frame) {
    const auto index = static_cast<std::size_t>(frame);
    HelperGna2OperationMakeCopy(&m_gna2_operations[index], utils::gna2_aligned_alloc,
                                utils::gna2_aligned_free, &m_gna2_frames[index + 1],
                                &m_gna2_frames[index], &m_gna2_copy_shape);
  }
  HelperGna2OperationMakeCopy(&m_gna2_operations[static_cast<std::size_t>(history)],
                              utils::gna2_aligned_alloc, utils::gna2_aligned_free,
                              &m_gna2_inputs, &m_gna2_frames[static_cast<std::size_t>(history)],
                              &m_gna2_copy_shape);
}

void Pad1D::lower_dnnl() {
  m_dnnl_src = m_src_tensor->get_device_tensor(DeviceType::DNNL);
  m_dnnl_dst = m_dst_tensor->get_device_tensor(DeviceType::DNNL);
  const std::size_t axis =
      check_shape_rule(*this, m_dnnl_src, m_dnnl_dst, m_axis, m_paddings, kDnnlRule);
  m_dnnl_axis_index = static_cast<std::int32_t>(axis);
  // Only the time axis is limited to 1 here. Unlike the GNA2 lowering, axes before it may be
  // larger, and each outer block then keeps its own history.
  if (time_mode() && m_dnnl_src.shape[axis] != 1)
    throw runtime_error(kSite, kDnnlRule.time_frame_line, kTimeFrame);
  // A source without elements copies nothing. Otherwise the registry's size
  // check bounds every partial product of the shapes below 2^31.
  const auto& shape = m_dnnl_src.shape;
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) {
    // Zero outer blocks keep the copy loop from running at all, so the device can still be marked
    // as prepared.
    m_outer_elems = m_inner_elems = m_src_block_elems = m_dst_block_elems = 0;
    m_prepared_devices |= DeviceType::DNNL;
    return;
  }
  m_outer_elems = 1;
  for (std::size_t i = 0; i < axis; ++i) m_outer_elems *= m_dnnl_src.shape[i];
  m_inner_elems = 1;
  for (std::size_t i = axis + 1; i < m_dnnl_src.shape.size(); ++i)
    m_inner_elems *= m_dnnl_src.shape[i];
  // For a source [2, 3, 4], axis position 1 and paddings {1, 2}, outer is 2, inner is 4, a source
  // block is 3 * 4 = 12 elements and a destination block 6 * 4 = 24.
  m_src_block_elems = m_inner_elems * m_dnnl_src.shape[axis];
  m_dst_block_elems = m_inner_elems * m_dnnl_dst.shape[axis];
  m_prepared_devices |= DeviceType::DNNL;
}

void Pad1D::copy_on_dnnl() {
  constexpr std::size_t kElem = sizeof(float);
  const float* src = reinterpret_cast<const float*>(dnnl_address(m_dnnl_src));
  float* dst = reinterpret_cast<float*>(dnnl_address(m_dnnl_dst));
  const std::int64_t history = m_paddings[0];
  // Tensors may overlap in the pool, and the history shift moves frames
  // within one region: memmove throughout.
  for (std::int64_t outer = 0; outer < m_outer_elems; ++outer) {
    float* dst_block = dst + outer * m_dst_block_elems;
    // The shift must come before the source is stored: the newest slot still holds the previous
    // frame, which would otherwise be lost. With a history of 3 and 4 elements a frame, 12 floats
    // move down by 4.
    if (time_mode() && history > 0) {
      std::memmove(dst_block, dst_block + m_inner_elems,
                   static_cast<std::size_t>(history * m_inner_elems) * kElem);
    }
    // The leading padding is skipped in every block. In the [2, 3, 4] example, block 1 copies 12
    // floats from source element 12 to destination element 24 + 4 = 28.
    std::memmove(dst_block + history * m_inner_elems, src + outer * m_src_block_elems,
                 static_cast<std::size_t>(m_src_block_elems) * kElem);
  }
}

void Pad1D::execute_on(DeviceType device) {
  if (!holds(m_prepared_devices, device)) throw runtime_error(kSite, kDeviceLine, kDevice);
  if (device != DeviceType::GNA2 && device != DeviceType::DNNL)
    throw runtime_error(kSite, kDeviceLine, kDevice);
  m_src_tensor->on_device(device);
  // The history lives in the destination: after a change of device it
  // continues from the frames the other device wrote.
  if (time_mode()) m_dst_tensor->on_device(device);
  if (device == DeviceType::DNNL) copy_on_dnnl();
  m_dst_tensor->m_current_device = device;
}

bool Pad1D::gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes) {
  reads.push_back(m_src_tensor.get());
  if (time_mode()) reads.push_back(m_dst_tensor.get());
  writes.push_back(m_dst_tensor.get());
  return true;
}

void Pad1D::reset() {}

const std::string Pad1D::info() const { return std::string(); }

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
