// The software device's API: device, memory, status texts, requests,
// instrumentation, test controls and call counts.
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// 65536 bytes. copy_model reads at the start and writes from offset 32768.
constexpr uint32_t kPoolBytes = 1 << 16;

// The tensors, shape and pointer arrays are members because an operation refers to them by
// address. They have to outlive copy_model, which returns only an id. Each test starts with device
// 0 open and nothing allocated.
class Gna2SimApi : public ::testing::Test {
 protected:
  void SetUp() override {
    gna2sim::reset();
    ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
  }
  // Reset also releases blocks and models that a test leaves behind, so most tests do not clean up
  // after themselves.
  void TearDown() override { gna2sim::reset(); }

  // For requests that must be granted in full. Tests of refused, short or null grants call
  // Gna2MemoryAlloc directly, as these checks would fail there.
  uint8_t* alloc(uint32_t bytes) {
    uint32_t granted = 0;
    void* memory = nullptr;
    EXPECT_EQ(Gna2MemoryAlloc(bytes, &granted, &memory), Gna2StatusSuccess);
    EXPECT_EQ(granted, bytes);
    return static_cast<uint8_t*>(memory);
  }

  // A one-operation model: copy of 8 16-bit values from the start of the
  // pool to its second half.
  uint32_t copy_model(uint8_t* pool) {
    // One row of 8 values is 16 bytes, far less than the 32768 between input and output, so the
    // two cannot overlap.
    input = Gna2TensorInit2D(1, 8, Gna2DataTypeInt16, pool);
    output = Gna2TensorInit2D(1, 8, Gna2DataTypeInt16, pool + kPoolBytes / 2);
    shape = Gna2ShapeInit2D(1, 8);
    operands[0] = &input;
    operands[1] = &output;
    parameters[0] = &shape;
    // Two operands, input before output, and one parameter: the shape that says how much to copy.
    operation = Gna2Operation{Gna2OperationTypeCopy, operands, 2, parameters, 1};
    const Gna2Model model{1, &operation};
    uint32_t id = 0;
    // A non-fatal check: if creation fails, the test is marked as failed and goes on with id 0.
    EXPECT_EQ(Gna2ModelCreate(0, &model, &id), Gna2StatusSuccess);
    return id;
  }

  Gna2Tensor input{}, output{};
  Gna2Shape shape{};
  const Gna2Tensor* operands[2]{};
  void* parameters[1]{};
  Gna2Operation operation{};
};

TEST_F(Gna2SimApi, DeviceQueriesFollowTheControls) {
  uint32_t count = 0;
  Gna2DeviceVersion version = 0;
  ASSERT_EQ(Gna2DeviceGetCount(&count), Gna2StatusSuccess);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(Gna2DeviceGetVersion(0, &version), Gna2StatusSuccess);
  EXPECT_NE(version, 0u);
  // With one device, index 0 is the only valid one.
  EXPECT_EQ(Gna2DeviceGetVersion(1, &version), Gna2StatusDeviceNotAvailable);

  gna2sim::set_device_count(0);
  ASSERT_EQ(Gna2DeviceGetCount(&count), Gna2StatusSuccess);
  EXPECT_EQ(count, 0u);
  gna2sim::set_device_count(1);
  gna2sim::set_device_version(0);
  // Version 0 is an answer and not an error. A caller has to look at the value, because the status
  // stays at success.
  ASSERT_EQ(Gna2DeviceGetVersion(0, &version), Gna2StatusSuccess);
  EXPECT_EQ(version, 0u);
  // SetUp left the device open, so it is closed first; otherwise the refusal below could not be
  // put down to version 0.
  ASSERT_EQ(Gna2DeviceClose(0), Gna2StatusSuccess);
  EXPECT_EQ(Gna2DeviceOpen(0), Gna2StatusDeviceNotAvailable);
  EXPECT_FALSE(gna2sim::device_open());
}

TEST_F(Gna2SimApi, OpenCloseAndThreads) {
  EXPECT_TRUE(gna2sim::device_open());
  EXPECT_EQ(Gna2DeviceSetNumberOfThreads(0, 4), Gna2StatusSuccess);
  EXPECT_EQ(Gna2DeviceSetNumberOfThreads(0, 0), Gna2StatusDeviceNumberOfThreadsInvalid);
  EXPECT_EQ(Gna2DeviceSetNumberOfThreads(1, 4), Gna2StatusDeviceNotAvailable);
  ASSERT_EQ(Gna2DeviceClose(0), Gna2StatusSuccess);
  // A repeated close is reported by its status and changes nothing.
  EXPECT_EQ(Gna2DeviceClose(0), Gna2StatusDeviceClosed);
  uint32_t granted = 0;
  void* memory = nullptr;
  EXPECT_EQ(Gna2MemoryAlloc(64, &granted, &memory), Gna2StatusDeviceClosed);
  // The refused allocation left the pointer as it was.
  EXPECT_EQ(memory, nullptr);
}

