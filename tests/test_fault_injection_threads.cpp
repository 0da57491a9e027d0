// Faults at every accelerator call the library makes, injected through the
// software device's test controls while a runner over the demo graph lives
// its whole life (create, declare, stream, destroy). One table row per call
// site: what the host sees (the documented error, or the documented silent
// tolerance of an ignored status; on a request's path nothing is silent: the
// step throws naming operator, call and status, and the stream goes on with
// exact outputs once the frames it lost have left the history), and then,
// for every row, that no lock is
// left held, that the worker still serves, that nothing stays behind on the
// device once the runners are gone and that a fresh runner streams exactly.
// The faults cross threads (they happen on the worker and reach the host
// thread), so the suite runs under ThreadSanitizer as well.
#include "gna_device/gna2_runtime.h"
#include "gna_device/gna_device.h"

#include "../examples/kws_graph.h"
#include "support/deadline.h"

#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace {

using runtime::Gna2Runtime;
using Outputs = std::vector<std::vector<float>>;

// Has to stay above 2 + kws::kWindow: the expected sets below run up to that step, and a shorter
// stream would end before the outputs are exact again after a lost step 2.
constexpr int kSteps = 70;
// One deadline covers a whole table row, that is the bystander, the faulted life and the fresh
// runner together, not a single step.
constexpr auto kDeadline = std::chrono::seconds(120);

const std::string kAllocFailed =
    "[RAVIverer] in function uint8_t* quorvex::GNADeviceHelper::alloc(uint32_t, uint32_t*): "
    "GNAAlloc failed to allocate memory. Requested: " +
    std::to_string(kws::graph().gna2_bytes()) + " Granted: 0";
// The owner of the demo graph's one request per step, and what it says when
// a call on its request path fails.
constexpr const char* kOwner = "skip";
std::string request_failed(const char* call, Gna2Status status, int line) {
  return std::string("operator [") + kOwner + "]: " + call + ": status " +
         std::to_string(static_cast<int>(status)) + " (" + GNADeviceHelper::statusText(status) +
         ")\nrunner/ops/op_base:" + std::to_string(line);
}
constexpr int kConfigLine = 200;
constexpr int kRequestLine = 242;

// Rows append the rest of the message themselves. The -19 texts begin with a newline and the -13
// text does not, because the comparison is on the exact string.
const std::string kModelRejected =
    "[RAVIverer] in function static void quorvex::GNADeviceHelper::checkGna2Status(Gna2Status, "
    "const Gna2Model&): ";

// Steps are numbered from 0, so the runner passed in must not have streamed yet if the result is
// to be compared with reference(). Exceptions pass through to the caller.
Outputs stream(Runner& runner, int steps) {
  Outputs outputs(static_cast<std::size_t>(steps));
  std::vector<float> x;
  for (int step = 0; step < steps; ++step) {
    kws::step(runner, step, DeviceType::GNA2, x, outputs[static_cast<std::size_t>(step)]);
  }
  return outputs;
}

// The demo graph streamed alone on an untouched device.
const Outputs& reference() {
  // Computed once, on the first call, and kept for the whole process. The runner dies when the
  // lambda returns, so no later test finds it on the device.
  static const Outputs outputs = [] {
    auto runner = kws::build("GNA_SW");
    return stream(*runner, kSteps);
  }();
  return outputs;
}

// What a faulted runner's life showed the host.
struct Life {
  // Holds the first failure only; later ones show up in `failed`.
  std::string where;  // "create", "declare", "step N"; empty when nothing threw
  std::string type;
  std::string text;
  // A step is in at most one of the two sets: outputs are compared only when the step returned.
  std::set<int> differing;  // steps that returned with outputs unlike the reference
  std::set<int> failed;     // steps that threw
  // Read after the runner is destroyed, so it is true when a bystander still holds the device or
  // when closing it failed.
  bool device_open_after = false;
};

