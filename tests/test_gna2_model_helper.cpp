// Operation-record builders: slot growth through the caller's allocator, the
// index limit and its texts, and the records that the four Make builders leave.
#include "gna_device/gna2_model_helper.h"

#include <quorvex/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace quorvex {
namespace {

// The builders take plain function pointers, so the recording allocator keeps
// its log in globals; the fixture clears it.
struct AllocationLog {
  // Gets one entry per request, in order and in bytes. A request that is then made to fail is
  // counted too, because the entry is pushed before the failure check.
  std::vector<std::uint32_t> allocated_bytes;
  std::vector<void*> freed;  // every pointer passed to the free function, null included
  // Blocks handed out and not yet returned. As a set, its erase count tells a known block (1) from
  // a foreign or already freed one (0).
  std::set<void*> live;
  // One-shot switch: the next request returns null and clears it, so later requests succeed again.
  bool fail_next = false;
};
AllocationLog g_log;

void* recording_alloc(std::uint32_t bytes) {
  g_log.allocated_bytes.push_back(bytes);
  if (g_log.fail_next) {
    g_log.fail_next = false;
    return nullptr;
  }
  void* block = std::malloc(bytes);
  g_log.live.insert(block);
  return block;
}

// Null is logged but skips the ownership check, since a first growth has no old array to return.
// ASSERT_EQ returns from the function when it fails, so std::free is never reached with a pointer
// that is not in the live set; it also needs the function to return void.
void recording_free(void* ptr) {
  g_log.freed.push_back(ptr);
  if (ptr != nullptr) {
    ASSERT_EQ(g_log.live.erase(ptr), 1u) << "freed a block the allocator did not hand out";
  }
  std::free(ptr);
}

class OperationBuilders : public ::testing::Test {
 protected:
  // The log outlives each test's fixture object, so without this reset the exact comparisons below
  // would see entries of earlier tests.
  void SetUp() override { g_log = AllocationLog{}; }
  // Runs after the test body, so the two frees here do not disturb what the body expects of the
  // freed list. An array that was never grown is null, which recording_free accepts.
  void TearDown() override {
    // The caller's release path: both arrays go back through the same free.
    recording_free(operation.Operands);
    recording_free(operation.Parameters);
    EXPECT_TRUE(g_log.live.empty()) << g_log.live.size() << " arrays leaked";
  }

  void set_operand(std::uint32_t index, const Gna2Tensor* tensor) {
    HelperGna2OperationSetOperand(&operation, recording_alloc, recording_free, index, tensor);
  }
  void set_parameter(std::uint32_t index, void* value) {
    HelperGna2OperationSetParameter(&operation, recording_alloc, recording_free, index, value);
  }

  // Zeroed, so both counts are 0 and both arrays null: the empty state from which the first growth
  // starts.
  Gna2Operation operation{};
  // The tests compare only the addresses of these tensors, and likewise of the shape and the bias
  // mode; the contents stay zero.
  std::array<Gna2Tensor, 5> tensors{};
  Gna2Shape shape{};
  std::uint32_t bias_mode = 0;
};

// Index 3 on an empty record needs 3 + 1 = 4 slots, requested at once: 4 pointers of 8 bytes are
// 32 bytes. The old array is handed to the free function even though it is null, hence the single
// null entry.
TEST_F(OperationBuilders, GrowingToAnIndexAllocatesThatManySlotsWithNullGaps) {
  set_operand(3, &tensors[3]);

  ASSERT_EQ(operation.NumberOfOperands, 4u);
  EXPECT_EQ(g_log.allocated_bytes, std::vector<std::uint32_t>{32});
  EXPECT_EQ(g_log.freed, std::vector<void*>{nullptr});
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(operation.Operands[slot], nullptr) << "slot " << slot;
  }
  EXPECT_EQ(operation.Operands[3], &tensors[3]);
  EXPECT_EQ(operation.NumberOfParameters, 0u);
  EXPECT_EQ(operation.Parameters, nullptr);
}

TEST_F(OperationBuilders, GrowingKeepsExistingSlotsAndFreesTheOldArray) {
  set_parameter(0, &shape);
  // Kept because the next call replaces the field; afterwards the value is only compared, not
  // dereferenced.
  void* const first_array = operation.Parameters;
  set_parameter(2, &bias_mode);

  ASSERT_EQ(operation.NumberOfParameters, 3u);
  // One slot takes 8 bytes, then index 2 takes 3 slots or 24 bytes. Growth goes to exactly index +
  // 1 slots, with no spare capacity.
  EXPECT_EQ(g_log.allocated_bytes, (std::vector<std::uint32_t>{8, 24}));
  EXPECT_EQ(g_log.freed, (std::vector<void*>{nullptr, first_array}));
  EXPECT_EQ(operation.Parameters[0], &shape);
  EXPECT_EQ(operation.Parameters[1], nullptr);
  EXPECT_EQ(operation.Parameters[2], &bias_mode);
}