TEST_F(Gna2SimApi, MemoryIsExactPageAlignedAndZeroed) {
  // 4110 bytes, 14 more than one page. A size that is no multiple of the page shows whether the
  // simulator rounds its figures.
  constexpr uint32_t kOdd = 4097 + 13;
  uint8_t* block = alloc(kOdd);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
  for (uint32_t i = 0; i < kOdd; ++i) ASSERT_EQ(block[i], 0) << "at " << i;
  // In use are the 4110 bytes asked for, not the two pages they occupy.
  EXPECT_EQ(gna2sim::memory_in_use(), kOdd);
  EXPECT_EQ(gna2sim::live_blocks(), 1u);

  int not_a_block = 0;
  EXPECT_EQ(Gna2MemoryFree(&not_a_block), Gna2StatusMemoryUnknown);
  // Only the exact start of a block identifies it. An address inside is unknown, and the live
  // count below shows that the block survived the attempt.
  EXPECT_EQ(Gna2MemoryFree(block + 1), Gna2StatusMemoryUnknown);
  EXPECT_EQ(gna2sim::live_blocks(), 1u);
  EXPECT_EQ(Gna2MemoryFree(block), Gna2StatusSuccess);
  // A freed address is forgotten at once, so freeing it twice gives a status and no crash.
  EXPECT_EQ(Gna2MemoryFree(block), Gna2StatusMemoryUnknown);
  EXPECT_EQ(gna2sim::memory_in_use(), 0u);
}

TEST_F(Gna2SimApi, MemoryCapacityShortGrantAndNullBlock) {
  uint32_t granted = 0;
  void* memory = nullptr;
  gna2sim::set_memory_capacity(8192);
  EXPECT_NE(alloc(8000), nullptr);
  // 8000 + 200 = 8200 bytes, just over the capacity of 8192. What counts is the total in use and
  // not the size of the single request.
  EXPECT_EQ(Gna2MemoryAlloc(200, &granted, &memory), Gna2StatusMemoryTotalSizeExceeded);
  EXPECT_EQ(Gna2MemoryAlloc(0, &granted, &memory), Gna2StatusMemorySizeInvalid);

  gna2sim::set_memory_capacity(1 << 20);
  gna2sim::set_alloc_shortfall(100);
  ASSERT_EQ(Gna2MemoryAlloc(4096, &granted, &memory), Gna2StatusSuccess);
  // 4096 - 100 = 3996, with a success status. Callers have to compare the grant with the request
  // to notice.
  EXPECT_EQ(granted, 3996u);
  EXPECT_NE(memory, nullptr);
  // Cleared so that the null block below is the only setting at work.
  gna2sim::set_alloc_shortfall(0);

  gna2sim::set_alloc_null_block(true);
  ASSERT_EQ(Gna2MemoryAlloc(4096, &granted, &memory), Gna2StatusSuccess);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(memory, nullptr);
  // The 8000-byte block and the short one. Neither the two refused requests nor the null block
  // added to the count.
  EXPECT_EQ(gna2sim::live_blocks(), 2u);
}

// Blocks below, at and above the size from which the stand-in maps them on
// their own: each is page-aligned, zero-filled to its last byte, writable
// throughout, counted while it lives and released whole.
TEST_F(Gna2SimApi, BlocksOfEverySizeArePageAlignedAndZeroFilled) {
  // The change comes at 4 MiB (4u << 20): one page less, exactly that and one byte more. The odd
  // sizes put the last byte in the middle of a page.
  const uint32_t sizes[] = {64, 4096 + 3, (4u << 20) - 4096, 4u << 20, (4u << 20) + 1, (9u << 20) + 100};
  gna2sim::set_memory_capacity(64u << 20);
  for (const uint32_t size : sizes) {
    SCOPED_TRACE("block of " + std::to_string(size) + " bytes");
    uint8_t* block = alloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);
    EXPECT_EQ(gna2sim::memory_in_use(), size);
    // Counted over the whole block and checked once, which keeps the loop over 9 MiB short and
    // gives one message per block and not one per byte.
    uint32_t nonzero = 0;
    for (uint32_t i = 0; i < size; ++i) nonzero += block[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    // Besides proving the block writable, the pattern stays in the freed memory. If a later block
    // reuses it without clearing, the zero check of that round fails.
    std::memset(block, 0xA5, size);
    EXPECT_EQ(block[size - 1], 0xA5);
    EXPECT_EQ(Gna2MemoryFree(block), Gna2StatusSuccess);
    EXPECT_EQ(gna2sim::memory_in_use(), 0u);
  }
  // The blocks a device still holds when it is reset are released as well.
  uint8_t* kept_large = alloc(5u << 20);
  // One block from each side of the 4 MiB limit, so reset has to release both kinds.
  uint8_t* kept_small = alloc(256);
  ASSERT_NE(kept_large, nullptr);
  ASSERT_NE(kept_small, nullptr);
  EXPECT_EQ(gna2sim::live_blocks(), 2u);
  gna2sim::reset();
  EXPECT_EQ(gna2sim::live_blocks(), 0u);
}