// Runs `body` and turns an exception into a false return plus a record in `life`. The type is
// stored as the literal name that the table's `type` column is compared with.
template <class Body>
bool attempt(Life& life, const std::string& where, Body body) {
  // Keeps the first failure: if steps 0 and 5 both threw, where, type and text would stay those of
  // step 0.
  const auto record = [&](const char* type, const char* text) {
    if (life.where.empty()) {
      life.where = where;
      life.type = type;
      life.text = text;
    }
  };
  // The order of the handlers matters. std::exception has to come last, or it would also take
  // std::invalid_argument and std::runtime_error and the row would see the wrong type name.
  try {
    body();
    return true;
  } catch (const pwl::RuntimeException& error) {
    record("pwl::RuntimeException", error.what());
  } catch (const RuntimeException& error) {
    record("RuntimeException", error.what());
  } catch (const std::invalid_argument& error) {
    record("std::invalid_argument", error.what());
  } catch (const std::runtime_error& error) {
    record("std::runtime_error", error.what());
  } catch (const std::exception& error) {
    record("std::exception", error.what());
  }
  return false;
}

// Plays one runner's life from creation to destruction. A failure in create or declare skips the
// stream, which leaves both step sets empty; a step that throws does not end it, so the steps
// after it show how the library recovers.
Life live(const std::string& ware) {
  Life life;
  std::unique_ptr<Runner> runner;
  if (attempt(life, "create", [&] { runner = Runner::create("kws", ware); }) &&
      attempt(life, "declare", [&] { kws::declare(*runner); })) {
    std::vector<float> x, y;
    for (int step = 0; step < kSteps; ++step) {
      // Exact equality of floats is intended: a tolerated fault must not change a single output
      // value.
      if (!attempt(life, "step " + std::to_string(step),
                   [&] { kws::step(*runner, step, DeviceType::GNA2, x, y); })) {
        life.failed.insert(step);
      } else if (y != reference()[static_cast<std::size_t>(step)]) {
        life.differing.insert(step);
      }
    }
  }
  // Destroyed here and not at the end of the scope, so that faults in the release, free and close
  // calls happen before the device is asked whether it is open.
  runner.reset();
  life.device_open_after = gna2sim::device_open();
  return life;
}

// Half-open range: steps_from_to(2, 5) gives {2, 3, 4}, and first >= end gives an empty set.
std::set<int> steps_from_to(int first, int end) {
  std::set<int> steps;
  for (int step = first; step < end; ++step) steps.insert(step);
  return steps;
}

// A bystander is a second runner that lives through the faulted one; rows
// whose call happens only when the worker starts or stops have none.
enum class Bystander { None, Streams };

struct FaultCase {
  // The text up to the first space must be the exact function name, because the coverage test cuts
  // it there.
  const char* call;      // the library's call site
  const char* injected;  // what the device does instead
  // Called after the bystander's first step, so skip counts such as the 2 in fail_call_after start
  // with the faulted runner's own calls.
  void (*arm)();
  const char* ware;
  Bystander bystander;
  // What the host sees.
  const char* where;
  // Empty, like `where` and `text`, when the fault is tolerated silently.
  const char* type;
  std::string text;
  std::set<int> failed;
  std::set<int> differing;
  // True in the rows with a bystander, which keeps the device open. Without one it is true only in
  // the row whose close call fails.
  bool device_open_after;
};

// A step whose request did not run keeps the previous outputs; the history
// window then lacks that frame until kWindow more frames have come in.
const std::set<int> kNone;
const std::set<int> kStep0 = {0};
const std::set<int> kAfterLostStep0 = steps_from_to(1, kws::kWindow);
const std::set<int> kStep2 = {2};
const std::set<int> kSteps2And3 = {2, 3};
const std::set<int> kAfterLostStep2 = steps_from_to(3, 2 + kws::kWindow);
const std::set<int> kAfterLostStep3 = steps_from_to(4, 3 + kws::kWindow);
const std::set<int> kEveryStep = steps_from_to(0, kSteps);

