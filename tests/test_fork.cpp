// Runners across fork(): a process that has used runners forks, and the
// child uses runners again. New runners work in the child on every ware; a
// runner inherited from the parent goes on working on the CPU ware and, on
// the accelerator ware, refuses what needs the parent's device resources
// with a clear error; the parent's outputs stay bit-identical to a run
// without forks. Every child runs under a watchdog, so a hang fails the test.
//
// The CPU rows run with OMP_NUM_THREADS unset (oneDNN's OpenMP team as the
// machine gives it) and with OMP_NUM_THREADS=1: the runtime reads the
// variable when the program starts, so a test that needs the other setting
// runs itself again in a fresh process with it.
#include "../examples/kws_graph.h"

#include "support/child_process.h"

#include <quorvex/quorvex.h>

#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

using test::ChildEnd;
using test::run_in_child;
using Frames = std::vector<std::vector<float>>;

constexpr std::chrono::milliseconds kChildLimit{20000};
constexpr std::chrono::milliseconds kRespawnLimit{120000};
constexpr int kSteps = 6;
constexpr int kStepsBeforeFork = 3;
constexpr const char* kOmpVariable = "OMP_NUM_THREADS";

// The cause and the remedy that an inherited accelerator runner names.
constexpr const char* kInheritedCause = "before a fork";
constexpr const char* kInheritedRemedy = "create runners in the process that uses them";

// y of the demo graph's stream steps [first, first + count) on `runner`.
Frames stream(Runner& runner, DeviceType device, int first, int count) {
  Frames outputs;
  std::vector<float> x, y;
  for (int step = first; step < first + count; ++step) {
    kws::step(runner, step, device, x, y);
    outputs.push_back(y);
  }
  return outputs;
}

DeviceType device_of(const std::string& ware) {
  return ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
}

// The outputs of a fresh runner of `ware` for steps [0, kSteps), in a
// process that never forked (computed before the first fork of a test).
const Frames& reference(const std::string& ware) {
  static std::map<std::string, Frames> outputs;
  auto found = outputs.find(ware);
  if (found == outputs.end()) {
    auto runner = kws::build(ware);
    found = outputs.emplace(ware, stream(*runner, device_of(ware), 0, kSteps)).first;
  }
  return found->second;
}

Frames slice(const Frames& frames, int first, int count) {
  return Frames(frames.begin() + first, frames.begin() + first + count);
}

// "" when `got` equals `want` bit for bit, else where it first differs.
std::string compare(const Frames& got, const Frames& want, const std::string& what) {
  if (got.size() != want.size()) return what + ": " + std::to_string(got.size()) + " steps";
  for (std::size_t step = 0; step < got.size(); ++step) {
    if (got[step].size() != want[step].size() ||
        std::memcmp(got[step].data(), want[step].data(), got[step].size() * sizeof(float)) != 0) {
      return what + ": step " + std::to_string(step) + " differs from the run without forks";
    }
  }
  return "";
}

// "" when `action` throws std::runtime_error naming the cause and the remedy.
std::string expect_inherited_error(const std::function<void()>& action, const std::string& what) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    if (text.find(kInheritedCause) == std::string::npos ||
        text.find(kInheritedRemedy) == std::string::npos) {
      return what + ": error without cause and remedy: " + text;
    }
    return "";
  }
  return what + ": no error";
}

// A new runner in this process streams exactly as one in a process that
// never forked; on the accelerator its pool is the only block of the
// device, which it opened anew, and which closes when the runner goes.
std::string new_runner_works(const std::string& ware) {
  auto runner = kws::build(ware);
  std::string fault = compare(stream(*runner, device_of(ware), 0, kSteps), reference(ware),
                              "new " + ware + " runner");
  if (!fault.empty()) return fault;
  if (ware != "DNNL") {
    if (!gna2sim::device_open()) return "the device is not open while a new runner lives";
    if (gna2sim::live_blocks() != 1) {
      return "the device holds " + std::to_string(gna2sim::live_blocks()) +
             " blocks beside the new runner's pool";
    }
  }
  runner.reset();
  if (gna2sim::device_open()) return "the device stays open after the last new runner";
  return "";
}