TEST_F(OperationBuilders, AnIndexBelowTheCountReplacesInPlace) {
  set_operand(2, &tensors[0]);
  const auto* const array = operation.Operands;
  // Forgets the growth to 3 slots, so that the empty lists below speak only for the two
  // replacements.
  g_log.allocated_bytes.clear();
  g_log.freed.clear();

  set_operand(1, &tensors[1]);
  set_operand(2, &tensors[2]);

  EXPECT_TRUE(g_log.allocated_bytes.empty());
  EXPECT_TRUE(g_log.freed.empty());
  EXPECT_EQ(operation.Operands, array);
  EXPECT_EQ(operation.NumberOfOperands, 3u);
  EXPECT_EQ(operation.Operands[1], &tensors[1]);
  EXPECT_EQ(operation.Operands[2], &tensors[2]);
}

TEST_F(OperationBuilders, IndexNineIsTheLastSlot) {
  set_operand(9, &tensors[0]);
  set_parameter(9, &shape);
  EXPECT_EQ(operation.NumberOfOperands, 10u);
  EXPECT_EQ(operation.NumberOfParameters, 10u);
  EXPECT_EQ(operation.Operands[9], &tensors[0]);
  EXPECT_EQ(operation.Parameters[9], &shape);
}

TEST_F(OperationBuilders, IndexesFromTenAreRejectedWithoutTouchingTheRecord) {
  struct Case {
    bool operand;
    std::uint32_t index;
    const char* text;
  };
  // The largest index is included because index + 1 wraps to 0 in 32 bits, so a limit check on the
  // new count would let it pass. The texts are matched whole: the operand one gives no numbers,
  // while the parameter one ends with the index and the limit.
  const std::array<Case, 4> cases = {{
      {true, 10,
       "[RAVIverer] in function void quorvex::HelperGna2OperationSetOperand(Gna2Operation*, "
       "Gna2UserAllocator, GnaUserFree, uint32_t, const Gna2Tensor*): "
       "HelperGna2OperationSetOperand: index >= GNA_MAX_OP_PARAM"},
      {true, 0xFFFFFFFFu,
       "[RAVIverer] in function void quorvex::HelperGna2OperationSetOperand(Gna2Operation*, "
       "Gna2UserAllocator, GnaUserFree, uint32_t, const Gna2Tensor*): "
       "HelperGna2OperationSetOperand: index >= GNA_MAX_OP_PARAM"},
      {false, 10,
       "[RAVIverer] in function void quorvex::HelperGna2OperationSetParameter(Gna2Operation*, "
       "Gna2UserAllocator, GnaUserFree, uint32_t, void*): "
       "HelperGna2OperationSetParameter: (index >= GNA_MAX_OP_PARAM) index=10 "
       "GNA_MAX_OP_PARAM=10"},
      {false, 12,
       "[RAVIverer] in function void quorvex::HelperGna2OperationSetParameter(Gna2Operation*, "
       "Gna2UserAllocator, GnaUserFree, uint32_t, void*): "
       "HelperGna2OperationSetParameter: (index >= GNA_MAX_OP_PARAM) index=12 "
       "GNA_MAX_OP_PARAM=10"},
  }};
  // Gives both arrays content first, so that a replaced pointer or a changed count would show
  // against the copy.
  set_operand(1, &tensors[1]);
  set_parameter(0, &shape);
  // A shallow copy: it holds the same array pointers as the record, which is what the checks in
  // the loop compare.
  const Gna2Operation before = operation;
  g_log.allocated_bytes.clear();
  g_log.freed.clear();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      if (c.operand) {
        set_operand(c.index, &tensors[0]);
      } else {
        set_parameter(c.index, &shape);
      }
      // Records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "index " << c.index << " accepted";
    } catch (const pwl::RuntimeException& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
    EXPECT_EQ(operation.Operands, before.Operands);
    EXPECT_EQ(operation.NumberOfOperands, before.NumberOfOperands);
    EXPECT_EQ(operation.Parameters, before.Parameters);
    EXPECT_EQ(operation.NumberOfParameters, before.NumberOfParameters);
  }
  EXPECT_TRUE(g_log.allocated_bytes.empty());
  EXPECT_TRUE(g_log.freed.empty());
}