const FaultCase kCases[] = {
    {"Gna2DeviceGetCount (device query of Runner::create)", "status -7",
     [] { gna2sim::fail_call("Gna2DeviceGetCount", Gna2StatusDeviceNotAvailable); }, "GNA_SW",
     Bystander::Streams, "create", "std::runtime_error", "Gna2DeviceGetCount: -7", kNone, kNone,
     true},
    {"Gna2DeviceGetVersion (device query of Runner::create)", "status -7",
     [] { gna2sim::fail_call("Gna2DeviceGetVersion", Gna2StatusDeviceNotAvailable); }, "GNA_SW",
     Bystander::Streams, "create", "std::runtime_error", "Gna2DeviceGetVersion: -7", kNone, kNone,
     true},
    {"Gna2DeviceGetVersion (helper open, worker start)", "status -7",
     [] { gna2sim::fail_call_after("Gna2DeviceGetVersion", 1, Gna2StatusDeviceNotAvailable); },
     "GNA_SW", Bystander::None, "", "", "", kNone, kNone, false},
    {"Gna2DeviceOpen (helper open, worker start)", "status -7",
     [] { gna2sim::fail_call("Gna2DeviceOpen", Gna2StatusDeviceNotAvailable); }, "GNA_SW",
     Bystander::None, "declare", "pwl::RuntimeException", kAllocFailed, kNone, kNone, false},
    {"Gna2InstrumentationConfigCreate (worker start)", "status -6",
     [] { gna2sim::fail_call("Gna2InstrumentationConfigCreate", Gna2StatusResourceAllocationError); },
     "GNA_SW", Bystander::None, "", "", "", kNone, kNone, false},
    {"Gna2MemoryAlloc (alloc_memory)", "status -17",
     [] { gna2sim::fail_call("Gna2MemoryAlloc", Gna2StatusMemoryTotalSizeExceeded); }, "GNA_SW",
     Bystander::Streams, "declare", "pwl::RuntimeException", kAllocFailed, kNone, kNone, true},
    {"Gna2MemoryAlloc (alloc_memory)", "null block, granted 0",
     [] { gna2sim::set_alloc_null_block(true); }, "GNA_SW", Bystander::Streams, "declare",
     "pwl::RuntimeException", kAllocFailed, kNone, kNone, true},
    {"Gna2MemoryAlloc (alloc_memory)", "grant 64 bytes short",
     [] { gna2sim::set_alloc_shortfall(64); }, "GNA_SW", Bystander::Streams, "declare",
     "std::runtime_error", "not enough gna2 memory for allocation", kNone, kNone, true},
    {"Gna2ModelCreate (first execute)", "status -19",
     [] { gna2sim::fail_call("Gna2ModelCreate", Gna2StatusModelConfigurationInvalid); }, "GNA_SW",
     Bystander::Streams, "step 0", "pwl::RuntimeException",
     kModelRejected + "\nUnsuccessful Gna2Status: (-19) Error: Model configuration is invalid",
     kStep0, kAfterLostStep0, true},
    {"Gna2ModelCreate (first execute)", "status -13 (driver)",
     [] { gna2sim::fail_call("Gna2ModelCreate", Gna2StatusDriverQoSTimeoutExceeded); }, "GNA_SW",
     Bystander::Streams, "step 0", "pwl::RuntimeException",
     kModelRejected +
         "Unsuccessful Gna2Status: (-13) Error: Hardware device request timed out in the driver, "
         "consider updating the GNA driver",
     kStep0, kAfterLostStep0, true},
    {"Gna2StatusGetMessage (report of a rejected model)", "status -1",
     [] {
       gna2sim::fail_call("Gna2ModelCreate", Gna2StatusModelConfigurationInvalid);
       gna2sim::fail_call("Gna2StatusGetMessage", Gna2StatusUnknownError);
     },
     "GNA_SW", Bystander::Streams, "step 0", "pwl::RuntimeException",
     kModelRejected + "\nUnsuccessful Gna2Status: (-19) Gna2StatusGetMessage(-19) returned (-1)",
     kStep0, kAfterLostStep0, true},
    {"Gna2ModelGetLastError (report of a rejected model)", "status -3",
     [] {
       gna2sim::fail_call("Gna2ModelCreate", Gna2StatusModelConfigurationInvalid);
       gna2sim::fail_call("Gna2ModelGetLastError", Gna2StatusIdentifierInvalid);
     },
     "GNA_SW", Bystander::Streams, "step 0", "pwl::RuntimeException",
     kModelRejected + "\nUnsuccessful Gna2Status: (-19) Error: Model configuration is invalid",
     kStep0, kAfterLostStep0, true},
    {"Gna2RequestConfigCreate (first execute)", "status -6",
     [] { gna2sim::fail_call("Gna2RequestConfigCreate", Gna2StatusResourceAllocationError); },
     "GNA_SW", Bystander::Streams, "step 0", "RuntimeException",
     request_failed("Gna2RequestConfigCreate", Gna2StatusResourceAllocationError, kConfigLine),
     kStep0, kAfterLostStep0, true},
    {"Gna2RequestConfigEnableHardwareConsistency (first execute, GNA_HW)", "status -9",
     [] {
       gna2sim::fail_call("Gna2RequestConfigEnableHardwareConsistency",
                          Gna2StatusDeviceVersionInvalid);
     },
     "GNA_HW", Bystander::None, "", "", "", kNone, kNone, false},
    // Set once, when the configuration is made.
    {"Gna2RequestConfigSetAccelerationMode (first execute)", "status -3",
     [] { gna2sim::fail_call("Gna2RequestConfigSetAccelerationMode", Gna2StatusIdentifierInvalid); },
     "GNA_SW", Bystander::Streams, "step 0", "RuntimeException",
     request_failed("Gna2RequestConfigSetAccelerationMode", Gna2StatusIdentifierInvalid,
                    kConfigLine),
     kStep0, kAfterLostStep0, true},
    // The step's request did not run: its frame is missing from the history
    // until kWindow more frames have come in.
    {"Gna2RequestEnqueue (execute, step 2)", "status -10",
     [] { gna2sim::fail_call_after("Gna2RequestEnqueue", 2, Gna2StatusDeviceQueueError); },
     "GNA_SW", Bystander::Streams, "step 2", "RuntimeException",
     request_failed("Gna2RequestEnqueue", Gna2StatusDeviceQueueError, kRequestLine), kStep2,
     kAfterLostStep2, true},
    // The software device finished the request inside the enqueue: once it
    // has been waited for again, nothing of the stream is lost.
    {"Gna2RequestWait (execute, step 2)", "status -80 (timed out)",
     [] { gna2sim::fail_call_after("Gna2RequestWait", 2, Gna2StatusWarningDeviceTimedOut); },
     "GNA_SW", Bystander::Streams, "step 2", "RuntimeException",
     request_failed("Gna2RequestWait", Gna2StatusWarningDeviceTimedOut, kRequestLine), kStep2,
     kNone, true},
    {"Gna2RequestWait (execute, step 2)", "status 1 (still running)",
     [] { gna2sim::fail_call_after("Gna2RequestWait", 2, Gna2StatusWarningDeviceBusy); }, "GNA_SW",
     Bystander::Streams, "step 2", "RuntimeException",
     request_failed("Gna2RequestWait", Gna2StatusWarningDeviceBusy, kRequestLine), kStep2, kNone,
     true},
    // Still not finished when the next step waits for it: that step is
    // refused too, before anything of it is converted.
    {"Gna2RequestWait (execute, step 2 and its wait at step 3)", "status -80 twice",
     [] { gna2sim::fail_call_after("Gna2RequestWait", 2, Gna2StatusWarningDeviceTimedOut, 2); },
     "GNA_SW", Bystander::Streams, "step 2", "RuntimeException",
     request_failed("Gna2RequestWait", Gna2StatusWarningDeviceTimedOut, kRequestLine),
     kSteps2And3, kAfterLostStep3, true},
    {"Gna2RequestWait (execute, step 2)", "status -20",
     [] { gna2sim::fail_call_after("Gna2RequestWait", 2, Gna2StatusRequestWaitError); }, "GNA_SW",
     Bystander::Streams, "step 2", "RuntimeException",
     request_failed("Gna2RequestWait", Gna2StatusRequestWaitError, kRequestLine), kStep2, kNone,
     true},
    {"Gna2RequestWait (execute, every step)", "status -20 on every call",
     [] { gna2sim::fail_call("Gna2RequestWait", Gna2StatusRequestWaitError, -1); }, "GNA_SW",
     Bystander::Streams, "step 0", "RuntimeException",
     request_failed("Gna2RequestWait", Gna2StatusRequestWaitError, kRequestLine), kEveryStep,
     kNone, true},
    {"Gna2RequestConfigRelease (operator destructor)", "status -3",
     [] { gna2sim::fail_call("Gna2RequestConfigRelease", Gna2StatusIdentifierInvalid); }, "GNA_SW",
     Bystander::Streams, "", "", "", kNone, kNone, true},
    {"Gna2ModelRelease (operator destructor)", "status -3",
     [] { gna2sim::fail_call("Gna2ModelRelease", Gna2StatusIdentifierInvalid); }, "GNA_SW",
     Bystander::Streams, "", "", "", kNone, kNone, true},
    {"Gna2MemoryFree (context destructor)", "status -25",
     [] { gna2sim::fail_call("Gna2MemoryFree", Gna2StatusMemoryUnknown); }, "GNA_SW",
     Bystander::Streams, "", "", "", kNone, kNone, true},
    {"Gna2DeviceClose (worker stop)", "status -7",
     [] { gna2sim::fail_call("Gna2DeviceClose", Gna2StatusDeviceNotAvailable); }, "GNA_SW",
     Bystander::None, "", "", "", kNone, kNone, true},
};