// What a child does with a runner it inherited from its parent, which ran
// `steps_before` steps: the CPU ware continues the stream, the accelerator
// ware refuses with the inherited-runner error before anything runs.
std::string inherited_runner_behaves(std::unique_ptr<Runner>& runner, const std::string& ware,
                                     int steps_before) {
  const Frames& want = reference(ware);
  if (ware == "DNNL") {
    return compare(stream(*runner, DeviceType::DNNL, steps_before, kSteps - steps_before),
                   slice(want, steps_before, kSteps - steps_before), "inherited DNNL runner");
  }
  std::vector<float> x, y;
  std::string fault = expect_inherited_error(
      [&] { kws::step(*runner, steps_before, DeviceType::GNA2, x, y); }, "inherited execute");
  if (!fault.empty()) return fault;
  fault = expect_inherited_error([&] { kws::step(*runner, steps_before, DeviceType::GNA2, x, y); },
                                 "inherited execute, again");
  if (!fault.empty()) return fault;
  fault = expect_inherited_error([&] { runner->alloc_memory(4096, 0); }, "inherited alloc_memory");
  if (!fault.empty()) return fault;
  // Nothing of the parent's reached this process's device.
  if (gna2sim::live_blocks() != 0 || gna2sim::live_models() != 0 || gna2sim::device_open()) {
    return "the child's device holds resources after the inherited runner's calls";
  }
  runner.reset();  // quiet
  return "";
}

std::string expect_passed(const ChildEnd& end, const std::string& what) {
  return end.passed() ? "" : what + ": " + end.describe();
}

// ---------------------------------------------------------------------------
// The rows: a runner of one ware in the parent, and in the child either a
// new runner or the inherited one.

struct ForkRow {
  const char* name;
  const char* ware;
  bool use_inherited;  // the child uses the parent's runner, else a new one
  int steps_before;    // steps the parent ran before the fork
};

constexpr ForkRow kRows[] = {
    {"NewGnaSw", "GNA_SW", false, kStepsBeforeFork},
    {"InheritedGnaSw", "GNA_SW", true, kStepsBeforeFork},
    {"InheritedGnaSwNeverExecuted", "GNA_SW", true, 0},
    {"NewDnnl", "DNNL", false, kStepsBeforeFork},
    {"InheritedDnnl", "DNNL", true, kStepsBeforeFork},
    {"InheritedDnnlNeverExecuted", "DNNL", true, 0},
};

// The OpenMP settings a row runs under: the variable unset, or 1; or unset
// with the parent's CPU primitives on a team of 4 threads (set_cpu_threads),
// whose threads the child does not have.
enum class Omp { Unset, One, Team };

struct ForkCase {
  ForkRow row;
  Omp omp;
};

void PrintTo(const ForkCase& param, std::ostream* out) {
  *out << param.row.name
       << (param.omp == Omp::One    ? ", OMP_NUM_THREADS=1"
           : param.omp == Omp::Team ? ", OMP_NUM_THREADS unset, a team of 4 in the parent"
                                    : ", OMP_NUM_THREADS unset");
}

std::vector<ForkCase> fork_cases() {
  std::vector<ForkCase> cases;
  for (const ForkRow& row : kRows) {
    cases.push_back({row, Omp::Unset});
    if (std::string(row.ware) == "DNNL") {
      cases.push_back({row, Omp::One});
      cases.push_back({row, Omp::Team});
    }
  }
  return cases;
}

