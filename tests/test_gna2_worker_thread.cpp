// The process-wide worker thread: when it starts and stops, that every task
// runs on it, that its errors reach the poster unchanged, and that posting
// stays sound with several host threads and costs no heap allocation.
#include "gna_device/gna2_runtime.h"
#include "gna_device/gna_device.h"

#include "support/deadline.h"
#include "support/gna_copy_model.h"

#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Heap allocations of the whole process while counting is on.
namespace {
// Constant-initialised, so the replaced operator new below can read the flag even when a static
// constructor in another unit allocates before main.
std::atomic<bool> g_count_allocations{false};
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Kept out of line: inlined into a new-expression, the pair of malloc and free
// looks mismatched to the compiler.
__attribute__((noinline)) void* operator new(std::size_t size) {
  // The flag and the counter are plain atomics, so counting allocates nothing itself and cannot
  // recurse. Relaxed order is enough for a tally.
  if (g_count_allocations.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  // malloc(0) may return null, which would look like exhausted memory here. operator new must give
  // a non-null pointer for size 0 as well, so one byte is requested.
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
// The sized form is replaced too, since every block from the operator new above comes from malloc
// and must end in free. The size is not needed for that.
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

// Never destroyed; a global with external linkage, so that it stays reachable.
quorvex::runtime::Gna2Runtime* g_runtime_alive_at_exit = nullptr;

namespace quorvex {
namespace {

using runtime::Gna2Runtime;
using testing_support::GnaCopyModel;

// accelerator_calls() sums the simulator's counters for exactly these names. A call to an API
// function that is not listed would leave the sum at 0 and go unnoticed, so extend the list when
// the runtime uses a new one.
const char* const kApiFunctions[] = {
    "Gna2DeviceGetCount", "Gna2DeviceGetVersion", "Gna2DeviceOpen", "Gna2DeviceClose",
    "Gna2DeviceSetNumberOfThreads", "Gna2InstrumentationConfigCreate",
    "Gna2InstrumentationConfigAssignToRequestConfig", "Gna2MemoryAlloc", "Gna2MemoryFree",
    "Gna2ModelCreate", "Gna2ModelRelease", "Gna2ModelGetLastError", "Gna2StatusGetMessage",
    "Gna2RequestConfigCreate", "Gna2RequestConfigRelease",
    "Gna2RequestConfigEnableHardwareConsistency", "Gna2RequestConfigSetAccelerationMode",
    "Gna2RequestEnqueue", "Gna2RequestWait",
};

std::uint64_t accelerator_calls() {
  std::uint64_t calls = 0;
  for (const char* function : kApiFunctions) {
    calls += gna2sim::call_count(function);
  }
  return calls;
}

// post() returns only after the task has run, so the task can write to a local by reference and
// the value is ready on the next line. The other tests rely on the same rule.
std::thread::id worker_thread_id() {
  std::thread::id id;
  Gna2Runtime::post([&] { id = std::this_thread::get_id(); });
  return id;
}

// What a runtime does to take its pool from the device.
void take_pool(Gna2Runtime& context, std::uint32_t bytes) {
  std::uint32_t granted = 0;
  // The allocation sits inside a task because helper() throws on a plain host thread. If alloc
  // throws, post() rethrows here, so mem_base keeps its old value and mem_size is not touched.
  Gna2Runtime::post([&] { context.mem_base = Gna2Runtime::helper().alloc(bytes, &granted); });
  context.mem_size = granted;
}

// A type the runtime knows nothing about: catching it by this type proves that the exception
// object crosses threads without being sliced or wrapped in another.
struct CustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each test must start and end with no runtime alive, because the count, the worker and the
// simulated device are shared by the whole process. Runtimes are locals of the test body, so they
// are destroyed before TearDown looks.
class WorkerThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the reset, and fatal: a runtime left over from an earlier test would
    // otherwise have the simulator reset underneath it.
    ASSERT_EQ(Gna2Runtime::gna2_runtime_count.load(), 0);
    gna2sim::reset();
    // This static outlives any runtime, and one test sets it to 0x30; clearing it here keeps that
    // value out of the tests that follow.
    Gna2Runtime::hw_consistency = 0;
  }
  void TearDown() override {
    EXPECT_EQ(Gna2Runtime::gna2_runtime_count.load(), 0);
    EXPECT_FALSE(Gna2Runtime::gna2_worker_thread.joinable());
    EXPECT_FALSE(gna2sim::device_open());
    EXPECT_EQ(gna2sim::live_blocks(), 0u);
    gna2sim::reset();
  }
};

TEST_F(WorkerThread, ADnnlRuntimeMakesNoAcceleratorCall) {
  {
    Gna2Runtime dnnl("DNNL");
    EXPECT_FALSE(dnnl.use_gna);
    EXPECT_EQ(dnnl.gna2_ware, "DNNL");
    EXPECT_FALSE(Gna2Runtime::gna2_worker_thread.joinable());
    // Without a worker a post is refused at once instead of waiting forever.
    EXPECT_THROW(Gna2Runtime::post([] {}), std::logic_error);
    // Its pool comes from the heap and goes back there.
    dnnl.mem_base = static_cast<std::uint8_t*>(std::malloc(256));
    dnnl.mem_size = 256;
  }
  // Checked after the inner scope, so the calls of the destructor are covered as well as those of
  // the constructor.
  EXPECT_EQ(accelerator_calls(), 0u);
}

TEST_F(WorkerThread, NoUsableDeviceMeansNoWorkerForAnyWare) {
  gna2sim::set_device_version(0);
  for (const char* ware : {"GNA_SW", "GNA_HW", "AUTO"}) {
    Gna2Runtime context(ware);
    EXPECT_FALSE(context.use_gna) << ware;
    EXPECT_FALSE(Gna2Runtime::gna2_worker_thread.joinable()) << ware;
  }
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceOpen"), 0u);
}

TEST_F(WorkerThread, NoDeviceAtAllMeansTheCpuForAnyWare) {
  gna2sim::set_device_count(0);
  for (const char* ware : {"GNA_SW", "GNA_HW", "AUTO"}) {
    Gna2Runtime context(ware);
    EXPECT_FALSE(context.use_gna) << ware;
    EXPECT_FALSE(Gna2Runtime::gna2_worker_thread.joinable()) << ware;
  }
  // The order of the queries shows here: with a count of 0 the version is not asked for, and
  // nothing is opened.
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceGetVersion"), 0u);
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceOpen"), 0u);
}

TEST_F(WorkerThread, AFailingDeviceQueryLeavesTheCountAlone) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Gna2DeviceGetCount", "Gna2DeviceGetCount: -7"},
      {"Gna2DeviceGetVersion", "Gna2DeviceGetVersion: -7"},
  };
  for (const auto& [function, text] : cases) {
    // The injected failure must be spent after one round. Otherwise the second round would stop at
    // the count query again and never report Gna2DeviceGetVersion.
    gna2sim::fail_call(function, Gna2StatusDeviceNotAvailable);
    try {
      Gna2Runtime context("GNA_SW");
      ADD_FAILURE() << function << " failed and the runtime was created";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), text);
    }
    // A constructor that throws gets no destructor call, so nothing would lower the count later.
    // Left at 1, it would keep the next test from starting.
    EXPECT_EQ(Gna2Runtime::gna2_runtime_count.load(), 0);
  }
}