// Builds the last column of the printed table; the assertions do not use it. The step range is the
// first and last element of the set, so a gap inside it would not show.
std::string describe(const FaultCase& row, const Life& life) {
  std::string text;
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (!life.where.empty()) add(life.type + " at " + life.where);
  if (!life.differing.empty()) {
    add("steps " + std::to_string(*life.differing.begin()) + ".." +
        std::to_string(*life.differing.rbegin()) + " differ from the stream alone");
  }
  // With a bystander an open device is normal, so it is reported only for a runner that lived
  // alone.
  if (row.bystander == Bystander::None && life.device_open_after) add("device left open");
  return text.empty() ? "nothing: exact outputs" : text;
}

class FaultInjection : public ::testing::Test {
 protected:
  // A runner left over from an earlier test would share the worker and the device, so the fatal
  // assertion keeps the test body from running in that case.
  void SetUp() override {
    ASSERT_EQ(Gna2Runtime::gna2_runtime_count.load(), 0);
    gna2sim::reset();
    // Forces the reference now, while no fault is armed. Otherwise live() would trigger it in the
    // middle of a faulted stream, and the static would keep those outputs for the rest of the
    // process.
    reference();
  }
  void TearDown() override { gna2sim::reset(); }

  // Nothing of any runner is left on the device, and no worker runs.
  static void expect_device_clean(const std::string& label) {
    // These checks hold for the rows that make a release, free or close call fail as well: a
    // reported error must not leave anything behind.
    EXPECT_EQ(Gna2Runtime::gna2_runtime_count.load(), 0) << label;
    EXPECT_FALSE(Gna2Runtime::gna2_worker_thread.joinable()) << label;
    EXPECT_FALSE(gna2sim::device_open()) << label;
    EXPECT_EQ(gna2sim::live_blocks(), 0u) << label;
    EXPECT_EQ(gna2sim::memory_in_use(), 0u) << label;
    EXPECT_EQ(gna2sim::live_models(), 0u) << label;
    EXPECT_EQ(gna2sim::live_request_configs(), 0u) << label;
  }
};