// True when this test ran in a fresh copy of the program with the OpenMP
// setting it needs (the result is recorded here); false when this process
// already has that setting and the test runs here.
bool ran_with_omp_setting(Omp omp) {
  const char* wanted = omp == Omp::One ? "1" : nullptr;  // Team: unset
  const char* current = std::getenv(kOmpVariable);
  const bool matches = wanted == nullptr ? current == nullptr
                                         : current != nullptr && std::strcmp(current, wanted) == 0;
  if (matches) return false;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const ChildEnd end = test::run_self_with_env({filter}, kOmpVariable, wanted, kRespawnLimit);
  EXPECT_TRUE(end.passed()) << "with " << kOmpVariable << (wanted ? "=1" : " unset") << ": "
                            << end.describe();
  return true;
}

// The CPU thread count of the library for one test, automatic again after it.
class CpuTeam {
 public:
  explicit CpuTeam(int threads) { set_cpu_threads(threads); }
  ~CpuTeam() { set_cpu_threads(0); }
  CpuTeam(const CpuTeam&) = delete;
  CpuTeam& operator=(const CpuTeam&) = delete;
};

class ForkRows : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkRows, ChildWorksOrRefusesAndParentIsUnaffected) {
  const ForkCase& param = GetParam();
  const ForkRow& row = param.row;
  const std::string ware = row.ware;
  if (ran_with_omp_setting(param.omp)) return;
  const CpuTeam team(param.omp == Omp::Team ? 4 : 0);
  const Frames& want = reference(ware);

  auto runner = kws::build(ware);
  ASSERT_EQ(compare(stream(*runner, device_of(ware), 0, row.steps_before),
                    slice(want, 0, row.steps_before), "parent before the fork"),
            "");

  const ChildEnd end = run_in_child(
      [&]() -> std::string {
        if (row.use_inherited) return inherited_runner_behaves(runner, ware, row.steps_before);
        std::string fault = new_runner_works(ware);
        if (!fault.empty()) return fault;
        runner.reset();  // the inherited runner goes quietly as well
        return "";
      },
      kChildLimit);
  EXPECT_TRUE(end.passed()) << end.describe();

  EXPECT_EQ(compare(stream(*runner, device_of(ware), row.steps_before, kSteps - row.steps_before),
                    slice(want, row.steps_before, kSteps - row.steps_before),
                    "parent after the child"),
            "");
}

std::string case_name(const ::testing::TestParamInfo<ForkCase>& info) {
  const Omp omp = info.param.omp;
  return std::string(info.param.row.name) +
         (omp == Omp::One ? "OmpOne" : omp == Omp::Team ? "OmpTeamInParent" : "OmpUnset");
}

INSTANTIATE_TEST_SUITE_P(Rows, ForkRows, ::testing::ValuesIn(fork_cases()), case_name);

// ---------------------------------------------------------------------------
// Beyond one fork

// A child that uses a runner and then forks again: the grandchild sees the
// child's runner as inherited and starts its own; the child's runner goes
// on after the grandchild is gone.
class ForkAgain : public ::testing::TestWithParam<Omp> {};

