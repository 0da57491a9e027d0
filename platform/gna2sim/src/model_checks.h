// The checks of one operation's records that every operation type shares:
// counts, operands, data extents, shape parameters, overlaps. Each failing
// check throws a ModelFault that names the record (model_build.cpp catches
// it and turns it into the model error).
#pragma once

#include "sim_state.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace gna2sim {

// Index of the fifth operand; a record with four operands has no such slot.
constexpr std::uint32_t kActivationOperand = 4;

// Thrown by value and not derived from std::exception, so a handler for standard exceptions does
// not catch it.
struct ModelFault {
  Gna2ModelError error;
};

// A bound operand: its record and where its data lies.
struct Bound {
  // Points at the caller's record and does not own it. A default Bound, with null pointers and no
  // bytes, stands for an operand that is not in use.
  const Gna2Tensor* tensor = nullptr;
  std::uint8_t* data = nullptr;
  std::uint64_t bytes = 0;
};

// An unlisted type gives 0, which bind() would then use as a divisor in its alignment test.
// Tensors must therefore pass the type check in operand() before they are bound.
inline std::uint32_t element_bytes(Gna2DataType type) {
  switch (type) {
    case Gna2DataTypeInt16: return 2;
    case Gna2DataTypeInt32: return 4;
    case Gna2DataTypePwlSegment: return sizeof(Gna2PwlSegment);
    default: return 0;
  }
}

// Products of up to three 32-bit sizes, capped far above any block size.
inline std::uint64_t capped_product(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it: for 2^40 times 2^30, kCap / a is 2^22,
  // so the cap is returned. A capped value stays capped when multiplied by further positive sizes,
  // and it still fits a signed 64-bit error value.
  constexpr std::uint64_t kCap = 1ull << 62;
  if (a != 0 && b > kCap / a) return kCap;
  return a * b;
}

// The shared checks return normally only when the record passes, so callers need no result tests.
// Their order matters: counts() makes the arrays indexable, operand() makes type and rank
// reliable, and bind() and dimension_equals() build on both. The object keeps references to the
// device, plan and record, which must outlive it; bind() is the one method that changes the plan.
class OperationChecks {
 public:
  OperationChecks(const DeviceState& device, Model& plan, const Gna2Operation& operation,
                   std::int32_t index)
      : m_device(device), m_plan(plan), m_operation(operation), m_index(index) {}

  // An index of -1 marks a level that does not apply, such as the operand in a parameter fault.
  // Being noreturn, it lets callers dereference a pointer right after the null test.
  [[noreturn]] void fail(Gna2ItemType item, std::int32_t operand, std::int32_t parameter,
                         std::int32_t dimension, Gna2ErrorType reason, std::int64_t value) const {
    ModelFault fault;
    fault.error.Source.Type = item;
    fault.error.Source.OperationIndex = m_index;
    fault.error.Source.OperandIndex = operand;
    fault.error.Source.ParameterIndex = parameter;
    fault.error.Source.ShapeDimensionIndex = dimension;
    fault.error.Reason = reason;
    fault.error.Value = value;
    throw fault;
  }

  // Equal limits demand an exact count. The operand array must be non-null in every case, while
  // the parameter array may be null when there are no parameters.
  void counts(std::uint32_t min_operands, std::uint32_t max_operands, std::uint32_t min_parameters,
              std::uint32_t max_parameters) const {
    const std::uint32_t operands = m_operation.NumberOfOperands;
    if (operands < min_operands) {
      fail(Gna2ItemTypeOperationNumberOfOperands, -1, -1, -1, Gna2ErrorTypeBelowRange, operands);
    }
    if (operands > max_operands) {
      fail(Gna2ItemTypeOperationNumberOfOperands, -1, -1, -1, Gna2ErrorTypeAboveRange, operands);
    }
    if (m_operation.Operands == nullptr) {
      fail(Gna2ItemTypeOperationOperands, -1, -1, -1, Gna2ErrorTypeNullNotAllowed, 0);
    }
    const std::uint32_t parameters = m_operation.NumberOfParameters;
    if (parameters < min_parameters) {
      fail(Gna2ItemTypeOperationNumberOfParameters, -1, -1, -1, Gna2ErrorTypeBelowRange, parameters);
    }
    if (parameters > max_parameters) {
      fail(Gna2ItemTypeOperationNumberOfParameters, -1, -1, -1, Gna2ErrorTypeAboveRange, parameters);
    }
    if (parameters > 0 && m_operation.Parameters == nullptr) {
      fail(Gna2ItemTypeOperationParameters, -1, -1, -1, Gna2ErrorTypeNullNotAllowed, 0);
    }
  }

