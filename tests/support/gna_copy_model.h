// A small model that the accelerator accepts: one copy of a 1 x 32 row of
// 16-bit values between two places of one device block. The record points
// into itself, so it stays where it was built.
#pragma once

#include <gna2sim/gna2_api.h>

#include <cstdint>

namespace quorvex {
namespace testing_support {

struct GnaCopyModel {
  static constexpr std::uint32_t kColumns = 32;
  static constexpr std::uint32_t kRowBytes = kColumns * sizeof(std::int16_t);
  // Bytes of device memory the model uses from the start of its block.
  static constexpr std::uint32_t kBlockBytes = 2 * kRowBytes;

  explicit GnaCopyModel(std::uint8_t* block)
      : input(Gna2TensorInit2D(1, kColumns, Gna2DataTypeInt16, block)),
        output(Gna2TensorInit2D(1, kColumns, Gna2DataTypeInt16, block + kRowBytes)),
        shape(Gna2ShapeInit2D(1, kColumns)),
        operands{&input, &output},
        parameters{&shape},
        operation{Gna2OperationTypeCopy, operands, 2, parameters, 1},
        model{1, &operation} {}

  GnaCopyModel(const GnaCopyModel&) = delete;
  GnaCopyModel& operator=(const GnaCopyModel&) = delete;

  Gna2Tensor input;
  Gna2Tensor output;
  Gna2Shape shape;
  const Gna2Tensor* operands[2];
  void* parameters[1];
  Gna2Operation operation;
  Gna2Model model;
};

}  // namespace testing_support
}  // namespace quorvex
