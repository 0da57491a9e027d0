// The thread count of the CPU ware's primitives is the library's decision:
// chosen by work or by set_cpu_threads, applied when a primitive is created
// and when it runs, and never left behind in the host's OpenMP setting.
#include "runner/cpu_threads.h"
#include "runner/ops/op_base.h"
#include "runner/runner_impl.h"

#include "../examples/kws_graph.h"
#include "support/op_harness.h"

#include <quorvex/runner.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int omp_get_max_threads(void);
void omp_set_num_threads(int threads);
int omp_get_num_procs(void);
}

namespace quorvex {
namespace test {
namespace {

using runtime::kWorkPerCpuThread;

// Every test starts and ends on the automatic choice.
class CpuThreadCount : public ::testing::Test {
 protected:
  void SetUp() override { set_cpu_threads(0); }
  void TearDown() override { set_cpu_threads(0); }
};

TEST_F(CpuThreadCount, ChoosesOneThreadBelowTheThresholdAndACappedTeamAbove) {
  const int limit = std::min(runtime::kMaxAutomaticCpuThreads, omp_get_num_procs());
  struct Case {
    int setting;
    std::int64_t work;
    int expected;
  };
  const std::vector<Case> cases{
      {0, 0, 1},
      {0, 786432, 1},  // the 64 x 64 x 3 x 64 convolution of a streaming step
      {0, 2 * kWorkPerCpuThread - 1, 1},
      {0, 2 * kWorkPerCpuThread, std::min(2, limit)},
      {0, 3 * kWorkPerCpuThread + 1, std::min(3, limit)},  // capped
      {0, std::numeric_limits<std::int64_t>::max(), limit},
      {3, 0, 3},
      {3, std::numeric_limits<std::int64_t>::max(), 3},
      {1, std::numeric_limits<std::int64_t>::max(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("setting " + std::to_string(c.setting) + ", work " + std::to_string(c.work));
    set_cpu_threads(c.setting);
    EXPECT_EQ(runtime::choose_cpu_threads(c.work), c.expected);
  }
}

TEST_F(CpuThreadCount, TheWorkEstimateSaturatesInsteadOfWrapping) {
  using runtime::op::utils::work_product;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kBig = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(work_product({}), 1);
  EXPECT_EQ(work_product({62, 64, 64, 3}), 761856);
  EXPECT_EQ(work_product({kBig, kBig, kBig}), kMax);
  EXPECT_EQ(work_product({kBig, kBig, kBig, 0}), 0);
  EXPECT_EQ(work_product({4, -1, 4}), 0);
}

TEST_F(CpuThreadCount, RejectsCountsOutsideTheRangeAndKeepsTheSetting) {
  set_cpu_threads(2);
  for (int bad : {-1, 1025, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_text([&] { set_cpu_threads(bad); }),
              "set_cpu_threads: the thread count must be 0 (automatic) or 1 to 1024, not " +
                  std::to_string(bad));
    EXPECT_THROW(set_cpu_threads(bad), std::invalid_argument);
    EXPECT_EQ(runtime::choose_cpu_threads(0), 2);
  }
  EXPECT_NO_THROW(set_cpu_threads(1024));
}

// What a host does with runners, each step followed by a look at the
// calling thread's OpenMP setting.
void expect_setting_kept(const std::string& ware, int host_threads) {
  omp_set_num_threads(host_threads);
  const DeviceType device = ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
  std::vector<float> x, y;
  auto runner = kws::build(ware);
  EXPECT_EQ(omp_get_max_threads(), host_threads) << "after building";
  kws::step(*runner, 0, device, x, y);
  kws::step(*runner, 1, DeviceType::DNNL, x, y);
  EXPECT_EQ(omp_get_max_threads(), host_threads) << "after executing";
  std::stringstream file;
  runner->save(file);
  auto loaded = Runner::create("loaded", ware);
  loaded->load(file);
  EXPECT_EQ(omp_get_max_threads(), host_threads) << "after loading";
  kws::step(*loaded, 2, DeviceType::DNNL, x, y);
  runner.reset();
  loaded.reset();
  EXPECT_EQ(omp_get_max_threads(), host_threads) << "after destroying";
}

TEST_F(CpuThreadCount, TheHostsOpenMpSettingIsWhatItWas) {
  for (const char* ware : kWares) {
    for (int setting : {0, 1, 3}) {
      for (int host_threads : {1, 5}) {
        SCOPED_TRACE(std::string(ware) + ", set_cpu_threads " + std::to_string(setting) +
                     ", host threads " + std::to_string(host_threads));
        set_cpu_threads(setting);
        expect_setting_kept(ware, host_threads);
        // The setting is per thread: another thread's is its own.
        std::thread other([&] { expect_setting_kept(ware, host_threads + 1); });
        other.join();
        EXPECT_EQ(omp_get_max_threads(), host_threads);
      }
    }
  }
}

// Threads of this process: the OpenMP runtime keeps a team's threads for the
// next region of the same thread, so a team that ran leaves them behind.
std::size_t process_threads() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// How many threads a stream step of the demo graph adds to the process,
// run on a thread of its own whose OpenMP setting is `host_threads`; the
// runner is built there, after `before_building`, or given.
std::size_t threads_added_by_a_step(int host_threads, Runner* built = nullptr) {
  std::size_t added = 0;
  std::thread host([&] {
    omp_set_num_threads(host_threads);
    std::unique_ptr<Runner> own;
    Runner* runner = built;
    if (runner == nullptr) {
      own = kws::build("DNNL");
      runner = own.get();
    }
    std::vector<float> x, y;
    const std::size_t before = process_threads();
    kws::step(*runner, 0, DeviceType::DNNL, x, y);
    added = process_threads() - before;
  });
  host.join();
  return added;
}

TEST_F(CpuThreadCount, TheStepRunsOnTheChosenCount) {
  // Automatic: one thread, whatever the host's setting says.
  EXPECT_EQ(threads_added_by_a_step(8), 0u);
  // Four: a team of the step's thread and three more.
  set_cpu_threads(4);
  EXPECT_EQ(threads_added_by_a_step(1), 3u);
}

TEST_F(CpuThreadCount, APrimitiveKeepsTheCountItWasCreatedFor) {
  // oneDNN splits its work and sizes its buffers by the count at creation;
  // a later setting applies to later primitives only.
  set_cpu_threads(3);
  auto runner = kws::build("DNNL");
  set_cpu_threads(1);
  for (const auto& op : static_cast<RunnerImpl&>(*runner).runtime().m_operators) {
    SCOPED_TRACE(op->m_name);
    // Pad1D copies with plain loops and has no primitive.
    if (op->m_name != "history" && op->m_name != "pad") {
      EXPECT_EQ(op->m_dnnl_threads, 3);
    }
  }
  EXPECT_EQ(threads_added_by_a_step(1, runner.get()), 2u);
}

}  // namespace
}  // namespace test
}  // namespace quorvex
