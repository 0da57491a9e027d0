// Validation of model records and the execution plan built from them.
//
// Order of the checks (the model error names the first fault): the model
// record; then per operation, in order: its type, operand count, operand
// array, parameter count and parameter array; each operand in index order
// (pointer, mode, type, number of dimensions, dimensions that must be
// positive or fixed, data pointer, alignment, extent inside one block); the
// parameters in index order; last the relations between operands and
// parameters (sizes that must agree, outputs that must not overlap inputs).
#include "model_build.h"

#include "convolution_runs.h"
#include "model_checks.h"

#include <algorithm>

namespace gna2sim {
namespace {

// Convolution and affine share one operand layout: input 0, output 1, filters or weights 2, biases
// 3, and the activation table 4. Only the last may be left out, so the minimum is one below the
// maximum.
constexpr std::uint32_t kConvolutionMaxOperands = 5;
constexpr std::uint32_t kConvolutionMinOperands = 4;
constexpr std::uint32_t kAffineMaxOperands = 5;
constexpr std::uint32_t kAffineMinOperands = 4;
constexpr std::uint32_t kFilterCountMultiple = 4;

class OperationPlanner : public OperationChecks {
 public:
  using OperationChecks::OperationChecks;

  PlannedOperation convolution() {
    counts(kConvolutionMinOperands, kConvolutionMaxOperands, 1, 2);
    const bool activation = activation_enabled();
    const Gna2DataType output_type = activation ? Gna2DataTypeInt16 : Gna2DataTypeInt32;
    const Gna2Tensor& input_tensor = operand(0, {Gna2DataTypeInt16}, 2);
    dimension_equals(0, input_tensor, 0, 1);
    const Bound input = bind(0, input_tensor);
    const Gna2Tensor& output_tensor = operand(1, {output_type}, 3);
    dimension_equals(1, output_tensor, 0, 1);
    const Bound output = bind(1, output_tensor);
    const Bound filters = bind(2, operand(2, {Gna2DataTypeInt16}, 2));
    const Bound biases = bind(3, operand(3, {Gna2DataTypeInt32}, 1));
    const Bound pwl = bind_activation(activation);
    const Gna2Shape& stride_shape = shape_parameter(0, 1);
    if (m_operation.NumberOfParameters > 1) {
      const auto* bias_mode = static_cast<const std::int32_t*>(m_operation.Parameters[1]);
      if (bias_mode == nullptr) fail(Gna2ItemTypeParameter, -1, 1, -1, Gna2ErrorTypeNullNotAllowed, 0);
      if (*bias_mode != 0) fail(Gna2ItemTypeParameter, -1, 1, -1, Gna2ErrorTypeNotInSet, *bias_mode);
    }

    const std::uint32_t input_length = input_tensor.Shape.Dimensions[1];
    const std::uint32_t filter_count = filters.tensor->Shape.Dimensions[0];
    const std::uint32_t filter_length = filters.tensor->Shape.Dimensions[1];
    const std::uint32_t stride = stride_shape.Dimensions[0];
    if (filter_count % kFilterCountMultiple != 0) {
      fail(Gna2ItemTypeShapeDimensions, 2, -1, 0, Gna2ErrorTypeNotMultiplicity, filter_count);
    }
    if (filter_length > input_length) {
      fail(Gna2ItemTypeShapeDimensions, 2, -1, 1, Gna2ErrorTypeAboveRange, filter_length);
    }
    dimension_equals(3, *biases.tensor, 0, filter_count);
    const std::uint32_t positions = (input_length - filter_length) / stride + 1;
    dimension_equals(1, output_tensor, 1, positions);
    dimension_equals(1, output_tensor, 2, filter_count);
    no_overlap(output, {&input, &filters, &biases, &pwl});

    PlannedOperation planned;
    planned.type = Gna2OperationTypeConvolution;
    planned.kernel = is_frame_convolution(positions, filter_length) ? PlannedKernel::ConvolutionFrame
                                                                     : PlannedKernel::Convolution;
    ConvolutionArgs& args = planned.convolution;
    args.input = reinterpret_cast<const std::int16_t*>(input.data);
    args.filters = reinterpret_cast<const std::int16_t*>(filters.data);
    args.biases = reinterpret_cast<const std::int32_t*>(biases.data);
    bind_output(args, activation, pwl, output);
    args.input_length = input_length;
    args.filter_count = filter_count;
    args.filter_length = filter_length;
    args.stride = stride;
    args.positions = positions;
    m_plan.mac_count += static_cast<std::uint64_t>(positions) * filter_count * filter_length;
    return planned;
  }

