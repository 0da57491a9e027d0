// Builders of accelerator operation records. They store pointers only; the
// pointer arrays come from the caller's allocator and go back through its free.
#pragma once

#include <gna2sim/gna2_api.h>

#include <cstdint>

namespace quorvex {

// Operand and parameter indexes run from 0 to GNA_MAX_OP_PARAM - 1.
constexpr std::uint32_t GNA_MAX_OP_PARAM = 10;

using Gna2UserAllocator = void* (*)(std::uint32_t size);
using GnaUserFree = void (*)(void* ptr);

// An index below the count overwrites in place; a higher one allocates index + 1 slots, so setting
// 4 with two operands present leaves slots 2 and 3 null and the count at 5. userFree then receives
// the old array, even a null one. If the allocator returns null, std::bad_alloc leaves the record
// unchanged.
void HelperGna2OperationSetOperand(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                   GnaUserFree userFree, std::uint32_t index,
                                   const Gna2Tensor* tensor);
// Grows Parameters by the same rules; an index of 10 or more throws before the record is touched.
void HelperGna2OperationSetParameter(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                     GnaUserFree userFree, std::uint32_t index, void* value);
// Counts restart at 0 but the array pointers are kept, so they must be null or releasable by
// userFree on entry.
void HelperGna2OperationMakeElementWiseAffine(Gna2Operation* operation,
                                              Gna2UserAllocator userAllocator,
                                              GnaUserFree userFree, const Gna2Tensor* input,
                                              const Gna2Tensor* output, const Gna2Tensor* weights,
                                              const Gna2Tensor* biases,
                                              const Gna2Tensor* activation);
// Built as an affine record with filters in operand slot 2, then retyped; a null activation still
// occupies slot 4.
void HelperGna2OperationMakeConvolution(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                        GnaUserFree userFree, const Gna2Tensor* input,
                                        const Gna2Tensor* output, const Gna2Tensor* filters,
                                        const Gna2Tensor* biases, const Gna2Tensor* activation,
                                        void* parameter0, void* parameter1);
// copyShape becomes parameter 0 by address, so it must outlive the record's use.
void HelperGna2OperationMakeCopy(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                 GnaUserFree userFree, const Gna2Tensor* input,
                                 const Gna2Tensor* output, Gna2Shape* copyShape);
// Release Parameters by its pointer, not its count, which is 0 here.
void HelperGna2OperationMakeTranspose(Gna2Operation* operation, Gna2UserAllocator userAllocator,
                                      GnaUserFree userFree, const Gna2Tensor* input,
                                      const Gna2Tensor* output);

}  // namespace quorvex