  // An optional activation operand is enabled when present and not disabled.
  bool activation_enabled() const {
    // The count is tested before slot 4 is read, since the array may end at slot 3. A missing
    // slot, a null entry and a disabled tensor all mean no activation.
    if (m_operation.NumberOfOperands <= kActivationOperand) return false;
    const Gna2Tensor* tensor = m_operation.Operands[kActivationOperand];
    if (tensor == nullptr || tensor->Mode == Gna2TensorModeDisabled) return false;
    // Any other mode is an error rather than being taken as switched off.
    if (tensor->Mode != Gna2TensorModeDefault) {
      fail(Gna2ItemTypeOperandMode, kActivationOperand, -1, -1, Gna2ErrorTypeNotInSet, tensor->Mode);
    }
    return true;
  }

  // Mode, type and rank of a required operand.
  const Gna2Tensor& operand(std::uint32_t index, std::initializer_list<Gna2DataType> types,
                            std::uint32_t rank) const {
    const std::int32_t at = static_cast<std::int32_t>(index);
    const Gna2Tensor* tensor = m_operation.Operands[index];
    if (tensor == nullptr) {
      fail(Gna2ItemTypeOperationOperands, at, -1, -1, Gna2ErrorTypeNullNotAllowed, 0);
    }
    if (tensor->Mode != Gna2TensorModeDefault) {
      fail(Gna2ItemTypeOperandMode, at, -1, -1, Gna2ErrorTypeNotEqual, tensor->Mode);
    }
    if (std::find(types.begin(), types.end(), tensor->Type) == types.end()) {
      fail(Gna2ItemTypeOperandType, at, -1, -1, Gna2ErrorTypeNotInSet, tensor->Type);
    }
    // The rank must match before the loop below and the callers read dimensions by fixed index.
    if (tensor->Shape.NumberOfDimensions != rank) {
      fail(Gna2ItemTypeShapeNumberOfDimensions, at, -1, -1, Gna2ErrorTypeNotEqual,
           tensor->Shape.NumberOfDimensions);
    }
    for (std::uint32_t dimension = 0; dimension < rank; ++dimension) {
      if (tensor->Shape.Dimensions[dimension] == 0) {
        fail(Gna2ItemTypeShapeDimensions, at, -1, static_cast<std::int32_t>(dimension),
             Gna2ErrorTypeNotGtZero, 0);
      }
    }
    return *tensor;
  }

  // The error carries the size that was found, not the expected one.
  void dimension_equals(std::uint32_t index, const Gna2Tensor& tensor, std::uint32_t dimension,
                        std::uint64_t expected) const {
    if (tensor.Shape.Dimensions[dimension] != expected) {
      fail(Gna2ItemTypeShapeDimensions, static_cast<std::int32_t>(index), -1,
           static_cast<std::int32_t>(dimension), Gna2ErrorTypeNotEqual,
           tensor.Shape.Dimensions[dimension]);
    }
  }