  // An activated output holds 16-bit values through the PWL table; without
  // an activation it holds the 32-bit accumulators.
  template <class Args>
  static void bind_output(Args& args, bool activation, const Bound& pwl, const Bound& output) {
    // Without an activation `pwl.tensor` is null, so its shape may be read only in this branch.
    // The flag must be the one that was given to bind_activation().
    if (activation) {
      args.pwl.segments = reinterpret_cast<const Gna2PwlSegment*>(pwl.data);
      args.pwl.count = pwl.tensor->Shape.Dimensions[0];
      args.output16 = reinterpret_cast<std::int16_t*>(output.data);
    } else {
      args.output32 = reinterpret_cast<std::int32_t*>(output.data);
    }
  }

  PlannedOperation affine() {
    counts(kAffineMinOperands, kAffineMaxOperands, 0, 0);
    const bool activation = activation_enabled();
    const Gna2DataType output_type = activation ? Gna2DataTypeInt16 : Gna2DataTypeInt32;
    const Gna2Tensor& input_tensor = operand(0, {Gna2DataTypeInt16}, 2);
    const Bound input = bind(0, input_tensor);
    const Gna2Tensor& output_tensor = operand(1, {output_type}, 2);
    const Bound output = bind(1, output_tensor);
    const Bound weights = bind(2, operand(2, {Gna2DataTypeInt16}, 1));
    const Bound biases = bind(3, operand(3, {Gna2DataTypeInt32}, 1));
    const Bound pwl = bind_activation(activation);

    const std::uint32_t rows = input_tensor.Shape.Dimensions[0];
    const std::uint32_t columns = input_tensor.Shape.Dimensions[1];
    dimension_equals(1, output_tensor, 0, rows);
    dimension_equals(1, output_tensor, 1, columns);
    dimension_equals(2, *weights.tensor, 0, rows);
    dimension_equals(3, *biases.tensor, 0, rows);
    no_overlap(output, {&input, &weights, &biases, &pwl});

    PlannedOperation planned;
    planned.type = Gna2OperationTypeElementWiseAffine;
    planned.kernel = PlannedKernel::Affine;
    AffineArgs& args = planned.affine;
    args.input = reinterpret_cast<const std::int16_t*>(input.data);
    args.weights = reinterpret_cast<const std::int16_t*>(weights.data);
    args.biases = reinterpret_cast<const std::int32_t*>(biases.data);
    bind_output(args, activation, pwl, output);
    args.rows = rows;
    args.columns = columns;
    m_plan.mac_count += static_cast<std::uint64_t>(rows) * columns;
    return planned;
  }

  // Input and output of a copy or transpose: matrices of one element type.
  std::pair<Bound, Bound> matrices() {
    const Gna2Tensor& input_tensor = operand(0, {Gna2DataTypeInt16, Gna2DataTypeInt32}, 2);
    const Bound input = bind(0, input_tensor);
    const Gna2Tensor& output_tensor = operand(1, {Gna2DataTypeInt16, Gna2DataTypeInt32}, 2);
    // operand() accepts either type for each matrix on its own, so a mixed pair has to be caught
    // here. It is tested before bind() so that the type is reported ahead of a data fault.
    if (output_tensor.Type != input_tensor.Type) {
      fail(Gna2ItemTypeOperandType, 1, -1, -1, Gna2ErrorTypeNotEqual, output_tensor.Type);
    }
    const Bound output = bind(1, output_tensor);
    return {input, output};
  }

  PlannedOperation copy() {
    counts(2, 2, 1, 1);
    const auto [input, output] = matrices();
    const Gna2Shape& shape = shape_parameter(0, 2);
    const std::uint32_t input_rows = input.tensor->Shape.Dimensions[0];
    const std::uint32_t input_columns = input.tensor->Shape.Dimensions[1];
    const std::uint32_t output_rows = output.tensor->Shape.Dimensions[0];
    const std::uint32_t output_columns = output.tensor->Shape.Dimensions[1];
    const std::uint32_t rows = shape.Dimensions[0];
    const std::uint32_t columns = shape.Dimensions[1];
    if (rows > std::min(input_rows, output_rows)) {
      fail(Gna2ItemTypeShapeDimensions, -1, 0, 0, Gna2ErrorTypeAboveRange, rows);
    }
    if (columns > std::min(input_columns, output_columns)) {
      fail(Gna2ItemTypeShapeDimensions, -1, 0, 1, Gna2ErrorTypeAboveRange, columns);
    }

    PlannedOperation planned;
    planned.type = Gna2OperationTypeCopy;
    planned.kernel = PlannedKernel::Copy;
    CopyArgs& args = planned.copy;
    args.input = input.data;
    args.output = output.data;
    args.rows = rows;
    args.columns = columns;
    args.input_row_length = input_columns;
    args.output_row_length = output_columns;
    args.element_bytes = element_bytes(input.tensor->Type);
    return planned;
  }

