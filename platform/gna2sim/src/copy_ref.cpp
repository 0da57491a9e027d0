// Reference copy and transpose. Elements are moved as raw bytes: both
// operations only rearrange values.
#include "kernels.h"

#include <cstring>

namespace gna2sim {

void copy_ref(const CopyArgs& args) {
  const std::size_t row_bytes = static_cast<std::size_t>(args.columns) * args.element_bytes;
  for (std::size_t step = 0; step < args.rows; ++step) {
    // With 3 rows, backwards visits 2, 1, 0: where each row's output is the next row's input, that
    // row has already been read before it is overwritten.
    const std::size_t row = args.backwards ? args.rows - 1 - step : step;
    // memmove, since a row may overlap its own destination.
    std::memmove(args.output + row * args.output_row_length * args.element_bytes,
                 args.input + row * args.input_row_length * args.element_bytes, row_bytes);
  }
}

void transpose_ref(const TransposeArgs& args) {
  const std::size_t bytes = args.element_bytes;
  for (std::size_t row = 0; row < args.rows; ++row) {
    for (std::size_t column = 0; column < args.columns; ++column) {
      // In a 2 x 3 input, element (1, 0) goes from index 3 to index 1. memcpy relies on the
      // buffers being disjoint.
      std::memcpy(args.output + (column * args.rows + row) * bytes,
                  args.input + (row * args.columns + column) * bytes, bytes);
    }
  }
}

}  // namespace gna2sim