TEST_F(Gna2SimApi, EveryStatusHasAText) {
  char buffer[1024];
  // 111 consecutive values. The range is not limited to the named constants: a number without a
  // name has to yield a text too.
  for (Gna2Status status = -100; status <= 10; ++status) {
    // Cleared each round, so a text left from the previous status cannot pass for the current one.
    std::memset(buffer, 0, sizeof buffer);
    ASSERT_EQ(Gna2StatusGetMessage(status, buffer, sizeof buffer), Gna2StatusSuccess) << status;
    EXPECT_GT(std::strlen(buffer), 0u) << status;
  }
  ASSERT_EQ(Gna2StatusGetMessage(Gna2StatusDeviceClosed, buffer, sizeof buffer), Gna2StatusSuccess);
  EXPECT_STREQ(buffer, "Error: Device is closed");

  char small[6];
  // Six bytes hold "Error" and its terminator. The fill of 'x' shows that the terminator is really
  // written: the text is cut to fit, and the status tells the caller so.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(Gna2StatusGetMessage(Gna2StatusDeviceClosed, small, sizeof small),
            Gna2StatusMemorySizeInvalid);
  EXPECT_STREQ(small, "Error");
  EXPECT_EQ(Gna2StatusGetMessage(0, nullptr, 10), Gna2StatusNullArgumentNotAllowed);

  gna2sim::set_status_message_fails(true);
  // Only the sign is checked: a failure is any negative status.
  EXPECT_LT(Gna2StatusGetMessage(0, buffer, sizeof buffer), 0);
}

TEST_F(Gna2SimApi, RequestRunsTheModelAndFillsInstrumentation) {
  uint8_t* pool = alloc(kPoolBytes);
  auto* values = reinterpret_cast<int16_t*>(pool);
  // -3, 97, 197 up to 697: distinct values with both signs, so a shifted or partial copy would
  // show.
  for (int i = 0; i < 8; ++i) values[i] = static_cast<int16_t>(100 * i - 3);
  const uint32_t model = copy_model(pool);

  // results[i] belongs to points[i], so this order decides which check below reads which value.
  Gna2InstrumentationPoint points[] = {Gna2InstrumentationPointMacCount,
                                       Gna2InstrumentationPointExecutionNs};
  // 77 is a marker: both slots have to be overwritten, even the one whose true result is 0.
  uint64_t results[2] = {77, 77};
  uint32_t instrumentation = 0, config = 0, request = 0;
  // The request configuration is created from the model id, and the instrumentation is attached to
  // it before the enqueue. The results array has to stay alive until the wait has returned.
  ASSERT_EQ(Gna2InstrumentationConfigCreate(2, points, results, &instrumentation), Gna2StatusSuccess);
  ASSERT_EQ(Gna2RequestConfigCreate(model, &config), Gna2StatusSuccess);
  EXPECT_EQ(Gna2RequestConfigEnableHardwareConsistency(config, Gna2DeviceVersionDefault),
            Gna2StatusSuccess);
  ASSERT_EQ(Gna2InstrumentationConfigAssignToRequestConfig(instrumentation, config),
            Gna2StatusSuccess);
  for (Gna2AccelerationMode mode : {0, 1, 2}) {
    ASSERT_EQ(Gna2RequestConfigSetAccelerationMode(config, mode), Gna2StatusSuccess);
  }
  // 7 is outside the accepted modes 0, 1 and 2.
  EXPECT_EQ(Gna2RequestConfigSetAccelerationMode(config, 7), Gna2StatusIdentifierInvalid);
  ASSERT_EQ(Gna2RequestEnqueue(config, &request), Gna2StatusSuccess);
  ASSERT_EQ(Gna2RequestWait(request, 500000), Gna2StatusSuccess);
  // A successful wait uses the request up, so its id is no longer valid.
  EXPECT_EQ(Gna2RequestWait(request, 500000), Gna2StatusIdentifierInvalid);
  // 16 bytes: 8 values of 2 bytes each.
  EXPECT_EQ(std::memcmp(pool, pool + kPoolBytes / 2, 16), 0);
  EXPECT_EQ(results[0], 0u);  // a copy multiplies nothing
  EXPECT_NE(results[1], 77u);

  EXPECT_EQ(Gna2RequestConfigRelease(config), Gna2StatusSuccess);
  EXPECT_EQ(Gna2RequestConfigRelease(config), Gna2StatusIdentifierInvalid);
  // A released configuration is refused when the request is queued, before any work starts.
  EXPECT_EQ(Gna2RequestEnqueue(config, &request), Gna2StatusIdentifierInvalid);
}