TEST_P(ForkAgain, ChildThatForksAgain) {
  if (ran_with_omp_setting(GetParam())) return;
  const Frames& want = reference("GNA_SW");
  const Frames& want_cpu = reference("DNNL");
  auto parent_runner = kws::build("GNA_SW");
  ASSERT_EQ(compare(stream(*parent_runner, DeviceType::GNA2, 0, kStepsBeforeFork),
                    slice(want, 0, kStepsBeforeFork), "parent"),
            "");

  const ChildEnd end = run_in_child(
      [&]() -> std::string {
        auto child_runner = kws::build("GNA_SW");
        auto child_cpu_runner = kws::build("DNNL");
        std::string fault = compare(stream(*child_runner, DeviceType::GNA2, 0, kStepsBeforeFork),
                                    slice(want, 0, kStepsBeforeFork), "child");
        if (!fault.empty()) return fault;
        fault = compare(stream(*child_cpu_runner, DeviceType::DNNL, 0, kStepsBeforeFork),
                        slice(want_cpu, 0, kStepsBeforeFork), "child on the CPU");
        if (!fault.empty()) return fault;
        const ChildEnd grandchild = run_in_child(
            [&]() -> std::string {
              fault = inherited_runner_behaves(child_runner, "GNA_SW", kStepsBeforeFork);
              if (!fault.empty()) return "grandchild: " + fault;
              fault = inherited_runner_behaves(child_cpu_runner, "DNNL", kStepsBeforeFork);
              if (!fault.empty()) return "grandchild: " + fault;
              fault = new_runner_works("GNA_SW");
              if (!fault.empty()) return "grandchild: " + fault;
              parent_runner.reset();
              return "";
            },
            kChildLimit);
        fault = expect_passed(grandchild, "grandchild");
        if (!fault.empty()) return fault;
        fault = compare(stream(*child_runner, DeviceType::GNA2, kStepsBeforeFork,
                               kSteps - kStepsBeforeFork),
                        slice(want, kStepsBeforeFork, kSteps - kStepsBeforeFork),
                        "child after the grandchild");
        if (!fault.empty()) return fault;
        return compare(stream(*child_cpu_runner, DeviceType::DNNL, kStepsBeforeFork,
                              kSteps - kStepsBeforeFork),
                       slice(want_cpu, kStepsBeforeFork, kSteps - kStepsBeforeFork),
                       "child on the CPU after the grandchild");
      },
      2 * kChildLimit);
  EXPECT_TRUE(end.passed()) << end.describe();
  EXPECT_EQ(compare(stream(*parent_runner, DeviceType::GNA2, kStepsBeforeFork,
                           kSteps - kStepsBeforeFork),
                    slice(want, kStepsBeforeFork, kSteps - kStepsBeforeFork), "parent"),
            "");
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkAgain, ::testing::Values(Omp::Unset, Omp::One),
                         [](const ::testing::TestParamInfo<Omp>& info) {
                           return info.param == Omp::One ? "OmpOne" : "OmpUnset";
                         });