TEST_F(WorkerThread, RuntimesShareOneWorkerAndTheLastOneClosesTheDevice) {
  auto first = std::make_unique<Gna2Runtime>("GNA_SW");
  auto second = std::make_unique<Gna2Runtime>("AUTO");
  EXPECT_TRUE(first->use_gna);
  EXPECT_TRUE(second->use_gna);
  EXPECT_EQ(Gna2Runtime::gna2_runtime_count.load(), 2);
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceOpen"), 1u);
  const std::thread::id worker = worker_thread_id();
  EXPECT_NE(worker, std::this_thread::get_id());

  // The count drops from 2 to 1, so the device has to stay open and the same thread has to answer
  // the next post.
  first.reset();
  EXPECT_TRUE(gna2sim::device_open());
  EXPECT_EQ(worker_thread_id(), worker);

  second.reset();
  // No waiting is needed before these checks: the device is closed and the worker joined by the
  // time the last destructor returns.
  EXPECT_FALSE(gna2sim::device_open());
  EXPECT_FALSE(Gna2Runtime::gna2_worker_thread.joinable());
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceClose"), 1u);
}

TEST_F(WorkerThread, AnAcceleratorRuntimeAfterADnnlOneStartsTheWorker) {
  // Locals are destroyed in reverse order, so the accelerator runtime goes first and the "DNNL"
  // one last. TearDown then expects the worker to be gone even though the last to leave never
  // needed it.
  Gna2Runtime dnnl("DNNL");
  Gna2Runtime accelerator("GNA_SW");
  EXPECT_TRUE(Gna2Runtime::gna2_worker_thread.joinable());
  EXPECT_NE(worker_thread_id(), std::this_thread::get_id());
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceOpen"), 1u);
}