TEST_F(FaultInjection, EveryCallSiteFailsTheDocumentedWayAndTheLibraryRecovers) {
  std::printf("| call | injected | host sees |\n|---|---|---|\n");
  for (const FaultCase& row : kCases) {
    const std::string label = std::string(row.call) + ", " + row.injected;
    SCOPED_TRACE(label);
    // No runner is alive at this point, so faults, counters and device state of the previous row
    // can be dropped.
    gna2sim::reset();
    test::run_with_deadline(label, kDeadline, [&] {
      std::unique_ptr<Runner> bystander;
      // The bystander takes step 0 before the fault is armed. It is therefore past its own first
      // execute, and faults in model or request creation hit the runner under test instead.
      if (row.bystander == Bystander::Streams) {
        bystander = kws::build("GNA_SW");
        std::vector<float> x, y;
        kws::step(*bystander, 0, DeviceType::GNA2, x, y);
      }

      row.arm();
      const Life life = live(row.ware);
      // The locks are checked before anything else uses the library. A mutex left held would
      // otherwise appear as a hang in the bystander or the fresh runner, and the failure would not
      // say which lock it was.
      EXPECT_TRUE(test::comes_free(Gna2Runtime::func_mutex));
      EXPECT_TRUE(test::comes_free(Gna2Runtime::g_mutex));
      EXPECT_TRUE(test::comes_free(GNADeviceHelper::callMutex));
      // Must come before the bystander goes on, since some faults, like the wait error armed with
      // -1, hit every call until they are cleared. The bystander is still on the device, so a full
      // reset is left to the next row.
      gna2sim::clear_faults();
      gna2sim::set_alloc_null_block(false);
      gna2sim::set_alloc_shortfall(0);
      std::printf("| %s | %s | %s |\n", row.call, row.injected, describe(row, life).c_str());

      EXPECT_EQ(life.where, row.where);
      EXPECT_EQ(life.type, row.type);
      EXPECT_EQ(life.text, row.text);
      EXPECT_EQ(life.failed, row.failed);
      EXPECT_EQ(life.differing, row.differing);
      EXPECT_EQ(life.device_open_after, row.device_open_after);

      // The bystander's stream goes on exactly where it was.
      if (bystander) {
        std::vector<float> x, y;
        // Continues at step 1, because step 0 ran before the fault; its history window must match
        // the reference exactly.
        for (int step = 1; step < kSteps; ++step) {
          kws::step(*bystander, step, DeviceType::GNA2, x, y);
          EXPECT_TRUE(y == reference()[static_cast<std::size_t>(step)]) << "bystander step " << step;
        }
      }
      // A fresh runner streams exactly, and the worker takes a plain task.
      auto fresh = kws::build("GNA_SW");
      EXPECT_TRUE(stream(*fresh, kSteps) == reference()) << "a fresh runner";
      // The flag is read right after post() with no other synchronisation, so this relies on
      // post() returning only when the task has run.
      bool ran = false;
      Gna2Runtime::post([&] { ran = true; });
      EXPECT_TRUE(ran);
      // Both runners go inside the deadline, so a destructor that hangs is caught too, and before
      // the check that the device is empty.
      fresh.reset();
      bystander.reset();
    });
    // In the row whose close failed, the device was left open by the faulted life; it is the fresh
    // runner's end that has to close it.
    expect_device_clean(label);
  }
}