// The parent streams on its own thread, one runner per ware, while the main
// thread forks children one after another; every fork falls somewhere in
// the stream's hand-offs. Each child streams a new runner; the parent's
// stream matches a run without forks step for step.
TEST(Fork, ManyChildrenWhileTheParentStreams) {
  if (ran_with_omp_setting(Omp::Unset)) return;
  constexpr int kChildren = 24;
  // Frames repeat with this period; the graph remembers 4 frames, so from
  // one period on every step's output repeats as well.
  constexpr int kPeriod = 16;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator is not fork-safe (unlike glibc's malloc): a
  // child forked while another thread allocates can block in it for good.
  // The CPU stream allocates inside oneDNN at every primitive execution, so
  // only the allocation-free accelerator stream runs beside the forks there.
  const std::vector<std::string> wares = {"GNA_SW"};
#else
  const std::vector<std::string> wares = {"GNA_SW", "DNNL"};
#endif

  auto periodic_stream = [](Runner& runner, DeviceType device, int first, int count,
                            const std::function<bool(int, const std::vector<float>&)>& check) {
    std::vector<float> x, y;
    for (int step = first; step < first + count; ++step) {
      kws::frame_into(step % kPeriod, x);
      kws::write(runner, "x", x);
      runner.execute(step, device);
      kws::read_into(runner, "y", kws::kFrameElems, y);
      if (!check(step, y)) return false;
    }
    return true;
  };

  // The run without forks: the second period's outputs.
  std::map<std::string, Frames> period;
  for (const std::string& ware : wares) {
    auto runner = kws::build(ware);
    Frames& outputs = period[ware];
    outputs.resize(kPeriod);
    periodic_stream(*runner, device_of(ware), 0, 2 * kPeriod,
                    [&](int step, const std::vector<float>& y) {
                      if (step >= kPeriod) outputs[step % kPeriod] = y;
                      return true;
                    });
  }

  std::atomic<bool> children_done{false};
  // Forks start once both runners are built: a fork while another thread
  // creates oneDNN primitives may copy oneDNN's own locks held.
  std::atomic<int> streams_built{0};
  std::map<std::string, std::string> stream_faults;
  std::map<std::string, int> stream_steps;
  std::vector<std::thread> streams;
  for (const std::string& ware : wares) {
    stream_faults[ware];
    stream_steps[ware] = 0;
  }
  for (const std::string& ware : wares) {
    streams.emplace_back([&, ware] {
      auto runner = kws::build(ware);
      ++streams_built;
      const Frames& want = period[ware];
      std::string& fault = stream_faults[ware];
      int step = 0;
      // The first period warms the history up; from then on every step is compared.
      periodic_stream(*runner, device_of(ware), 0, kPeriod,
                      [](int, const std::vector<float>&) { return true; });
      for (step = kPeriod; !children_done.load() || step < 4 * kPeriod; step += kPeriod) {
        const bool same = periodic_stream(
            *runner, device_of(ware), step, kPeriod, [&](int at, const std::vector<float>& y) {
              if (std::memcmp(y.data(), want[at % kPeriod].data(), y.size() * sizeof(float)) == 0)
                return true;
              fault = ware + " stream: step " + std::to_string(at) + " differs";
              return false;
            });
        if (!same) break;
      }
      stream_steps[ware] = step;
    });
  }

  const Frames& want = reference("GNA_SW");
  while (streams_built.load() < static_cast<int>(wares.size())) std::this_thread::yield();
  for (int child = 0; child < kChildren; ++child) {
    const ChildEnd end = run_in_child(
        [&]() -> std::string {
          auto runner = kws::build("GNA_SW");
          return compare(stream(*runner, DeviceType::GNA2, 0, 2), slice(want, 0, 2),
                         "child " + std::to_string(child));
        },
        kChildLimit);
    EXPECT_TRUE(end.passed()) << "child " << child << ": " << end.describe();
  }
  children_done = true;
  for (std::thread& thread : streams) thread.join();
  for (const std::string& ware : wares) {
    EXPECT_EQ(stream_faults[ware], "");
    EXPECT_GE(stream_steps[ware], 4 * kPeriod) << ware;
  }
}

// The stand-in device on its own: a child gets it closed and empty, as a
// new process does, while the parent's blocks and models stay its own and
// the child's copy of the parent's memory stays readable.
TEST(Fork, DeviceStartsAfreshInTheChild) {
  gna2sim::reset();
  ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
  std::uint32_t granted = 0;
  void* block = nullptr;
  ASSERT_EQ(Gna2MemoryAlloc(4096, &granted, &block), Gna2StatusSuccess);
  static_cast<std::uint8_t*>(block)[17] = 42;

  const ChildEnd end = run_in_child(
      [&]() -> std::string {
        if (gna2sim::device_open()) return "the device is open in the child";
        if (gna2sim::live_blocks() != 0 || gna2sim::memory_in_use() != 0) {
          return "the child's device holds the parent's blocks";
        }
        if (static_cast<std::uint8_t*>(block)[17] != 42) return "the parent's memory is gone";
        if (Gna2MemoryFree(block) == Gna2StatusSuccess) return "the child freed the parent's block";
        if (Gna2DeviceOpen(0) != Gna2StatusSuccess) return "the child cannot open the device";
        void* own = nullptr;
        std::uint32_t own_granted = 0;
        if (Gna2MemoryAlloc(8192, &own_granted, &own) != Gna2StatusSuccess || own == nullptr) {
          return "the child cannot allocate";
        }
        if (gna2sim::live_blocks() != 1) return "the child's device counts other blocks";
        Gna2MemoryFree(own);
        Gna2DeviceClose(0);
        return "";
      },
      kChildLimit);
  EXPECT_TRUE(end.passed()) << end.describe();

  EXPECT_TRUE(gna2sim::device_open());
  EXPECT_EQ(gna2sim::live_blocks(), 1u);
  EXPECT_EQ(Gna2MemoryFree(block), Gna2StatusSuccess);
  EXPECT_EQ(Gna2DeviceClose(0), Gna2StatusSuccess);
  gna2sim::reset();
}

}  // namespace
}  // namespace quorvex
