/*
 * Rewrites a plan so that consecutive one-position convolutions sharing filters, biases and
 * activation segments become a single convolution with many positions. A single forward scan takes
 * the stride from the first two inputs, extends the run while each next operation fits, then
 * checks size and overlap before folding it. Operations that do not fit are copied through
 * unchanged and in order.
 */
#include "convolution_runs.h"

#include "kernels.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace gna2sim {
namespace {

bool one_position(const PlannedOperation& op) {
  return op.type == Gna2OperationTypeConvolution && op.convolution.positions == 1;
}

// `next` continues a run that starts at `first` with `count` members so far,
// the inputs `stride` elements apart.
bool continues(const ConvolutionArgs& first, const ConvolutionArgs& next, std::size_t count, std::ptrdiff_t stride) {
  // Strides are not compared: with one position the stride only ever multiplies zero.
  if (next.filters != first.filters || next.biases != first.biases || next.filter_count != first.filter_count ||
      next.filter_length != first.filter_length || next.pwl.segments != first.pwl.segments ||
      next.pwl.count != first.pwl.count || (next.output16 == nullptr) != (first.output16 == nullptr))
    return false;
  const auto offset = static_cast<std::ptrdiff_t>(count);
  if (next.input != first.input + offset * stride) return false;
  const std::ptrdiff_t out = offset * static_cast<std::ptrdiff_t>(first.filter_count);
  // Outputs must follow each other filter_count elements apart, the layout a convolution with many
  // positions writes. The null comparison above ensures both operations use the same output width.
  return first.output16 != nullptr ? next.output16 == first.output16 + out : next.output32 == first.output32 + out;
}

// The run's outputs and inputs, as byte ranges, do not meet.
bool disjoint(const ConvolutionArgs& first, std::size_t count, std::ptrdiff_t stride) {
  // Otherwise a member could read what an earlier one wrote, and the result would hang on the
  // order in which positions are computed.
  const auto* in = reinterpret_cast<const std::uint8_t*>(first.input);
  const std::size_t in_bytes = ((count - 1) * static_cast<std::size_t>(stride) + first.filter_length) * 2;
  const auto* out = first.output16 != nullptr ? reinterpret_cast<const std::uint8_t*>(first.output16)
                                              : reinterpret_cast<const std::uint8_t*>(first.output32);
  const std::size_t out_bytes = count * first.filter_count * (first.output16 != nullptr ? 2 : 4);
  return out + out_bytes <= in || in + in_bytes <= out;
}

}  // namespace

void merge_convolution_runs(Model& plan) {
  std::vector<PlannedOperation>& operations = plan.operations;
  std::vector<PlannedOperation> merged;
  merged.reserve(operations.size());
  for (std::size_t index = 0; index < operations.size();) {
    std::size_t end = index + 1;
    std::ptrdiff_t stride = 0;
    if (one_position(operations[index]) && end < operations.size() && one_position(operations[end])) {
      const ConvolutionArgs& first = operations[index].convolution;
      stride = operations[end].convolution.input - first.input;
      // A zero or negative distance leaves end at index + 1, so the operation stays single.
      if (stride >= 1 && stride <= std::numeric_limits<std::uint32_t>::max()) {
        while (end < operations.size() && one_position(operations[end]) &&
               continues(first, operations[end].convolution, end - index, stride))
          ++end;
      }
      const std::size_t count = end - index;
      const std::uint64_t length = (count - 1) * static_cast<std::uint64_t>(stride) + first.filter_length;
      if (count < 2 || length > std::numeric_limits<std::uint32_t>::max() || !disjoint(first, count, stride)) {
        // Only the first member is emitted alone; the scan resumes at the second, which may still
        // start a shorter run.
        end = index + 1;
      }
    }
    merged.push_back(operations[index]);
    if (end - index >= 2) {
      ConvolutionArgs& args = merged.back().convolution;
      const auto count = static_cast<std::uint32_t>(end - index);
      args.positions = count;
      args.stride = static_cast<std::uint32_t>(stride);
      // Three members with stride 8 and 32 taps give 2 * 8 + 32 = 48 inputs. The length check
      // above keeps this within 32 bits.
      args.input_length = (count - 1) * args.stride + args.filter_length;
      // The choice depends on the position count, which has just changed from 1.
      merged.back().kernel = is_frame_convolution(args.positions, args.filter_length) ? PlannedKernel::ConvolutionFrame
                                                                                       : PlannedKernel::Convolution;
    }
    index = end;
  }
  operations = std::move(merged);
}

}  // namespace gna2sim
