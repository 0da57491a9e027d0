// BatchedConv1D: a transpose and one convolution per frequency position on
// the accelerator, one oneDNN forward convolution on the CPU.
#include "runner/ops/batched_conv1d.h"

#include "gna_device/gna2_model_helper.h"
#include "runner/ops/convolution_common.h"

#include <utility>

namespace quorvex {
namespace runtime {
namespace op {

namespace {

// Runs a convolution whose kernel spans the whole time window, once for each frequency position.
// The constructor takes the tensors and lowers them for both devices; execute_on later runs the
// device asked for. On the accelerator, operation 0 transposes the source into scratch space, and
// each of the operations 1 to f reads one block from there and writes c' values. A layout the
// accelerator cannot take ends lower_gna2 either with a throw, which fails construction, or with a
// plain return, after which the CPU lowering still goes ahead.
constexpr const char* kSite = "runner/ops/batched_conv1d";

// The line constants are plain literals handed to runtime_error with the site, so they do not
// follow the code when it moves. kEmptyPwlsLine has no text beside it because it goes to
// set_gna2_shared_operands; kDstRegion has no line because invalid_argument takes the text alone.
constexpr int kPaddingsLine = 44;
constexpr const char* kPaddings = "paddings size() not matched";
constexpr int kDeviceLine = 71;
constexpr const char* kDevice = "not support for the device";
constexpr int kConv2dLine = 133;
constexpr const char* kConv2d = "not supports for conv2d";
constexpr int kTransposeLine = 137;
constexpr const char* kTranspose = "could not batched_conv1d for transpose";
constexpr int kNoTransposeLine = 141;
constexpr const char* kNoTranspose = "not yet supports batched_conv1d without transpose";
constexpr int kGnaPaddingsLine = 145;
constexpr const char* kGnaPaddings = "not support for paddings for GNA2";
constexpr int kWindowLine = 151;
constexpr const char* kWindow = "could not batched_conv1d for transpose > 8";
constexpr int kEmptyPwlsLine = 189;
constexpr const char* kDstRegion = "dst region cannot hold f x c' outputs";
constexpr int kActivationLine = 260;
constexpr const char* kActivation = "not support for this activation";

// The device's transpose takes at most eight columns.
constexpr std::int32_t kMaxTimeWindow = 8;

using utils::kC;
using utils::kF;
using utils::kKernelF;
using utils::kKernelT;
using utils::kT;

// Rank 4 is required because build_gna2 indexes the shapes of both tensors checked here up to
// shape[3].
bool has_gna2_region(const Tensor* tensor) {
  return tensor != nullptr && tensor->m_gna2_tensor.offset >= 0 &&
         tensor->m_gna2_tensor.shape.size() == 4;
}

std::uint32_t u32(std::int32_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

BatchedConv1D::BatchedConv1D(TensorRegistry& tensors, std::shared_ptr<Gna2Runtime> gna2_runtime,
                             std::shared_ptr<DnnlRuntime> dnnl_runtime,
                             graph::BatchedConv1DRecord record)
    : Operator(std::move(record.m_name), record.m_start_step, std::move(gna2_runtime),
               std::move(dnnl_runtime)),
      graph::BatchedConv1DArgs(std::move(static_cast<graph::BatchedConv1DArgs&>(record))) {
  utils::take_convolution_tensors(*this, tensors);
  if (m_pwl_tensor) {
    // With its table declared the operator is meant for the accelerator,
    // which needs both of its scratch and weight-order tensors.
    m_src_transposed_tensor = utils::get_tensor(tensors, m_src_transposed);
    m_weights_transposed_tensor = utils::get_tensor(tensors, m_weights_transposed);
  } else {
    // Both may stay null here; lower_gna2 then skips their descriptors and execute_on falls back
    // to the plain weights.
    m_src_transposed_tensor = utils::find_tensor(tensors, m_src_transposed);
    m_weights_transposed_tensor = utils::find_tensor(tensors, m_weights_transposed);
  }
  // lower_gna2 reads both entries by index, so the count is checked before either lowering runs.
  if (m_paddings.size() != 2) throw runtime_error(kSite, kPaddingsLine, kPaddings);
  lower_gna2();
  lower_dnnl();
}

BatchedConv1D::~BatchedConv1D() = default;

void BatchedConv1D::lower_gna2() {
  const bool has_gna2_weights = utils::take_gna2_descriptors(*this);
  if (m_src_transposed_tensor)
    m_gna2_src_transposed = m_src_transposed_tensor->get_device_tensor(DeviceType::GNA2);
  if (m_weights_transposed_tensor)
    m_gna2_weights_transposed = m_weights_transposed_tensor->get_device_tensor(DeviceType::GNA2);
  // Without accelerator weights none of the throws below can happen, so such an operator is not
  // held to the device's limits.
  if (!has_gna2_weights) return;

  utils::check_gna2_ntfc(*this, m_gna2_src, m_gna2_dst);
  if (!utils::gna2_channels_fit(m_gna2_src, m_gna2_dst)) return;
  utils::check_and_take_gna2_pwl(*this);
  const auto& src = m_gna2_src.shape;
  const auto& dst = m_gna2_dst.shape;

  // Weights of another rank carry no kernel lengths the device could use.
  const auto& weights = m_gna2_weights.shape;
  if (weights.size() != 4) return;
  if (weights[kKernelT] != 1 && weights[kKernelF] != 1)
    throw runtime_error(kSite, kConv2dLine, kConv2d);
  // The kernel must cover the whole window, so a frequency position yields a single output
  // position: with t = 8 an 8 x 1 kernel passes and a 3 x 1 kernel throws.
  if (weights[kKernelT] != src[kT]) throw runtime_error(kSite, kTransposeLine, kTranspose);
  // A 1 x 5 kernel over a source with t = 1 gets past both checks above and is stopped here.
  if (weights[kKernelF] != 1 || m_stride != 1)
    throw runtime_error(kSite, kNoTransposeLine, kNoTranspose);
  if (m_paddings[0] != 0 || m_paddings[1] != 0)
    throw runtime_error(kSite, kGnaPaddingsLine, kGnaPaddings);
  // Set before the last checks, so a nonzero count does not mean that the accelerator records were
  // built.
  m_batch_count = src[kF];
  if (src[kT] > kMaxTimeWindow) throw runtime_error(kSite, kWindowLine, kWindow);

  // Without the transposed-source and accelerator-order weights regions the
  // records have nothing to point at.
  if (!has_gna2_region(m_src_transposed_tensor.get()) ||
      !has_gna2_region(m_weights_transposed_tensor.get()))
    return;
  // One group of c' outputs per frequency position: a destination of fewer
  // values would have the accelerator overwrite the tensors after it.
  if (utils::product(dst) < m_batch_count * dst[kC]) throw invalid_argument(kDstRegion);
  build_gna2();
}

void BatchedConv1D::build_gna2() {
  const auto& src = m_gna2_src.shape;
  const auto& transposed = m_gna2_src_transposed.shape;
  const auto& weights_transposed = m_gna2_weights_transposed.shape;
  const std::int32_t out_channels = m_gna2_dst.shape[kC];

  // Sized before any element's address is taken: the records keep pointers into the batch lists,
  // and a later resize could move the elements. With f = 4 there are 5 operations, the transpose
  // and 4 convolutions.
  m_gna2_operations.resize(static_cast<std::size_t>(m_batch_count) + 1);
  m_gna2_batch_inputs.resize(static_cast<std::size_t>(m_batch_count));
  m_gna2_batch_outputs.resize(static_cast<std::size_t>(m_batch_count));

  // The source is described as a t x (f * c) matrix and the result as (f * c) x t, which brings
  // the c rows of one frequency position together. With t = 8, f = 4 and c = 16, 8 x 64 becomes 64
  // x 8, and each position owns 16 rows, or 128 values.
  m_gna2_transpose_inputs =
      Gna2TensorInit2D(u32(src[kT]), utils::mul32(src[kF], src[kC]), Gna2DataTypeInt16,
                       gna2_address(m_gna2_src));
  m_gna2_transpose_outputs =
      Gna2TensorInit2D(utils::mul32(transposed[1], transposed[2]), u32(transposed[3]), Gna2DataTypeInt16,
                       gna2_address(m_gna2_src_transposed));
  HelperGna2OperationMakeTranspose(&m_gna2_operations[0], utils::gna2_aligned_alloc,
                                   utils::gna2_aligned_free, &m_gna2_transpose_inputs,
                                   &m_gna2_transpose_outputs);

  m_gna2_filters =
      Gna2TensorInit2D(u32(weights_transposed[0]),
                       utils::mul32(weights_transposed[2], weights_transposed[3]), Gna2DataTypeInt16,
                       gna2_address(m_gna2_weights_transposed));
  utils::set_gna2_shared_operands(*this, utils::mul32(m_stride, transposed[2]), kSite,
                                  kEmptyPwlsLine);

  const Gna2DataType output_type = utils::gna2_output_type(m_gna2_dst);
  const std::int64_t output_bytes = output_type == Gna2DataTypeInt32 ? 4 : 2;
  // Widened before the multiplication so that the byte offsets in the loop are 64-bit. With c = 16
  // and t = 8 a block has 128 values, and batch 3 starts 2 * 3 * 128 = 768 bytes in.
  const std::int64_t block_elems = static_cast<std::int64_t>(transposed[2]) * transposed[3];
  std::uint8_t* transposed_base = gna2_address(m_gna2_src_transposed);
  std::uint8_t* dst_base = gna2_address(m_gna2_dst);
  for (std::int32_t batch = 0; batch < m_batch_count; ++batch) {
    const auto index = static_cast<std::size_t>(batch);
    m_gna2_batch_inputs[index] =
        Gna2TensorInit2D(1, static_cast<std::uint32_t>(block_elems), Gna2DataTypeInt16,
                         transposed_base + 2 * batch * block_elems);
    // The step must follow the output type: with c' = 32, batch 3 starts at byte 384 for Int32 and
    // at byte 192 for Int16.
    m_gna2_batch_outputs[index] =
        Gna2TensorInit3D(1, 1, u32(out_channels), output_type,
                         dst_base + output_bytes * batch * out_channels);
    // The shift by one keeps slot 0 for the transpose, whose output these convolutions read.
    utils::make_gna2_convolution(*this, index + 1, &m_gna2_batch_inputs[index],
                                 &m_gna2_batch_outputs[index]);
  }
  // Comes last, so a throw while the records are being built never leaves the operator marked as
  // prepared.
  mark_gna2_prepared();
}

void BatchedConv1D::lower_dnnl() {
  if (utils::lower_dnnl_convolution(*this, kSite, kActivationLine, kActivation))
    m_prepared_devices |= DeviceType::DNNL;
}

void BatchedConv1D::execute_on(DeviceType device) {
  // The device reads the accelerator-order weights; the transposed source is
  // its scratch space and is never moved.
  Tensor* gna2_weights = m_weights_transposed_tensor ? m_weights_transposed_tensor.get()
                                                     : m_weights_tensor.get();
  utils::execute_convolution_on(*this, device, *gna2_weights, kSite, kDeviceLine, kDevice);
}

bool BatchedConv1D::gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes) {
  // Must be the same choice as in execute_on, so that the reported tensors match the weights used
  // there.
  Tensor* gna2_weights = m_weights_transposed_tensor ? m_weights_transposed_tensor.get()
                                                     : m_weights_tensor.get();
  utils::convolution_step_tensors(*this, *gna2_weights, reads, writes);
  return true;
}

void BatchedConv1D::reset() {}

const std::string BatchedConv1D::info() const { return std::string(); }

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
