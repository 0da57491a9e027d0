// The device helper on its own, driven from the test thread: opening and
// closing, memory, models, request configurations, the pending-request list
// and the performance counters, against the software device.
#include "gna_device/gna_device.h"

#include "support/gna_copy_model.h"

#include <quorvex/types.h>

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvex {
namespace {

using testing_support::GnaCopyModel;

// Drives the helper against a simulator whose call counts, live objects and injected failures are
// shared by the whole process, so state is reset around each test. LoadedHelper builds the chain
// that a request needs, in the order memory block, model, request configuration, and takes it down
// in reverse. The tests then run requests through it, or arm fail_call and look at what the error
// left behind: the pending list, the static call lock and the simulator's live counts. The failure
// tests count on an armed failure hitting one call, after which the function works again.
constexpr Gna2AccelerationMode kSoftware = Gna2AccelerationModeSoftware;

// A test body's locals are destroyed before TearDown runs, so a helper declared in the body has
// closed its device by the time TearDown checks it. A helper kept in the fixture itself would fail
// that check.
class DeviceHelper : public ::testing::Test {
 protected:
  void SetUp() override { gna2sim::reset(); }
  void TearDown() override {
    EXPECT_FALSE(gna2sim::device_open());
    gna2sim::reset();
  }

  // Probes the lock by taking it and giving it back at once, so the probe leaves it as it was.
  // Used after a throw, where false means that the failed call left the lock held.
  static bool call_mutex_free() {
    if (!GNADeviceHelper::callMutex.try_lock()) {
      return false;
    }
    GNADeviceHelper::callMutex.unlock();
    return true;
  }
};

// A helper with a block holding a copy model, ready to run requests.
struct LoadedHelper {
  explicit LoadedHelper(Gna2DeviceVersion target = 0, bool measure = false)
      : helper(target, 1, false, measure),
        block(helper.alloc(GnaCopyModel::kBlockBytes, &granted)),
        copy(block) {
    model_id = helper.createModel(copy.model);
    config_id = helper.createRequestConfig(model_id);
  }
  // Releases in reverse order of creation, while the device is still open; the helper member is
  // destroyed after this body and closes the device. A test that closed the device itself skips
  // the releases.
  ~LoadedHelper() {
    if (helper.deviceOpen) {
      Gna2RequestConfigRelease(config_id);
      helper.releaseModel(model_id);
      helper.free(block);
    }
  }

  GNADeviceHelper helper;
  // Members are initialised in the order declared here. granted has to stand before block, because
  // the alloc call that initialises block writes through &granted; declared later, its own
  // initialiser would put the value back to 0. copy in turn needs block.
  std::uint32_t granted = 0;
  std::uint8_t* block;
  GnaCopyModel copy;
  std::uint32_t model_id = 0;
  std::uint32_t config_id = 0;
};

TEST_F(DeviceHelper, OpensOnConstructionAndClosesOnDestruction) {
  {
    GNADeviceHelper helper(0, 1, false, false);
    EXPECT_TRUE(helper.deviceOpen);
    EXPECT_TRUE(gna2sim::device_open());
    EXPECT_EQ(helper.deviceIndex, 0u);
    EXPECT_EQ(helper.detectedVersion, Gna2DeviceVersionSoftwareEmulation);
    // The instrumentation configuration is created even though this helper does not measure;
    // measuring only decides whether it is assigned to request configurations.
    EXPECT_EQ(gna2sim::call_count("Gna2InstrumentationConfigCreate"), 1u);
    EXPECT_EQ(gna2sim::call_count("Gna2DeviceSetNumberOfThreads"), 0u);
  }
  EXPECT_FALSE(gna2sim::device_open());
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceClose"), 1u);

  { GNADeviceHelper threaded(0, 1, true, false); }
  // Counts run on since SetUp. The first helper was checked to make no such call, so the single
  // one belongs to the helper built with true as its third argument.
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceSetNumberOfThreads"), 1u);
}

TEST_F(DeviceHelper, AClosedDeviceIsNotClosedAgainByTheDestructor) {
  {
    GNADeviceHelper helper(0, 1, false, false);
    helper.close();
    EXPECT_FALSE(helper.deviceOpen);
    EXPECT_FALSE(gna2sim::device_open());
  }
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceClose"), 1u);
}

TEST_F(DeviceHelper, HardwareConsistencyOnlyForANonZeroTarget) {
  const std::vector<std::pair<Gna2DeviceVersion, std::uint64_t>> cases = {{0, 0}, {0x30, 1}};
  for (const auto& [target, calls] : cases) {
    // Starts the counts at zero for this row; otherwise the calls of the first target would be
    // added to those of the second. The inner scope below ends the helper before the live counts
    // are read.
    gna2sim::reset();
    {
      LoadedHelper loaded(target);
      EXPECT_EQ(gna2sim::call_count("Gna2RequestConfigEnableHardwareConsistency"), calls)
          << "target " << target;
      // Nobody reads the counters of a helper that does not measure.
      EXPECT_EQ(gna2sim::call_count("Gna2InstrumentationConfigAssignToRequestConfig"), 0u);
    }
    EXPECT_EQ(gna2sim::live_models(), 0u);
    EXPECT_EQ(gna2sim::live_request_configs(), 0u);
    EXPECT_EQ(gna2sim::live_blocks(), 0u);
  }
}

TEST_F(DeviceHelper, AllocHandsOutTheLibraryBlock) {
  GNADeviceHelper helper(0, 1, false, false);
  std::uint32_t granted = 0;
  std::uint8_t* block = helper.alloc(4096, &granted);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(granted, 4096u);
  EXPECT_EQ(helper.lastAllocation, block);
  EXPECT_EQ(helper.lastAllocationSize, 4096u);
  EXPECT_EQ(gna2sim::memory_in_use(), 4096u);
  helper.free(block);
  EXPECT_EQ(gna2sim::live_blocks(), 0u);
}

TEST_F(DeviceHelper, ANullBlockIsAnErrorThatKeepsTheLastAllocation) {
  GNADeviceHelper helper(0, 1, false, false);
  std::uint32_t granted = 0;
  std::uint8_t* const first = helper.alloc(64, &granted);
  // Switched on after the first block exists, so the helper has an earlier allocation to keep: the
  // failed request for 4096 bytes must leave lastAllocation and the size 64 in place.
  gna2sim::set_alloc_null_block(true);

  try {
    helper.alloc(4096, &granted);
    ADD_FAILURE() << "a null block was accepted";
  } catch (const pwl::RuntimeException& error) {
    EXPECT_STREQ(error.what(),
                 "[RAVIverer] in function uint8_t* quorvex::GNADeviceHelper::alloc(uint32_t, "
                 "uint32_t*): GNAAlloc failed to allocate memory. Requested: 4096 Granted: 0");
  }
  EXPECT_TRUE(call_mutex_free());
  EXPECT_EQ(helper.lastAllocation, first);
  EXPECT_EQ(helper.lastAllocationSize, 64u);
  helper.free(first);
}

TEST_F(DeviceHelper, ARejectedModelThrowsWithTheLockReleased) {
  GNADeviceHelper helper(0, 1, false, false);
  // An ordinary stack array of the right size, so the model is well formed and its only fault is
  // where its operands lie.
  std::uint8_t fake_block[GnaCopyModel::kBlockBytes] = {};  // not device memory
  GnaCopyModel copy(fake_block);

  try {
    helper.createModel(copy.model);
    ADD_FAILURE() << "a model outside device memory was accepted";
  } catch (const pwl::RuntimeException& error) {
    EXPECT_NE(std::string(error.what()).find("\n GNA Library Error:\n"), std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(call_mutex_free());
  EXPECT_EQ(gna2sim::live_models(), 0u);
}

TEST_F(DeviceHelper, RunAndWaitRunsTheModelAndFinishesTheRequest) {
  LoadedHelper loaded;
  auto* input = reinterpret_cast<std::int16_t*>(loaded.block);
  // The row falls by 37 from column to column (1000, 963, 926, ...), so neighbouring columns
  // differ and a shifted or partial copy would show in the comparison. The output row starts
  // kRowBytes after the input row.
  for (std::uint32_t column = 0; column < GnaCopyModel::kColumns; ++column) {
    input[column] = static_cast<std::int16_t>(1000 - 37 * static_cast<int>(column));
  }

  EXPECT_EQ(loaded.helper.runAndWait(loaded.config_id, kSoftware), 0);

  EXPECT_EQ(std::memcmp(loaded.block + GnaCopyModel::kRowBytes, loaded.block,
                        GnaCopyModel::kRowBytes),
            0);
  EXPECT_TRUE(loaded.helper.pendingRequests.empty());
  // Once with the configuration, once more by runAndWait; the step's path
  // (runRequest) leaves the configuration's mode alone.
  EXPECT_EQ(gna2sim::call_count("Gna2RequestConfigSetAccelerationMode"), 2u);
  // This run adds one wait to the one made by runAndWait, giving 2, while the count of mode calls
  // stays at 2.
  loaded.helper.runRequest(loaded.config_id);
  EXPECT_EQ(gna2sim::call_count("Gna2RequestConfigSetAccelerationMode"), 2u);
  EXPECT_EQ(gna2sim::call_count("Gna2RequestWait"), 2u);
  EXPECT_TRUE(loaded.helper.pendingRequests.empty());
}

// A call on the request path that fails throws its name and status; a
// request that did not finish stays pending, and goes away with a wait that
// finishes it or before its block is freed.
TEST_F(DeviceHelper, RequestPathFailuresNameTheCallAndKeepAnUnfinishedRequestPending) {
  struct Case {
    const char* function;
    Gna2Status status;
    bool pending;
  };
  // The last column says whether a request is left over. A failed enqueue yields no request, so
  // the error carries id 0. A wait that times out or finds the device busy leaves the request
  // unfinished and on the list with its id. A wait error counts as finished: the id is 0 and the
  // list is empty, although the same function failed.
  const Case cases[] = {
      {"Gna2RequestEnqueue", Gna2StatusDeviceQueueError, false},
      {"Gna2RequestWait", Gna2StatusWarningDeviceTimedOut, true},
      {"Gna2RequestWait", Gna2StatusWarningDeviceBusy, true},
      {"Gna2RequestWait", Gna2StatusRequestWaitError, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.function) + " " + std::to_string(row.status));
    gna2sim::reset();
    LoadedHelper loaded;
    gna2sim::fail_call(row.function, row.status);
    try {
      loaded.helper.runRequest(loaded.config_id);
      ADD_FAILURE() << "no error";
    } catch (const GnaCallError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string(row.function) + ": status " + std::to_string(row.status) + " (" +
                    GNADeviceHelper::statusText(row.status) + ")");
      EXPECT_EQ(error.request_id != 0, row.pending);
      EXPECT_EQ(loaded.helper.pendingRequests.size(), row.pending ? 1u : 0u);
      if (row.pending) {
        // Still unfinished: settle says so; then it finishes.
        gna2sim::fail_call("Gna2RequestWait", row.status);
        EXPECT_THROW(loaded.helper.settle(error.request_id), GnaCallError);
        EXPECT_EQ(loaded.helper.pendingRequests.size(), 1u);
        const std::uint64_t waits = gna2sim::call_count("Gna2RequestWait");
        // The block freed here is a new one that the request does not use, yet free still waits
        // for the pending request first. With no failure armed that one wait succeeds and empties
        // the list.
        loaded.helper.free(loaded.helper.alloc(64, &loaded.granted));
        EXPECT_EQ(gna2sim::call_count("Gna2RequestWait"), waits + 1) << "free waits first";
        EXPECT_TRUE(loaded.helper.pendingRequests.empty());
      }
    }
    EXPECT_TRUE(call_mutex_free());
  }
}

// A configuration whose creation or mode the device refuses is not left
// behind.
TEST_F(DeviceHelper, ARefusedConfigurationLeavesNothingBehind) {
  for (const char* function : {"Gna2RequestConfigCreate", "Gna2RequestConfigSetAccelerationMode"}) {
    SCOPED_TRACE(function);
    gna2sim::reset();
    LoadedHelper loaded;
    // Armed after the fixture has made its own configuration, which is the one left alive below.
    // When the mode call is refused, the configuration has already been created, so the helper has
    // to release it before throwing.
    gna2sim::fail_call(function, Gna2StatusResourceAllocationError);
    try {
      loaded.helper.createRequestConfig(loaded.model_id, kSoftware);
      ADD_FAILURE() << "no error";
    } catch (const GnaCallError& error) {
      EXPECT_EQ(std::string(error.call), function);
    }
    EXPECT_EQ(gna2sim::live_request_configs(), 1u) << "only the fixture's own";
    EXPECT_TRUE(call_mutex_free());
  }
}

TEST_F(DeviceHelper, OnlyAFinishedWaitTakesARequestOffThePendingList) {
  LoadedHelper loaded;
  GNADeviceHelper& helper = loaded.helper;
  const std::uint32_t request = helper.propagate(loaded.config_id, kSoftware);
  ASSERT_EQ(helper.pendingRequests, std::vector<std::uint32_t>{request});

  gna2sim::fail_call("Gna2RequestWait", Gna2StatusWarningDeviceTimedOut);
  // The results of wait seen in this test are 1 for a timeout, 2 for a busy device and 0 for a
  // finished request. Only the 0 case changes the list.
  EXPECT_EQ(helper.wait(request, 500000), 1);
  EXPECT_EQ(helper.pendingRequests, std::vector<std::uint32_t>{request});

  gna2sim::fail_call("Gna2RequestWait", Gna2StatusWarningDeviceBusy);
  EXPECT_EQ(helper.wait(request, 500000), 2);
  EXPECT_EQ(helper.pendingRequests, std::vector<std::uint32_t>{request});

  // Every occurrence goes, the others keep their order.
  helper.pendingRequests = {request, 901, request, 902};
  EXPECT_EQ(helper.wait(request, 500000), 0);
  EXPECT_EQ(helper.pendingRequests, (std::vector<std::uint32_t>{901, 902}));
  // 901 and 902 are invented ids that no request has; left on the list, they would be waited for
  // when the helper closes.
  helper.pendingRequests.clear();
}

TEST_F(DeviceHelper, CloseWaitsForEveryPendingRequest) {
  LoadedHelper loaded;
  GNADeviceHelper& helper = loaded.helper;
  const std::uint32_t first = helper.propagate(loaded.config_id, kSoftware);
  const std::uint32_t second = helper.propagate(loaded.config_id, kSoftware);
  ASSERT_EQ(helper.pendingRequests, (std::vector<std::uint32_t>{first, second}));

  // The first wait times out: the device still closes, the second request
  // is still waited for, and the first one stays pending.
  gna2sim::fail_call("Gna2RequestWait", Gna2StatusWarningDeviceTimedOut);
  helper.close();
  EXPECT_EQ(gna2sim::call_count("Gna2RequestWait"), 2u);
  EXPECT_FALSE(helper.deviceOpen);
  EXPECT_FALSE(gna2sim::device_open());
  EXPECT_EQ(helper.pendingRequests, std::vector<std::uint32_t>{first});

  // A later close waits for it again.
  helper.open(1);
  helper.close();
  EXPECT_EQ(gna2sim::call_count("Gna2RequestWait"), 3u);
  EXPECT_TRUE(helper.pendingRequests.empty());
}

TEST_F(DeviceHelper, CountersAreCopiedOnlyWhenMeasuring) {
  for (const bool measure : {false, true}) {
    gna2sim::reset();
    LoadedHelper loaded(0, measure);
    // Values the device cannot report for this model: it overwrites them.
    loaded.helper.perfRaw[0] = 111;
    // With measuring off the value 111 has to survive the run and perfLast stays 0; with it on,
    // the device overwrites perfRaw and the helper copies the result to perfLast.
    loaded.helper.perfRaw[1] = ~std::uint64_t{0};
    loaded.helper.runAndWait(loaded.config_id, kSoftware);
    // Instrumentation is attached only to a measuring helper's requests.
    EXPECT_EQ(loaded.helper.perfRaw[0] != 111u, measure);
    if (measure) {
      EXPECT_EQ(loaded.helper.perfLast[0], loaded.helper.perfRaw[0]);
      EXPECT_EQ(loaded.helper.perfLast[1], loaded.helper.perfRaw[1]);
    } else {
      EXPECT_EQ(loaded.helper.perfLast[0], 0u);
      EXPECT_EQ(loaded.helper.perfLast[1], 0u);
    }
  }
}

}  // namespace
}  // namespace quorvex