TEST_F(Gna2SimApi, ReleasedModelsAndFreedBlocksAreRefusedNotRun) {
  uint8_t* pool = alloc(kPoolBytes);
  const uint32_t model = copy_model(pool);
  uint32_t config = 0, request = 0;
  ASSERT_EQ(Gna2RequestConfigCreate(model, &config), Gna2StatusSuccess);
  // Freed while the model still refers to it. The ids are all valid at this point, so it is the
  // memory behind the operands that the enqueue objects to.
  ASSERT_EQ(Gna2MemoryFree(pool), Gna2StatusSuccess);
  EXPECT_EQ(Gna2RequestEnqueue(config, &request), Gna2StatusMemoryBufferInvalid);

  EXPECT_EQ(Gna2ModelRelease(model), Gna2StatusSuccess);
  EXPECT_EQ(Gna2ModelRelease(model), Gna2StatusIdentifierInvalid);
  EXPECT_EQ(Gna2ModelRelease(12345), Gna2StatusIdentifierInvalid);
  // The configuration itself was not released, but its model was. The status changes from an
  // invalid buffer to an invalid identifier, which tells the two causes apart.
  EXPECT_EQ(Gna2RequestEnqueue(config, &request), Gna2StatusIdentifierInvalid);
  EXPECT_EQ(Gna2RequestConfigCreate(model, &config), Gna2StatusIdentifierInvalid);
  EXPECT_EQ(gna2sim::live_models(), 0u);
}

TEST_F(Gna2SimApi, InjectedStatusesLeaveOutParametersAlone) {
  uint8_t* pool = alloc(kPoolBytes);
  const uint32_t model = copy_model(pool);
  uint32_t config = 0, request = 0;
  ASSERT_EQ(Gna2RequestConfigCreate(model, &config), Gna2StatusSuccess);

  gna2sim::fail_call("Gna2DeviceGetCount", Gna2StatusDeviceNotAvailable);
  // An out-parameter that starts at an unlikely value shows whether a failing call wrote to it.
  uint32_t count = 99;
  EXPECT_EQ(Gna2DeviceGetCount(&count), Gna2StatusDeviceNotAvailable);
  EXPECT_EQ(count, 99u);
  // Without a third argument the fault applies to one call and is then used up.
  EXPECT_EQ(Gna2DeviceGetCount(&count), Gna2StatusSuccess);

  // The wait answers "still running" then "timed out"; the request stays
  // pending and a later wait collects it.
  ASSERT_EQ(Gna2RequestEnqueue(config, &request), Gna2StatusSuccess);
  gna2sim::fail_call("Gna2RequestWait", Gna2StatusWarningDeviceBusy);
  EXPECT_EQ(Gna2RequestWait(request, 500000), Gna2StatusWarningDeviceBusy);
  // The third argument is the number of calls that fail: two waits time out and the third collects
  // the request.
  gna2sim::fail_call("Gna2RequestWait", Gna2StatusWarningDeviceTimedOut, 2);
  EXPECT_EQ(Gna2RequestWait(request, 500000), Gna2StatusWarningDeviceTimedOut);
  EXPECT_EQ(Gna2RequestWait(request, 500000), Gna2StatusWarningDeviceTimedOut);
  EXPECT_EQ(Gna2RequestWait(request, 500000), Gna2StatusSuccess);

  // A count of -1 makes the fault permanent until clear_faults; three failures in a row are the
  // sample.
  gna2sim::fail_call("Gna2MemoryAlloc", Gna2StatusResourceAllocationError, -1);
  uint32_t granted = 5;
  void* memory = pool;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Gna2MemoryAlloc(64, &granted, &memory), Gna2StatusResourceAllocationError);
  }
  EXPECT_EQ(granted, 5u);
  EXPECT_EQ(memory, pool);
  gna2sim::clear_faults();
  EXPECT_NE(alloc(64), nullptr);

  EXPECT_THROW(gna2sim::fail_call("Gna2NoSuchCall", -1), std::invalid_argument);
  // This function returns a record and no status, so there is nothing to inject, although its
  // calls are counted.
  EXPECT_THROW(gna2sim::fail_call("Gna2TensorInit1D", -1), std::invalid_argument);
  EXPECT_THROW(gna2sim::call_count("Gna2NoSuchCall"), std::invalid_argument);
}