  PlannedOperation transpose() {
    counts(2, 2, 0, 0);
    const auto [input, output] = matrices();
    const std::uint32_t rows = input.tensor->Shape.Dimensions[0];
    const std::uint32_t columns = input.tensor->Shape.Dimensions[1];
    dimension_equals(1, *output.tensor, 0, columns);
    dimension_equals(1, *output.tensor, 1, rows);
    no_overlap(output, {&input});

    PlannedOperation planned;
    planned.type = Gna2OperationTypeTranspose;
    if (rows == 1 || columns == 1) {
      // A single row or column lies the same way transposed: one copy of
      // its bytes (input and output never overlap).
      planned.kernel = PlannedKernel::Copy;
      CopyArgs& copy = planned.copy;
      copy.input = input.data;
      copy.output = output.data;
      copy.rows = 1;
      copy.columns = rows * columns;
      copy.input_row_length = copy.output_row_length = copy.columns;
      copy.element_bytes = element_bytes(input.tensor->Type);
      return planned;
    }
    planned.kernel = PlannedKernel::Transpose;
    TransposeArgs& args = planned.transpose;
    args.input = input.data;
    args.output = output.data;
    args.rows = rows;
    args.columns = columns;
    args.element_bytes = element_bytes(input.tensor->Type);
    return planned;
  }

