// Element-wise addition: oneDNN sum on the CPU; on the accelerator two chained
// element-wise affine operations that meet in a 32-bit intermediate tensor.
#include "runner/ops/add.h"

#include "gna_device/gna2_model_helper.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace quorvex {
namespace runtime {
namespace op {

namespace {

// Prepares an addition for up to two devices at construction and later runs or announces it per
// step. The constructor resolves tensor names, tries the accelerator lowering only when the five
// optional tensors exist, and then does the CPU lowering in every case. Each lowering records its
// device as prepared in its last step, and execute_on refuses a device that is not recorded. On
// the CPU, execute_on runs the primitive itself; for the accelerator it only readies inputs and
// marks outputs, because the work happens in the group's request.
constexpr const char* kSite = "runner/ops/add";

constexpr int kDeviceLine = 69;
constexpr const char* kDevice = "not support for the device";

constexpr int kSrc1ElemsLine = 89;
constexpr const char* kSrc1Elems = "src0 src1 elems not matched";
constexpr int kDstElemsLine = 93;
constexpr const char* kDstElems = "src0 dst elems not matched";
constexpr int kW0ElemsLine = 97;
constexpr const char* kW0Elems = "dst w0 elems not matched";
constexpr int kB0ElemsLine = 101;
constexpr const char* kB0Elems = "dst b0 elems not matched";
constexpr int kW1ElemsLine = 105;
constexpr const char* kW1Elems = "dst w1 elems not matched";
constexpr int kPwlShapeLine = 111;
constexpr const char* kPwlShape = "not a valid pwl shape";
constexpr int kIdentityLine = 115;
constexpr const char* kIdentity = "currently only supports Identity activation";

constexpr const char* kB1Region = "b1 region cannot hold src0 elems of int32";

constexpr int kSrc1RankLine = 172;
constexpr const char* kSrc1Rank = "src0, src1 shape sizes not matched";
constexpr int kDstRankLine = 176;
constexpr const char* kDstRank = "src0, dst shape sizes not matched";
constexpr int kFourDimsLine = 181;
constexpr const char* kFourDims = "currently only supports 4 dims";
constexpr int kElementwiseLine = 190;
constexpr const char* kElementwise = "currently only supports elementwise add";

// The identity table of the accelerator has three segments: saturation
// below, the unit line, saturation above.
constexpr std::int32_t kIdentitySegments = 3;
// Matches the four-letter abcd format tag used for the memories and descriptors in lower_dnnl;
// another rank would need another tag.
constexpr std::size_t kSumRank = 4;

// Offset 0 is a valid place at the start of the pool; only a negative offset or an empty shape
// means the tensor has no accelerator memory.
bool on_gna2(const DeviceTensor& tensor) { return tensor.offset >= 0 && !tensor.shape.empty(); }

}  // namespace

// The record is consumed in two halves: the base takes the name and start step, then AddArgs takes
// the tensor names. The body must therefore look names up through the operator's own fields, not
// through the record.
Add::Add(TensorRegistry& tensors, std::shared_ptr<Gna2Runtime> gna2_runtime,
         std::shared_ptr<DnnlRuntime> dnnl_runtime, graph::AddRecord record)
    : Operator(std::move(record.m_name), record.m_start_step, std::move(gna2_runtime),
               std::move(dnnl_runtime)),
      graph::AddArgs(std::move(static_cast<graph::AddArgs&>(record))) {
  m_src0_tensor = utils::get_tensor(tensors, m_src0);
  m_src1_tensor = utils::get_tensor(tensors, m_src1);
  m_dst_tensor = utils::get_tensor(tensors, m_dst);

  auto w0_tensor = utils::find_tensor(tensors, m_w0);
  auto b0_tensor = utils::find_tensor(tensors, m_b0);
  auto w1_tensor = utils::find_tensor(tensors, m_w1);
  auto b1_tensor = utils::find_tensor(tensors, m_b1);
  auto pwl_tensor = utils::find_tensor(tensors, m_pwl);
  // All or nothing: if one of the five is missing, none of the members is set, the accelerator
  // lowering is skipped and the operator is prepared for the CPU alone.
  if (w0_tensor && b0_tensor && w1_tensor && b1_tensor && pwl_tensor) {
    m_w0_tensor = std::move(w0_tensor);
    m_b0_tensor = std::move(b0_tensor);
    m_w1_tensor = std::move(w1_tensor);
    m_b1_tensor = std::move(b1_tensor);
    m_pwl_tensor = std::move(pwl_tensor);
    lower_gna2();
  }
  lower_dnnl();
}

Add::~Add() = default;

// Builds dst = pwl(src1 * w1 + (src0 * w0 + b0)), where the bracketed part is the first
// operation's result, left in b1. Mismatched shapes throw, while a tensor without accelerator
// memory just ends the lowering early, leaving this device unprepared.
void Add::lower_gna2() {
  m_gna2_src0 = m_src0_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_src1 = m_src1_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_dst = m_dst_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_w0 = m_w0_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_b0 = m_b0_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_w1 = m_w1_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_b1 = m_b1_tensor->get_device_tensor(DeviceType::GNA2);
  m_gna2_pwl = m_pwl_tensor->get_device_tensor(DeviceType::GNA2);

  // Element counts are compared, not shapes, so {1, 100} and {100, 1} match here, although
  // lower_dnnl demands equal dimensions.
  m_elems = utils::product(m_gna2_src0.shape);
  if (utils::product(m_gna2_src1.shape) != m_elems)
    throw runtime_error(kSite, kSrc1ElemsLine, kSrc1Elems);
  if (utils::product(m_gna2_dst.shape) != m_elems)
    throw runtime_error(kSite, kDstElemsLine, kDstElems);
  if (utils::product(m_gna2_w0.shape) != m_elems)
    throw runtime_error(kSite, kW0ElemsLine, kW0Elems);
  if (utils::product(m_gna2_b0.shape) != m_elems)
    throw runtime_error(kSite, kB0ElemsLine, kB0Elems);
  if (utils::product(m_gna2_w1.shape) != m_elems)
    throw runtime_error(kSite, kW1ElemsLine, kW1Elems);
  // The table's shape is a single number, its segment count, so the one accepted shape is {3}.
  if (m_gna2_pwl.shape.size() != 1) throw runtime_error(kSite, kPwlShapeLine, kPwlShape);
  if (m_gna2_pwl.shape[0] != kIdentitySegments)
    throw runtime_error(kSite, kIdentityLine, kIdentity);

  // A tensor without accelerator memory has no address to give an operand.
  for (const DeviceTensor* tensor : {&m_gna2_src0, &m_gna2_src1, &m_gna2_dst, &m_gna2_w0,
                                     &m_gna2_b0, &m_gna2_w1, &m_gna2_b1, &m_gna2_pwl}) {
    if (!on_gna2(*tensor)) return;
  }
  // The first operation writes n 32-bit values into b1: a smaller region
  // would have the accelerator overwrite the tensors after it.
  if (static_cast<std::int64_t>(m_gna2_b1.tensor_bytes) < 4 * static_cast<std::int64_t>(m_elems))
    throw invalid_argument(kB1Region);

  const auto n = static_cast<std::uint32_t>(m_elems);
  m_gna2_inputs0 = Gna2TensorInit2D(n, 1, Gna2DataTypeInt16, gna2_address(m_gna2_src0));
  m_gna2_inputs1 = Gna2TensorInit2D(n, 1, Gna2DataTypeInt16, gna2_address(m_gna2_src1));
  m_gna2_outputs1 = Gna2TensorInit2D(n, 1, Gna2DataTypeInt16, gna2_address(m_gna2_dst));
  m_gna2_weights0 = Gna2TensorInit1D(n, Gna2DataTypeInt16, gna2_address(m_gna2_w0));
  m_gna2_biases0 = Gna2TensorInit1D(n, Gna2DataTypeInt32, gna2_address(m_gna2_b0));
  // No activation on the first operation: its sum has to reach b1 as full 32-bit values, and the
  // table is applied once, at the end of the second.
  m_gna2_activation0 = Gna2TensorInitDisabled();
  m_gna2_weights1 = Gna2TensorInit1D(n, Gna2DataTypeInt16, gna2_address(m_gna2_w1));
  m_gna2_biases1 = Gna2TensorInit1D(n, Gna2DataTypeInt32, gna2_address(m_gna2_b1));
  // This is the link between the operations: the output of the first has the same address as the
  // biases of the second. The order of the two operations therefore matters.
  m_gna2_outputs0 = Gna2TensorInit2D(n, 1, Gna2DataTypeInt32, gna2_address(m_gna2_b1));
  m_gna2_activation1 = Gna2TensorInitActivation(
      static_cast<std::uint32_t>(m_gna2_pwl.shape[0]),
      reinterpret_cast<Gna2PwlSegment*>(gna2_address(m_gna2_pwl)));

  // Sized once before the elements' addresses are taken. The operations refer to the operand
  // descriptors by pointer, which is why those are members and not locals: they must live as long
  // as the operations do.
  m_gna2_operations.resize(2);
  HelperGna2OperationMakeElementWiseAffine(&m_gna2_operations[0], utils::gna2_aligned_alloc,
                                           utils::gna2_aligned_free, &m_gna2_inputs0,
                                           &m_gna2_outputs0, &m_gna2_weights0, &m_gna2_biases0,
                                           &m_gna2_activation0);
  HelperGna2OperationMakeElementWiseAffine(&m_gna2_operations[1], utils::gna2_aligned_alloc,
                                           utils::gna2_aligned_free, &m_gna2_inputs1,
                                           &m_gna2_outputs1, &m_gna2_weights1, &m_gna2_biases1,
                                           &m_gna2_activation1);
  mark_gna2_prepared();
}

void Add::lower_dnnl() {
  m_dnnl_src0 = m_src0_tensor->get_device_tensor(DeviceType::DNNL);
  m_dnnl_src1 = m_src1_tensor->get_device_tensor(DeviceType::DNNL);
  m_dnnl_dst = m_dst_tensor->get_device_tensor(DeviceType::DNNL);

  const auto& shape0 = m_dnnl_src0.shape;
  if (m_dnnl_src1.shape.size() != shape0.size())
    throw runtime_error(kSite, kSrc1RankLine, kSrc1Rank);
  if (m_dnnl_dst.shape.size() != shape0.size())
    throw runtime_error(kSite, kDstRankLine, kDstRank);
  if (shape0.size() != kSumRank) throw runtime_error(kSite, kFourDimsLine, kFourDims);
  // No broadcasting: {1, 1, 8, 40} plus {1, 1, 1, 40} is refused, even though oneDNN offers
  // broadcasting in other primitives.
  for (std::size_t i = 0; i < kSumRank; ++i) {
    if (m_dnnl_dst.shape[i] != shape0[i] || m_dnnl_src1.shape[i] != shape0[i])
      throw runtime_error(kSite, kElementwiseLine, kElementwise);
  }

  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  m_src0_mem = make_dnnl_memory(m_dnnl_src0, dt::f32, tag::abcd);
  m_src1_mem = make_dnnl_memory(m_dnnl_src1, dt::f32, tag::abcd);
  m_dst_mem = make_dnnl_memory(m_dnnl_dst, dt::f32, tag::abcd);

  const dnnl::memory::desc dst_md(utils::to_dims(m_dnnl_dst.shape), dt::f32, tag::abcd);
  const dnnl::memory::desc src0_md(utils::to_dims(m_dnnl_src0.shape), dt::f32, tag::abcd);
  const dnnl::memory::desc src1_md(utils::to_dims(m_dnnl_src1.shape), dt::f32, tag::abcd);
  // One addition per element and source.
  std::vector<std::int64_t> work(m_dnnl_dst.shape.begin(), m_dnnl_dst.shape.end());
  // For a destination of {1, 2, 8, 40} the list becomes {1, 2, 8, 40, 2}, that is 1280 additions.
  work.push_back(2);
  m_sum = create_dnnl_primitive<dnnl::sum>(
      utils::work_product(work), dnnl::primitive_attr(),
      [&](const dnnl::primitive_attr& with_scratchpad) {
        // Both scales are 1, which makes the weighted sum a plain src0 + src1.
        return dnnl::sum::primitive_desc(dst_md, {1.0f, 1.0f}, {src0_md, src1_md},
                                         m_dnnl_runtime->engine, with_scratchpad);
      },
      m_sum_pd, m_args);

  m_args.insert({DNNL_ARG_DST, *m_dst_mem});
  // Sources are numbered from DNNL_ARG_MULTIPLE_SRC in the order of the descriptor list above, so
  // src0 comes first and src1 follows.
  m_args.insert({DNNL_ARG_MULTIPLE_SRC, *m_src0_mem});
  m_args.insert({DNNL_ARG_MULTIPLE_SRC + 1, *m_src1_mem});
  // Built from m_args, so it has to come after the last insert.
  m_exec_args = utils::to_exec_args(m_args);
  m_prepared_devices |= DeviceType::DNNL;
}

void Add::execute_on(DeviceType device) {
  if (!holds(m_prepared_devices, device)) throw runtime_error(kSite, kDeviceLine, kDevice);
  if (device == DeviceType::GNA2) {
    m_src0_tensor->on_device(DeviceType::GNA2);
    m_src1_tensor->on_device(DeviceType::GNA2);
    m_w0_tensor->on_device(DeviceType::GNA2);
    m_b0_tensor->on_device(DeviceType::GNA2);
    m_w1_tensor->on_device(DeviceType::GNA2);
    // Both are written by the accelerator in the group's request.
    m_b1_tensor->m_current_device = DeviceType::GNA2;
    // The outputs are marked directly instead of through on_device, since their old contents are
    // about to be overwritten and need not be brought over.
    m_dst_tensor->m_current_device = DeviceType::GNA2;
  } else if (device == DeviceType::DNNL) {
    m_src0_tensor->on_device(DeviceType::DNNL);
    m_src1_tensor->on_device(DeviceType::DNNL);
    run_dnnl(*m_sum, m_exec_args);
    // Marked only after the run, so an exception from it leaves the destination's recorded device
    // as it was.
    m_dst_tensor->m_current_device = DeviceType::DNNL;
  } else {
    throw runtime_error(kSite, kDeviceLine, kDevice);
  }
}

// Lists the same tensors that execute_on readies and marks for the accelerator. b1 counts as
// written only: the second operation reads it, but the value comes from the first operation of the
// same step. The pointers stay owned by the operator.
bool Add::gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes) {
  reads.insert(reads.end(), {m_src0_tensor.get(), m_src1_tensor.get(), m_w0_tensor.get(), m_b0_tensor.get(),
                             m_w1_tensor.get()});
  writes.insert(writes.end(), {m_b1_tensor.get(), m_dst_tensor.get()});
  return true;
}

// Nothing to clear: an addition carries no history from one run to the next.
void Add::reset() {}

const std::string Add::info() const { return std::string(); }

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
