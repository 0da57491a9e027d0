// Placeholder until the device helper and the builders land: weak
// definitions of the model and request calls the operators post, so that the
// library links. The real (strong) definitions replace them without a clash;
// delete this file then.
#include "gna_device/gna2_model_helper.h"
#include "gna_device/gna_device.h"

#include <stdexcept>

namespace quorvex {

// Supplies fallback definitions that give way at link time to strong ones of the same signature.
// The four device calls throw std::logic_error, so nothing can run on the accelerator through
// them. The record builders do work: each resets a record's counts, sets its type and fills its
// operand and parameter arrays slot by slot through set_slot. Those arrays come from the caller's
// allocator and hold plain pointers, so the tensors and shapes they point at must outlive the
// record.
__attribute__((weak)) std::uint32_t GNADeviceHelper::createModel(Gna2Model&) const {
  throw std::logic_error("GNADeviceHelper::createModel: not built yet");
}
__attribute__((weak)) void GNADeviceHelper::releaseModel(std::uint32_t) {
  throw std::logic_error("GNADeviceHelper::releaseModel: not built yet");
}
__attribute__((weak)) std::uint32_t GNADeviceHelper::createRequestConfig(std::uint32_t) {
  throw std::logic_error("GNADeviceHelper::createRequestConfig: not built yet");
}
__attribute__((weak)) int GNADeviceHelper::runAndWait(std::uint32_t, Gna2AccelerationMode) {
  throw std::logic_error("GNADeviceHelper::runAndWait: not built yet");
}

}  // namespace quorvex

// Minimal record builders so that the operators' lowerings run on the CPU
// wares until the real builders land (same effect, no index checks).
namespace quorvex {
namespace {
// Stores a pointer at `index`, growing the array when the index lies beyond its end. Slots and
// count are references into the record, so both are updated in place. `allocate` and `release`
// must be a matching pair, as a later growth releases what an earlier one allocated.
template <class T>
void set_slot(T**& slots, std::uint32_t& count, Gna2UserAllocator allocate, GnaUserFree release,
              std::uint32_t index, T* value) {
  if (index >= count) {
    // Room for index + 1 pointers of 8 bytes each: index 2 asks for 24 bytes.
    auto** grown = static_cast<T**>(allocate(8 * index + 8));
    // Keeps the old entries and nulls the gap up to the new slot. Writing index 3 into an array of
    // one keeps slot 0 and clears 1 to 3 before the value is stored.
    for (std::uint32_t i = 0; i <= index; ++i) grown[i] = i < count ? slots[i] : nullptr;
    // Released only after its entries were copied. On a record's first growth this is whatever
    // pointer the record held, so that must be one `release` accepts.
    release(slots);
    slots = grown;
    count = index + 1;
  }
  slots[index] = value;
}
}  // namespace

__attribute__((weak)) void HelperGna2OperationSetOperand(Gna2Operation* operation,
                                                         Gna2UserAllocator allocate,
                                                         GnaUserFree release, std::uint32_t index,
                                                         const Gna2Tensor* tensor) {
  set_slot(operation->Operands, operation->NumberOfOperands, allocate, release, index, tensor);
}
__attribute__((weak)) void HelperGna2OperationSetParameter(Gna2Operation* operation,
                                                           Gna2UserAllocator allocate,
                                                           GnaUserFree release,
                                                           std::uint32_t index, void* value) {
  set_slot(operation->Parameters, operation->NumberOfParameters, allocate, release, index, value);
}
__attribute__((weak)) void HelperGna2OperationMakeElementWiseAffine(
    Gna2Operation* operation, Gna2UserAllocator allocate, GnaUserFree release,
    const Gna2Tensor* input, const Gna2Tensor* output, const Gna2Tensor* weights,
    const Gna2Tensor* biases, const Gna2Tensor* activation) {
  // With zero counts the first set_slot call copies no old entries, so a reused record keeps
  // nothing of its former operands. The array pointer itself stays, and is released on that first
  // growth.
  operation->NumberOfOperands = 0;
  operation->NumberOfParameters = 0;
  operation->Type = Gna2OperationTypeElementWiseAffine;
  const Gna2Tensor* operands[] = {input, output, weights, biases, activation};
  // Each step grows the array by one, from 8 bytes up to 40. A null operand still takes its slot,
  // so the count ends at 5 whatever is passed.
  for (std::uint32_t i = 0; i < 5; ++i)
    HelperGna2OperationSetOperand(operation, allocate, release, i, operands[i]);
}
__attribute__((weak)) void HelperGna2OperationMakeConvolution(
    Gna2Operation* operation, Gna2UserAllocator allocate, GnaUserFree release,
    const Gna2Tensor* input, const Gna2Tensor* output, const Gna2Tensor* filters,
    const Gna2Tensor* biases, const Gna2Tensor* activation, void* parameter0, void* parameter1) {
  // Filters take operand slot 2, where the affine record has its weights. The call also zeroes the
  // parameter count, so the two parameters below start from an empty array.
  HelperGna2OperationMakeElementWiseAffine(operation, allocate, release, input, output, filters,
                                           biases, activation);
  // Has to follow the call above, which sets the element-wise affine type.
  operation->Type = Gna2OperationTypeConvolution;
  HelperGna2OperationSetParameter(operation, allocate, release, 0, parameter0);
  HelperGna2OperationSetParameter(operation, allocate, release, 1, parameter1);
}
__attribute__((weak)) void HelperGna2OperationMakeCopy(Gna2Operation* operation,
                                                       Gna2UserAllocator allocate,
                                                       GnaUserFree release,
                                                       const Gna2Tensor* input,
                                                       const Gna2Tensor* output,
                                                       Gna2Shape* copyShape) {
  operation->NumberOfOperands = 0;
  operation->NumberOfParameters = 0;
  operation->Type = Gna2OperationTypeCopy;
  HelperGna2OperationSetOperand(operation, allocate, release, 0, input);
  HelperGna2OperationSetOperand(operation, allocate, release, 1, output);
  // The shape is stored by address, not copied, so several records can share one, as the time-axis
  // records of Pad1D do.
  HelperGna2OperationSetParameter(operation, allocate, release, 0, copyShape);
}
__attribute__((weak)) void HelperGna2OperationMakeTranspose(Gna2Operation* operation,
                                                            Gna2UserAllocator allocate,
                                                            GnaUserFree release,
                                                            const Gna2Tensor* input,
                                                            const Gna2Tensor* output) {
  operation->NumberOfOperands = 0;
  // A transpose has no parameters here; the zero count hides any left from an earlier use of the
  // record.
  operation->NumberOfParameters = 0;
  operation->Type = Gna2OperationTypeTranspose;
  HelperGna2OperationSetOperand(operation, allocate, release, 0, input);
  HelperGna2OperationSetOperand(operation, allocate, release, 1, output);
}

}  // namespace quorvex