// Every accelerator function that a runner's life calls has its row above;
// the thread-count call is not among them (the worker's helper sets none).
TEST_F(FaultInjection, TheTableCoversEveryCallTheLibraryMakes) {
  // Only names in this list are looked up, so a function that the library newly calls has to be
  // added here as well as to the table.
  const char* const kStatusFunctions[] = {
      "Gna2DeviceGetCount", "Gna2DeviceGetVersion", "Gna2DeviceOpen", "Gna2DeviceClose",
      "Gna2DeviceSetNumberOfThreads", "Gna2InstrumentationConfigCreate",
      "Gna2InstrumentationConfigAssignToRequestConfig", "Gna2MemoryAlloc", "Gna2MemoryFree",
      "Gna2ModelCreate", "Gna2ModelRelease", "Gna2ModelGetLastError", "Gna2StatusGetMessage",
      "Gna2RequestConfigCreate", "Gna2RequestConfigRelease",
      "Gna2RequestConfigEnableHardwareConsistency", "Gna2RequestConfigSetAccelerationMode",
      "Gna2RequestEnqueue", "Gna2RequestWait",
  };
  // The counters add up over three lives: the software one, the hardware one for the consistency
  // call, and one with a rejected model for the two reporting calls.
  test::run_with_deadline("normal lives", kDeadline, [] {
    EXPECT_TRUE(live("GNA_SW").where.empty());
    EXPECT_TRUE(live("GNA_HW").where.empty());
    // The report of a rejected model asks for the status text and the error.
    gna2sim::fail_call("Gna2ModelCreate", Gna2StatusModelConfigurationInvalid);
    // Armed after the normal lives, so that their checks for an empty `where` are not affected.
    EXPECT_EQ(live("GNA_SW").where, "step 0");
  });
  std::set<std::string> covered;
  for (const FaultCase& row : kCases) {
    const std::string call = row.call;
    // "Gna2MemoryAlloc (alloc_memory)" becomes "Gna2MemoryAlloc"; the rows that share a function
    // collapse into one entry.
    covered.insert(call.substr(0, call.find(' ')));
  }
  for (const char* function : kStatusFunctions) {
    if (gna2sim::call_count(function) != 0) {
      EXPECT_EQ(covered.count(function), 1u) << function << " is called but has no row";
    }
  }
  // This function has no row on purpose. If the library starts to call it, both this check and the
  // loop above fail until a row exists and this line is changed.
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceSetNumberOfThreads"), 0u);
  expect_device_clean("after the normal lives");
}

}  // namespace
}  // namespace quorvex