TEST_F(OperationBuilders, AFailedAllocationLeavesTheRecordAsItWas) {
  set_operand(0, &tensors[0]);
  const Gna2Operation before = operation;
  // Set only after the first slot exists, so the refusal hits the growth from 1 to 2 slots.
  g_log.fail_next = true;

  // The allocator itself only returns null; the builder turns that into the exception.
  EXPECT_THROW(set_operand(1, &tensors[1]), std::bad_alloc);

  EXPECT_EQ(operation.Operands, before.Operands);
  EXPECT_EQ(operation.NumberOfOperands, 1u);
  // Reads through the old array, which must therefore still be allocated. Had the builder freed it
  // before asking for the new one, TearDown would also fail when returning it a second time.
  EXPECT_EQ(operation.Operands[0], &tensors[0]);
}

TEST_F(OperationBuilders, ElementWiseAffineSetsFiveOperandsInOrder) {
  HelperGna2OperationMakeElementWiseAffine(&operation, recording_alloc, recording_free,
                                           &tensors[0], &tensors[1], &tensors[2], &tensors[3],
                                           &tensors[4]);

  EXPECT_EQ(operation.Type, Gna2OperationTypeElementWiseAffine);
  ASSERT_EQ(operation.NumberOfOperands, 5u);
  for (std::uint32_t slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(operation.Operands[slot], &tensors[slot]) << "slot " << slot;
  }
  // The operands are set one after another from slot 0, so each call grows the array by one
  // pointer: 8, 16, 24, 32 and 40 bytes. Each growth returns the array before it, giving five
  // frees of which the first is null.
  EXPECT_EQ(g_log.allocated_bytes, (std::vector<std::uint32_t>{8, 16, 24, 32, 40}));
  ASSERT_EQ(g_log.freed.size(), 5u);
  EXPECT_EQ(g_log.freed[0], nullptr);
  EXPECT_EQ(operation.NumberOfParameters, 0u);
}

TEST_F(OperationBuilders, ConvolutionRebuildsARecordAndReleasesItsOldArrays) {
  // A record already built once: the Make builders start over from count 0
  // and hand the earlier arrays back.
  HelperGna2OperationMakeCopy(&operation, recording_alloc, recording_free, &tensors[4],
                              &tensors[3], &shape);
  // Saved before the rebuild overwrites the field, so the freed list can be searched for it.
  void* const old_parameters = operation.Parameters;

  HelperGna2OperationMakeConvolution(&operation, recording_alloc, recording_free, &tensors[0],
                                     &tensors[1], &tensors[2], &tensors[3], &tensors[4], &shape,
                                     &bias_mode);

  EXPECT_EQ(operation.Type, Gna2OperationTypeConvolution);
  ASSERT_EQ(operation.NumberOfOperands, 5u);
  for (std::uint32_t slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(operation.Operands[slot], &tensors[slot]) << "slot " << slot;
  }
  ASSERT_EQ(operation.NumberOfParameters, 2u);
  EXPECT_EQ(operation.Parameters[0], &shape);
  EXPECT_EQ(operation.Parameters[1], &bias_mode);
  EXPECT_NE(std::find(g_log.freed.begin(), g_log.freed.end(), old_parameters), g_log.freed.end());
  EXPECT_EQ(g_log.live.size(), 2u);  // only the two current arrays
}

TEST_F(OperationBuilders, CopyAndTransposeRecords) {
  HelperGna2OperationMakeCopy(&operation, recording_alloc, recording_free, &tensors[0],
                              &tensors[1], &shape);
  EXPECT_EQ(operation.Type, Gna2OperationTypeCopy);
  ASSERT_EQ(operation.NumberOfOperands, 2u);
  EXPECT_EQ(operation.Operands[0], &tensors[0]);
  EXPECT_EQ(operation.Operands[1], &tensors[1]);
  ASSERT_EQ(operation.NumberOfParameters, 1u);
  EXPECT_EQ(operation.Parameters[0], &shape);

  // Transpose sets no parameter: the copy's parameter array stays in the
  // record, counted 0, until the caller releases it.
  void* const copy_parameters = operation.Parameters;
  HelperGna2OperationMakeTranspose(&operation, recording_alloc, recording_free, &tensors[2],
                                   &tensors[3]);
  EXPECT_EQ(operation.Type, Gna2OperationTypeTranspose);
  ASSERT_EQ(operation.NumberOfOperands, 2u);
  EXPECT_EQ(operation.Operands[0], &tensors[2]);
  EXPECT_EQ(operation.Operands[1], &tensors[3]);
  EXPECT_EQ(operation.NumberOfParameters, 0u);
  // The pointer stays set although the count is 0, so a caller must release by pointer and not by
  // count. TearDown does so, and would report a leak if the builder had dropped the array.
  EXPECT_EQ(operation.Parameters, copy_parameters);
}

}  // namespace
}  // namespace quorvex