TEST_F(Gna2SimApi, CallCountsPerFunctionAndReset) {
  // The one call is the open in SetUp, made after the reset.
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceOpen"), 1u);
  uint32_t count = 0;
  for (int i = 0; i < 3; ++i) Gna2DeviceGetCount(&count);
  // A call with a bad argument counts as well: three good ones and this one make 4.
  Gna2DeviceGetCount(nullptr);
  (void)Gna2TensorInit1D(4, Gna2DataTypeInt16, nullptr);
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceGetCount"), 4u);
  EXPECT_EQ(gna2sim::call_count("Gna2TensorInit1D"), 1u);
  EXPECT_EQ(gna2sim::call_count("Gna2ModelCreate"), 0u);

  alloc(64);
  // Given a value other than the default, so that the count of 1 at the end proves that reset
  // restores the controls too.
  gna2sim::set_device_count(3);
  gna2sim::reset();
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceGetCount"), 0u);
  EXPECT_EQ(gna2sim::live_blocks(), 0u);
  EXPECT_EQ(gna2sim::memory_in_use(), 0u);
  EXPECT_FALSE(gna2sim::device_open());
  ASSERT_EQ(Gna2DeviceGetCount(&count), Gna2StatusSuccess);
  EXPECT_EQ(count, 1u);
}

TEST_F(Gna2SimApi, LastErrorQueryFailsOnRequest) {
  // The smallest invalid model: zero operations and no array.
  const Gna2Model empty{0, nullptr};
  uint32_t id = 0;
  ASSERT_EQ(Gna2ModelCreate(0, &empty, &id), Gna2StatusModelConfigurationInvalid);
  Gna2ModelError error{};
  ASSERT_EQ(Gna2ModelGetLastError(&error), Gna2StatusSuccess);
  // The report names the item that was wrong, and Reason below names the rule it broke: the number
  // has to be greater than zero.
  EXPECT_EQ(error.Source.Type, Gna2ItemTypeModelNumberOfOperations);
  EXPECT_EQ(error.Reason, Gna2ErrorTypeNotGtZero);
  gna2sim::set_last_error_fails(true);
  EXPECT_LT(Gna2ModelGetLastError(&error), 0);
  // Switched off again, so the failing query at the end comes from the absence of an error and not
  // from the control.
  gna2sim::set_last_error_fails(false);

  // A successful creation leaves nothing to report.
  uint8_t* pool = alloc(kPoolBytes);
  copy_model(pool);
  EXPECT_LT(Gna2ModelGetLastError(&error), 0);
}

TEST_F(Gna2SimApi, RecordInitialisers) {
  int16_t data[4];
  // The sizes differ, so swapped dimensions would be noticed. Only the address of data is used,
  // which is why it needs no values.
  const Gna2Tensor t3 = Gna2TensorInit3D(1, 5, 8, Gna2DataTypeInt32, data);
  EXPECT_EQ(t3.Shape.NumberOfDimensions, 3u);
  EXPECT_EQ(t3.Shape.Dimensions[1], 5u);
  EXPECT_EQ(t3.Shape.Dimensions[2], 8u);
  EXPECT_EQ(t3.Mode, Gna2TensorModeDefault);
  EXPECT_EQ(t3.Type, Gna2DataTypeInt32);
  EXPECT_EQ(t3.Data, data);
  Gna2PwlSegment segments[3]{};
  const Gna2Tensor pwl = Gna2TensorInitActivation(3, segments);
  // An activation operand has one dimension, and its length is the number of segments.
  EXPECT_EQ(pwl.Shape.Dimensions[0], 3u);
  EXPECT_EQ(pwl.Type, Gna2DataTypePwlSegment);
  EXPECT_EQ(Gna2TensorInitDisabled().Mode, Gna2TensorModeDisabled);
  const Gna2Shape shape = Gna2ShapeInit2D(3, 7);
  EXPECT_EQ(shape.NumberOfDimensions, 2u);
  EXPECT_EQ(shape.Dimensions[1], 7u);
}

}  // namespace