TEST_F(WorkerThread, ALaterRuntimeStartsAFreshWorkerAndOpensTheDeviceAgain) {
  for (int round = 1; round <= 2; ++round) {
    Gna2Runtime context("GNA_SW");
    EXPECT_TRUE(gna2sim::device_open());
    EXPECT_EQ(gna2sim::call_count("Gna2DeviceOpen"), static_cast<std::uint64_t>(round));
    // The two workers' ids are not compared with each other, because a thread id may be reused
    // once its thread has been joined.
    EXPECT_NE(worker_thread_id(), std::this_thread::get_id());
  }
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceClose"), 2u);
}

TEST_F(WorkerThread, TheWorkerBuildsItsHelperWithTheProcessConsistencyTarget) {
  // Set before the runtime is created, since the helper takes the value when the worker builds it.
  Gna2Runtime::hw_consistency = 0x30;
  Gna2Runtime context("GNA_HW");
  Gna2DeviceVersion target = 0;
  // Both locals start with values the checks reject, so a task that did not run would fail the
  // test.
  bool measuring = true;
  Gna2Runtime::post([&] {
    target = Gna2Runtime::helper().consistencyTarget;
    measuring = Gna2Runtime::helper().measurePerf;
  });
  EXPECT_EQ(target, 0x30u);
  EXPECT_FALSE(measuring);
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceSetNumberOfThreads"), 0u);
}

TEST_F(WorkerThread, ThePoolGoesBackThroughTheWorkerOnlyWhenThereIsOne) {
  {
    Gna2Runtime without_pool("GNA_SW");
  }
  EXPECT_EQ(gna2sim::call_count("Gna2MemoryFree"), 0u);
  {
    Gna2Runtime with_pool("GNA_SW");
    take_pool(with_pool, 4096);
    ASSERT_NE(with_pool.mem_base, nullptr);
    EXPECT_EQ(with_pool.mem_size, 4096u);
    EXPECT_EQ(gna2sim::memory_in_use(), 4096u);
  }
  EXPECT_EQ(gna2sim::call_count("Gna2MemoryFree"), 1u);
  EXPECT_EQ(gna2sim::memory_in_use(), 0u);
}