  // The data of an operand: non-null, aligned to its element, and wholly
  // inside one live block.
  Bound bind(std::uint32_t index, const Gna2Tensor& tensor) {
    const std::int32_t at = static_cast<std::int32_t>(index);
    const std::uint32_t bytes_per_element = element_bytes(tensor.Type);
    // Starts from the element size and multiplies in each dimension: Int32 values shaped [1, 31,
    // 4] take 496 bytes.
    std::uint64_t bytes = bytes_per_element;
    for (std::uint32_t dimension = 0; dimension < tensor.Shape.NumberOfDimensions; ++dimension) {
      bytes = capped_product(bytes, tensor.Shape.Dimensions[dimension]);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(tensor.Data);
    const auto value = static_cast<std::int64_t>(address);
    if (tensor.Data == nullptr) fail(Gna2ItemTypeOperandData, at, -1, -1, Gna2ErrorTypeNullNotAllowed, 0);
    // Int16 needs 2-byte alignment and Int32 needs 4; the larger PWL segment is held to 4 as well.
    const std::uint32_t alignment = std::min<std::uint32_t>(bytes_per_element, 4);
    if (address % alignment != 0) fail(Gna2ItemTypeOperandData, at, -1, -1, Gna2ErrorTypeNotAligned, value);
    // Finds the first block that starts above the address, so the one before it is the only
    // candidate to contain it. If there is none before it, the address lies below all blocks or no
    // block exists.
    auto after = m_device.blocks.upper_bound(address);
    if (after == m_device.blocks.begin()) {
      fail(Gna2ItemTypeOperandData, at, -1, -1, Gna2ErrorTypeArgumentInvalid, value);
    }
    const std::shared_ptr<Block>& block = std::prev(after)->second;
    const std::uint64_t offset = address - reinterpret_cast<std::uintptr_t>(block->base);
    if (offset >= block->size) fail(Gna2ItemTypeOperandData, at, -1, -1, Gna2ErrorTypeArgumentInvalid, value);
    // The offset is already known to be below the size, so the subtraction cannot wrap, whereas
    // offset + bytes is never formed. At offset 240 of a 256-byte block, 16 bytes fit and 18 do
    // not.
    if (bytes > block->size - offset) {
      fail(Gna2ItemTypeOperandData, at, -1, -1, Gna2ErrorTypeAboveRange, static_cast<std::int64_t>(bytes));
    }
    // The plan takes a share in the block's ownership, which keeps the memory alive as long as the
    // plan holds it. Operands in the same block add it once.
    if (std::find(m_plan.blocks.begin(), m_plan.blocks.end(), block) == m_plan.blocks.end()) {
      m_plan.blocks.push_back(block);
    }
    return Bound{&tensor, static_cast<std::uint8_t*>(tensor.Data), bytes};
  }

  Bound bind_activation(bool enabled) {
    // `enabled` must come from activation_enabled(), which has checked that slot 4 exists.
    if (!enabled) return Bound{};
    const Gna2Tensor& tensor = operand(kActivationOperand, {Gna2DataTypePwlSegment}, 1);
    return bind(kActivationOperand, tensor);
  }

  const Gna2Shape& shape_parameter(std::uint32_t index, std::uint32_t rank) const {
    const std::int32_t at = static_cast<std::int32_t>(index);
    // Parameters are untyped pointers, so the caller must pick an index that counts() has admitted
    // and whose entry is a shape.
    const auto* shape = static_cast<const Gna2Shape*>(m_operation.Parameters[index]);
    if (shape == nullptr) fail(Gna2ItemTypeParameter, -1, at, -1, Gna2ErrorTypeNullNotAllowed, 0);
    if (shape->NumberOfDimensions != rank) {
      fail(Gna2ItemTypeShapeNumberOfDimensions, -1, at, -1, Gna2ErrorTypeNotEqual,
           shape->NumberOfDimensions);
    }
    for (std::uint32_t dimension = 0; dimension < rank; ++dimension) {
      if (shape->Dimensions[dimension] == 0) {
        fail(Gna2ItemTypeShapeDimensions, -1, at, static_cast<std::int32_t>(dimension),
             Gna2ErrorTypeNotGtZero, 0);
      }
    }
    return *shape;
  }

  // An output region must not share a byte with any input of its operation.
  void no_overlap(const Bound& output, std::initializer_list<const Bound*> inputs) const {
    for (const Bound* input : inputs) {
      if (input->data == nullptr) continue;
      // Both regions are half-open, so touching is allowed: an output at [100, 120) and an input
      // at [120, 140) pass, but one more output byte fails. The fault names the output, whichever
      // input it meets.
      if (output.data < input->data + input->bytes && input->data < output.data + output.bytes) {
        fail(Gna2ItemTypeOperandData, 1, -1, -1, Gna2ErrorTypeArgumentInvalid,
             static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(output.data)));
      }
    }
  }

 protected:
  const DeviceState& m_device;
  Model& m_plan;
  const Gna2Operation& m_operation;
  std::int32_t m_index;
};

}  // namespace gna2sim