  PlannedOperation plan() {
    // The type is judged before anything else in the record, since the allowed counts depend on
    // it. The default branch needs no return value because fail() never returns.
    switch (m_operation.Type) {
      case Gna2OperationTypeConvolution: return convolution();
      case Gna2OperationTypeCopy: return copy();
      case Gna2OperationTypeElementWiseAffine: return affine();
      case Gna2OperationTypeTranspose: return transpose();
      default:
        fail(Gna2ItemTypeOperationType, -1, -1, -1, Gna2ErrorTypeNotInSet, m_operation.Type);
    }
  }
};

// A copy that moves one contiguous run of bytes: its byte count, else 0.
std::size_t contiguous_bytes(const CopyArgs& copy) {
  const bool contiguous = copy.rows == 1 || (copy.input_row_length == copy.columns && copy.output_row_length == copy.columns);
  return contiguous ? std::size_t{copy.rows} * copy.columns * copy.element_bytes : 0;
}

// Delay lines as Pad1D lowers them: copies of n bytes each, the next one's
// output being this one's input, every input d bytes after (or before) its
// output. Such a chain becomes one copy of as many rows of n bytes, d bytes
// apart, moved in the order the copies ran (from the last row to the first
// where the slots go down). Where d = n the slots are contiguous: run in
// order the copies shift the whole run by n bytes, each reading a slot no
// earlier copy of the chain has written yet, which is exactly one memmove
// of the run, and they become a single row.
void merge_delay_chains(std::vector<PlannedOperation>& operations) {
  std::vector<PlannedOperation> merged;
  merged.reserve(operations.size());
  for (std::size_t index = 0; index < operations.size();) {
    const PlannedOperation& head = operations[index];
    const std::size_t bytes = head.kernel == PlannedKernel::Copy ? contiguous_bytes(head.copy) : 0;
    std::size_t end = index + 1;
    std::ptrdiff_t shift = 0;
    if (bytes != 0) {
      shift = head.copy.input - head.copy.output;
      const bool chained = shift != 0 && (shift < 0 ? -shift : shift) <= static_cast<std::ptrdiff_t>(UINT32_MAX);
      while (chained && end < operations.size() &&
             (end - index + 1) * std::max<std::size_t>(bytes, static_cast<std::size_t>(shift < 0 ? -shift : shift)) <=
                 UINT32_MAX) {
        const PlannedOperation& next = operations[end];
        const PlannedOperation& last = operations[end - 1];
        if (next.kernel != PlannedKernel::Copy || contiguous_bytes(next.copy) != bytes ||
            next.copy.output != last.copy.input || next.copy.input - next.copy.output != shift) {
          break;
        }
        ++end;
      }
    }
    if (end - index < 2) {
      merged.push_back(head);
      ++index;
      continue;
    }
    // The lowest output and its input start the rows.
    const PlannedOperation& low = shift > 0 ? head : operations[end - 1];
    const std::size_t distance = static_cast<std::size_t>(shift < 0 ? -shift : shift);
    const std::size_t count = end - index;
    PlannedOperation chain = low;
    chain.copy.element_bytes = 1;
    if (distance == bytes) {
      chain.copy.rows = 1;
      chain.copy.columns = static_cast<std::uint32_t>(bytes * count);
      chain.copy.input_row_length = chain.copy.output_row_length = chain.copy.columns;
    } else {
      chain.copy.rows = static_cast<std::uint32_t>(count);
      chain.copy.columns = static_cast<std::uint32_t>(bytes);
      chain.copy.input_row_length = chain.copy.output_row_length = static_cast<std::uint32_t>(distance);
      chain.copy.backwards = shift < 0;
    }
    merged.push_back(chain);
    index = end;
  }
  operations.swap(merged);
}

// For faults found before any operation is looked at; the four indexes stay at -1 because no
// operation, operand, parameter or dimension is to blame.
Gna2ModelError model_level_error(Gna2ItemType item, Gna2ErrorType reason, std::int64_t value) {
  Gna2ModelError error{};
  error.Source.Type = item;
  error.Source.OperationIndex = -1;
  error.Source.OperandIndex = -1;
  error.Source.ParameterIndex = -1;
  error.Source.ShapeDimensionIndex = -1;
  error.Reason = reason;
  error.Value = value;
  return error;
}

}  // namespace

bool build_model(const DeviceState& device, const Gna2Model& model, Model& plan,
                 Gna2ModelError& error) {
  if (model.NumberOfOperations == 0) {
    error = model_level_error(Gna2ItemTypeModelNumberOfOperations, Gna2ErrorTypeNotGtZero, 0);
    return false;
  }
  if (model.Operations == nullptr) {
    error = model_level_error(Gna2ItemTypeModelOperations, Gna2ErrorTypeNullNotAllowed, 0);
    return false;
  }
  try {
    plan.operations.reserve(model.NumberOfOperations);
    for (std::uint32_t index = 0; index < model.NumberOfOperations; ++index) {
      OperationPlanner planner(device, plan, model.Operations[index], static_cast<std::int32_t>(index));
      plan.operations.push_back(planner.plan());
    }
    merge_delay_chains(plan.operations);
    merge_convolution_runs(plan);
    // Each convolution has a scratch area of its own: the AVX-512 kernel
    // keeps its packed filters there from one request to the next; and each
    // activated operation one for its PWL table as last prepared. Laid out
    // after the merges, so that a run of convolutions merged into one has
    // one area, not one per member.
    constexpr std::size_t kScratchAlignment = 64;
    std::vector<std::size_t> scratch_offsets, pwl_offsets;
    std::size_t scratch_bytes = 0;
    for (const PlannedOperation& planned : plan.operations) {
      scratch_offsets.push_back(scratch_bytes);
      if (planned.type == Gna2OperationTypeConvolution) {
        const std::size_t bytes = convolution_scratch_bytes(planned.convolution.input_length,
                                                            planned.convolution.filter_count,
                                                            planned.convolution.filter_length);
        scratch_bytes += (bytes + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment;
      }
      pwl_offsets.push_back(scratch_bytes);
      const bool activated = (planned.type == Gna2OperationTypeConvolution && planned.convolution.pwl.segments) ||
                             (planned.type == Gna2OperationTypeElementWiseAffine && planned.affine.pwl.segments);
      if (activated) scratch_bytes += (kPwlPreparedBytes + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment;
    }
    plan.scratch_storage.assign(scratch_bytes + kScratchAlignment, 0);
    auto* aligned = plan.scratch_storage.data();
    aligned += (kScratchAlignment - reinterpret_cast<std::uintptr_t>(aligned) % kScratchAlignment) %
               kScratchAlignment;
    for (std::size_t index = 0; index < plan.operations.size(); ++index) {
      PlannedOperation& planned = plan.operations[index];
      if (planned.type == Gna2OperationTypeConvolution) planned.convolution.scratch = aligned + scratch_offsets[index];
      if (planned.convolution.pwl.segments != nullptr) planned.convolution.pwl.prepared = aligned + pwl_offsets[index];
      if (planned.affine.pwl.segments != nullptr) planned.affine.pwl.prepared = aligned + pwl_offsets[index];
    }
  } catch (const ModelFault& fault) {
    error = fault.error;
    return false;
  }
  return true;
}

void run_plan(const Model& plan, const KernelVariant& kernels) {
  for (const PlannedOperation& operation : plan.operations) {
    switch (operation.kernel) {
      case PlannedKernel::Convolution: kernels.convolution(operation.convolution); break;
      case PlannedKernel::ConvolutionFrame: kernels.convolution_frame(operation.convolution); break;
      case PlannedKernel::Affine: kernels.affine(operation.affine); break;
      case PlannedKernel::Copy: kernels.copy(operation.copy); break;
      case PlannedKernel::Transpose: kernels.transpose(operation.transpose); break;
    }
  }
}

}  // namespace gna2sim
