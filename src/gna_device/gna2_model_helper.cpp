// Builders of accelerator operation records. The pointer arrays of a record
// grow one slot range at a time through the caller's allocator, so that the
// operator that built a record can release them with its own free function.
#include "gna_device/gna2_model_helper.h"

#include "common/error_site.h"

#include <new>

namespace quorvex {

namespace {

constexpr const char* kSiteFile = "gna_device/gna2_model_helper";
constexpr int kOperandIndexSiteLine = 38;
constexpr int kParameterIndexSiteLine = 52;

// Stores `value` in slot `index` of `slots` (holding `count` entries), growing
// the array to index + 1 slots when needed: new slots are null, the existing
// ones are kept, and the old array goes back through userFree. The caller has
// checked the index.
template <class Slot>
void set_slot(Slot*& slots, std::uint32_t& count, Gna2UserAllocator userAllocator,
              GnaUserFree userFree, std::uint32_t index, Slot value) {
  if (index < count) {
    slots[index] = value;
    return;
  }
  const auto bytes = static_cast<std::uint32_t>(sizeof(Slot) * (index + 1));
  auto* grown = static_cast<Slot*>(userAllocator(bytes));
  if (grown == nullptr) {
    // Leave the record as it was: its old array is still valid.
    throw std::bad_alloc();
  }
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    grown[slot] = slots[slot];
  }
  for (std::uint32_t slot = count; slot < index; ++slot) {
    grown[slot] = nullptr;
  }
  grown[index] = value;
  Slot* old = slots;
  slots = grown;
  count = index + 1;
  userFree(old);
}

// The Make builders start a record over: counts 0 with the arrays kept, so the
// first slot set releases the old array.
void restart_record(Gna2Operation* operation, Gna2OperationType type) {
  operation->NumberOfOperands = 0;
  operation->NumberOfParameters = 0;
  operation->Type = type;
}

void set_input_and_output(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                          GnaUserFree userFree, const Gna2Tensor* input, const Gna2Tensor* output) {
  HelperGna2OperationSetOperand(operation, userAllocator, userFree, 0, input);
  HelperGna2OperationSetOperand(operation, userAllocator, userFree, 1, output);
}

}  // namespace

void HelperGna2OperationSetOperand(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                   GnaUserFree userFree, std::uint32_t index,
                                   const Gna2Tensor* tensor) {
  if (index >= GNA_MAX_OP_PARAM) {
    throw QV_PWL_ERROR(kSiteFile, kOperandIndexSiteLine)
        << "HelperGna2OperationSetOperand: index >= GNA_MAX_OP_PARAM";
  }
  set_slot(operation->Operands, operation->NumberOfOperands, userAllocator, userFree, index,
           tensor);
}

void HelperGna2OperationSetParameter(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                     GnaUserFree userFree, std::uint32_t index, void* value) {
  if (index >= GNA_MAX_OP_PARAM) {
    throw QV_PWL_ERROR(kSiteFile, kParameterIndexSiteLine)
        << "HelperGna2OperationSetParameter: (index >= GNA_MAX_OP_PARAM) index=" << index
        << " GNA_MAX_OP_PARAM=" << GNA_MAX_OP_PARAM;
  }
  set_slot(operation->Parameters, operation->NumberOfParameters, userAllocator, userFree, index,
           value);
}

void HelperGna2OperationMakeElementWiseAffine(Gna2Operation* operation,
                                              Gna2UserAllocator userAllocator,
                                              GnaUserFree userFree, const Gna2Tensor* input,
                                              const Gna2Tensor* output, const Gna2Tensor* weights,
                                              const Gna2Tensor* biases,
                                              const Gna2Tensor* activation) {
  restart_record(operation, Gna2OperationTypeElementWiseAffine);
  set_input_and_output(operation, userAllocator, userFree, input, output);
  HelperGna2OperationSetOperand(operation, userAllocator, userFree, 2, weights);
  HelperGna2OperationSetOperand(operation, userAllocator, userFree, 3, biases);
  HelperGna2OperationSetOperand(operation, userAllocator, userFree, 4, activation);
}

void HelperGna2OperationMakeConvolution(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                        GnaUserFree userFree, const Gna2Tensor* input,
                                        const Gna2Tensor* output, const Gna2Tensor* filters,
                                        const Gna2Tensor* biases, const Gna2Tensor* activation,
                                        void* parameter0, void* parameter1) {
  HelperGna2OperationMakeElementWiseAffine(operation, userAllocator, userFree, input, output,
                                           filters, biases, activation);
  operation->Type = Gna2OperationTypeConvolution;
  HelperGna2OperationSetParameter(operation, userAllocator, userFree, 0, parameter0);
  HelperGna2OperationSetParameter(operation, userAllocator, userFree, 1, parameter1);
}

void HelperGna2OperationMakeCopy(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                 GnaUserFree userFree, const Gna2Tensor* input,
                                 const Gna2Tensor* output, Gna2Shape* copyShape) {
  restart_record(operation, Gna2OperationTypeCopy);
  set_input_and_output(operation, userAllocator, userFree, input, output);
  HelperGna2OperationSetParameter(operation, userAllocator, userFree, 0, copyShape);
}

void HelperGna2OperationMakeTranspose(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                      GnaUserFree userFree, const Gna2Tensor* input,
                                      const Gna2Tensor* output) {
  // No parameter: a Parameters array already in the record stays with count
  // 0 until the caller releases it.
  restart_record(operation, Gna2OperationTypeTranspose);
  set_input_and_output(operation, userAllocator, userFree, input, output);
}

}  // namespace quorvex