TEST_F(WorkerThread, ErrorsOfATaskReachThePosterUnchangedAndTheWorkerGoesOn) {
  Gna2Runtime context("GNA_SW");
  const std::thread::id worker = worker_thread_id();

  // The inner catch checks the text and rethrows, so that EXPECT_THROW can then check the type of
  // the same exception.
  EXPECT_THROW(
      {
        try {
          Gna2Runtime::post([] { throw CustomError("task failed on the worker"); });
        } catch (const CustomError& error) {
          EXPECT_STREQ(error.what(), "task failed on the worker");
          throw;
        }
      },
      CustomError);
  EXPECT_TRUE(test::comes_free(Gna2Runtime::func_mutex));
  EXPECT_TRUE(test::comes_free(Gna2Runtime::g_mutex));

  gna2sim::set_alloc_null_block(true);
  try {
    take_pool(context, 4096);
    ADD_FAILURE() << "a null block was accepted";
  } catch (const pwl::RuntimeException& error) {
    EXPECT_STREQ(error.what(),
                 "[RAVIverer] in function uint8_t* quorvex::GNADeviceHelper::alloc(uint32_t, "
                 "uint32_t*): GNAAlloc failed to allocate memory. Requested: 4096 Granted: 0");
  }
  gna2sim::set_alloc_null_block(false);
  // alloc threw before the assignment in take_pool() took place, so the runtime's destructor has
  // no pool to return.
  EXPECT_EQ(context.mem_base, nullptr);
  EXPECT_TRUE(test::comes_free(GNADeviceHelper::callMutex));

  // A model that the device rejects: the readable report, on this thread.
  std::uint8_t host_memory[GnaCopyModel::kBlockBytes] = {};
  // The buffers lie on this thread's stack, not in a block from Gna2MemoryAlloc, which is why the
  // device rejects the model.
  GnaCopyModel outside_device(host_memory);
  std::uint32_t model_id = 0;
  try {
    // The task works on its own copy of the model; mutable is needed to hand that copy on as a
    // non-const object.
    Gna2Runtime::post([&, model = outside_device.model]() mutable {
      model_id = Gna2Runtime::helper().createModel(model);
    });
    ADD_FAILURE() << "a model outside device memory was accepted";
  } catch (const pwl::RuntimeException& error) {
    const std::string text = error.what();
    // rfind with position 0 can match only at the very start, so this is a prefix test. The status
    // value that follows the bracket is left open.
    EXPECT_EQ(text.rfind("[RAVIverer] in function static void "
                         "quorvex::GNADeviceHelper::checkGna2Status(Gna2Status, const Gna2Model&): "
                         "\nUnsuccessful Gna2Status: (",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\n GNA Library Error:\n"), std::string::npos) << text;
  }

  EXPECT_EQ(worker_thread_id(), worker);
}

TEST_F(WorkerThread, APosterThatThrowsAfterItsWaitLeavesBothLocksFree) {
  // The short-grant path of a runtime's pool allocation.
  Gna2Runtime context("GNA_SW");
  gna2sim::set_alloc_shortfall(16);
  const auto allocate_checked = [&] {
    std::uint32_t granted = 0;
    Gna2Runtime::post([&] { context.mem_base = Gna2Runtime::helper().alloc(4096, &granted); });
    if (granted != 4096) {
      throw std::runtime_error("not enough gna2 memory for allocation");
    }
  };
  EXPECT_THROW(allocate_checked(), std::runtime_error);
  // The short block was still stored, although mem_size was never set. The destructor must give it
  // back by its pointer alone, which TearDown confirms by expecting no live blocks.
  EXPECT_NE(context.mem_base, nullptr);
  EXPECT_TRUE(test::comes_free(Gna2Runtime::func_mutex));
  EXPECT_TRUE(test::comes_free(Gna2Runtime::g_mutex));
  EXPECT_NE(worker_thread_id(), std::this_thread::get_id());
}

TEST_F(WorkerThread, ATaskCannotPostAndTheHelperIsOnlyForTasks) {
  Gna2Runtime context("GNA_SW");
  // A task that posted would wait for the worker it is running on. The inner post throws instead,
  // and that error reaches the outer poster like any other task error.
  EXPECT_THROW(Gna2Runtime::post([] { Gna2Runtime::post([] {}); }), std::logic_error);
  EXPECT_THROW(Gna2Runtime::helper(), std::logic_error);
  EXPECT_NE(worker_thread_id(), std::this_thread::get_id());
}

// A step's request runs on the calling thread, with the device helper,
// whether the worker sleeps or watches for a task; it cannot post either.
// Requests of one context from many threads still run one at a time.
TEST_F(WorkerThread, AStepRequestRunsOnTheCallingThread) {
  Gna2Runtime context("GNA_SW");
  const std::thread::id worker = worker_thread_id();
  Gna2Runtime::post([] {});  // the worker watches for the next task now
  std::thread::id ran_on;
  bool helper_reached = false;
  context.post_request([&] {
    ran_on = std::this_thread::get_id();
    helper_reached = Gna2Runtime::helper().deviceOpen;
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_NE(ran_on, worker);
  EXPECT_TRUE(helper_reached);
  // Long enough for the worker to stop watching and sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  context.post_request([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // The request runs on a host thread, yet posting from it is refused, so the rule covers more
  // than the worker thread.
  EXPECT_THROW(context.post_request([] { Gna2Runtime::post([] {}); }), std::logic_error);
  EXPECT_THROW(context.post_request([] { throw std::runtime_error("request"); }),
               std::runtime_error);
  EXPECT_TRUE(test::comes_free(Gna2Runtime::func_mutex));
  EXPECT_TRUE(test::comes_free(Gna2Runtime::g_mutex));

  int requests_run = 0;  // deliberately not atomic: the requests serialise it
  std::vector<std::thread> posters;
  for (int poster = 0; poster < 4; ++poster) {
    posters.emplace_back([&] {
      for (int post = 0; post < 200; ++post) context.post_request([&] { ++requests_run; });
    });
  }
  for (std::thread& poster : posters) poster.join();
  // 4 threads with 200 requests each give 800. Two overlapping requests could lose an increment of
  // the plain int and leave the sum short.
  EXPECT_EQ(requests_run, 800);
}

// Requests of different contexts run at the same time, beside each other
// and beside the worker's tasks: each of two requests waits until the other
// has started, and a task posted meanwhile runs on the worker. Nothing is
// held when they are done, and a fork's quiet point is reachable again.
TEST_F(WorkerThread, RequestsOfDifferentContextsRunAtTheSameTime) {
  Gna2Runtime first("GNA_SW");
  Gna2Runtime second("GNA_SW");
  const std::thread::id worker = worker_thread_id();
  constexpr auto kPatience = std::chrono::seconds(20);
  std::atomic<int> inside{0};
  std::atomic<bool> task_ran{false};
  // The counter only rises, so the first arrival still sees 2 after the second has left. If
  // requests ran one after another, the first would give up after 20 seconds and return false
  // instead of hanging.
  const auto meet = [&] {
    ++inside;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (inside.load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return inside.load() >= 2;
  };
  bool met[2] = {false, false};
  std::thread other([&] { second.post_request([&] { met[1] = meet(); }); });
  first.post_request([&] {
    met[0] = meet();
    std::thread::id ran_on;
    // The post needs a thread of its own, because a request may not post. Joining it inside the
    // request proves that the worker ran the task while this request was still in progress, and
    // makes ran_on ready to compare.
    std::thread poster([&] { Gna2Runtime::post([&] { ran_on = std::this_thread::get_id(); }); });
    poster.join();
    task_ran = ran_on == worker;
  });
  other.join();
  EXPECT_TRUE(met[0]);
  EXPECT_TRUE(met[1]);
  EXPECT_TRUE(task_ran.load());
  EXPECT_TRUE(test::comes_free(first.request_mutex));
  EXPECT_TRUE(test::comes_free(second.request_mutex));
  EXPECT_TRUE(test::comes_free(Gna2Runtime::func_mutex));
  EXPECT_TRUE(test::comes_free(GNADeviceHelper::callMutex));
}

TEST_F(WorkerThread, PostsFromManyThreadsRunOneAtATimeOnTheWorker) {
  constexpr int kThreads = 8;
  constexpr int kPostsPerThread = 200;
  Gna2Runtime first("GNA_SW");
  Gna2Runtime second("AUTO");
  const std::thread::id worker = worker_thread_id();

  int tasks_run = 0;  // deliberately not atomic: the posts serialise it
  // Atomic, unlike tasks_run, because it counts the very case in which tasks have left the worker
  // and might overlap.
  std::atomic<int> off_worker{0};
  std::vector<std::thread> posters;
  for (int poster = 0; poster < kThreads; ++poster) {
    posters.emplace_back([&] {
      for (int post = 0; post < kPostsPerThread; ++post) {
        Gna2Runtime::post([&] {
          ++tasks_run;
          if (std::this_thread::get_id() != worker) {
            ++off_worker;
          }
        });
      }
    });
  }
  for (std::thread& poster : posters) {
    poster.join();
  }
  EXPECT_EQ(tasks_run, kThreads * kPostsPerThread);
  EXPECT_EQ(off_worker.load(), 0);
}

TEST_F(WorkerThread, RuntimesComingAndGoingOnManyThreadsKeepTheDeviceConsistent) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int host = 0; host < kThreads; ++host) {
    hosts.emplace_back([&, host] {
      for (int round = 0; round < kRounds; ++round) {
        // In each round two of the six hosts pick "DNNL"; in round 0 these are hosts 0 and 3.
        // Accelerator runtimes come and go around them, so the worker may stop and start many
        // times.
        Gna2Runtime context((host + round) % 3 == 0 ? "DNNL" : "GNA_SW");
        if (!context.use_gna) {
          // A post from here would depend on whether another host happens to keep the worker
          // alive, so this round ends without one.
          continue;
        }
        bool device_open = false;
        Gna2Runtime::post([&] { device_open = Gna2Runtime::helper().deviceOpen; });
        if (!device_open) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& host : hosts) {
    host.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(gna2sim::call_count("Gna2DeviceOpen"), 1u);
  // How often the device opens depends on scheduling, so only the balance is fixed: each open is
  // matched by a close.
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceOpen"), gna2sim::call_count("Gna2DeviceClose"));
}

TEST_F(WorkerThread, RunnersOfEveryWareShareTheWorkerAndTheDevicePools) {
  std::vector<std::unique_ptr<Runner>> runners;
  for (const char* ware : {"GNA_SW", "GNA_HW", "AUTO", "DNNL"}) {
    runners.push_back(Runner::create("runner", ware));
    runners.back()->alloc_memory(4096, 64);
  }
  // Three accelerator pools from the device, the "DNNL" one from the heap.
  EXPECT_EQ(gna2sim::memory_in_use(), 3u * 4096u);
  EXPECT_EQ(gna2sim::call_count("Gna2DeviceOpen"), 1u);
  // The "DNNL" runner counts as well, although only three of the four use the device.
  EXPECT_EQ(Gna2Runtime::gna2_runtime_count.load(), 4);

  runners.clear();
  EXPECT_FALSE(gna2sim::device_open());
  EXPECT_EQ(gna2sim::memory_in_use(), 0u);
}

TEST_F(WorkerThread, ExitingWithARuntimeAliveStopsTheWorkerCleanly) {
  // In this style the child process starts the test binary afresh instead of going on from a fork
  // of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 7 needs two things: the device was open when exit was called, and the exit handlers
  // finished. Destroying a std::thread that is still joinable calls std::terminate, which would
  // end the child by a signal instead.
  EXPECT_EXIT(
      {
        g_runtime_alive_at_exit = new Gna2Runtime("GNA_SW");
        Gna2Runtime::post([] {});
        std::exit(gna2sim::device_open() ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(WorkerThread, PostingAllocatesNothing) {
  Gna2Runtime context("GNA_SW");
  int tasks_run = 0;
  Gna2Runtime::post([&] { ++tasks_run; });  // first use of the queue

  g_allocations = 0;
  g_count_allocations = true;
  for (int post = 0; post < 1000; ++post) {
    // The replaced operator new serves all threads, so this covers the worker's side of a post as
    // well as the poster's.
    Gna2Runtime::post([&] { ++tasks_run; });
  }
  // Counting stops before the checks, so that whatever the test framework allocates is not
  // included.
  g_count_allocations = false;

  EXPECT_EQ(g_allocations.load(), 0u);
  // One warm-up post and 1000 counted ones: the total shows that the posts really ran their tasks
  // while nothing was allocated.
  EXPECT_EQ(tasks_run, 1001);
}

}  // namespace
}  // namespace quorvex
