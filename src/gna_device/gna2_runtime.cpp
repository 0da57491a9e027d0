// The accelerator context of a runtime and the process-wide worker thread.
//
// Every device open and close, memory, model and request configuration call
// of the process runs on one worker thread: the device is opened by that
// thread, and those calls form a single sequence whatever host threads
// drive runners. A poster hands the worker one task at a time (func_mutex)
// and sleeps until it has run; the worker sleeps while no task is queued.
//
// The requests of a step are the exception: a runner's host thread runs
// them itself, under its context's request_mutex only, so that runners on
// different threads run their requests at the same time, beside each other
// and beside the worker. That is safe because what a request touches is its
// own: its context's pool, its operator's model and request configuration
// (which only the worker creates and releases, and only when the context's
// own host thread asks, never during its request), and the device library,
// which guards its own state; the helper's pending list, which a request
// that did not finish joins, is under callMutex. A context's request_mutex
// keeps its requests one sequence.
//
// Lock order: func_mutex, g_mutex, the live contexts' request_mutex (in the
// order of live_contexts), then the helper's callMutex; the worker never
// takes func_mutex, a request takes only its context's request_mutex and,
// inside it, callMutex.
//
// A streaming step's budget is tens of microseconds, and waking a thread
// that sleeps on a condition variable costs about as much. So each side, when
// it starts to wait, may first watch its flag (task done, task queued) with
// g_mutex released, and only then sleeps on the condition variable: tasks
// that follow each other closely (the groups of one step, steps of a
// recorded stream) change hands without a sleep. How long a side watches is
// learnt from its last wait: a wait that ended soon predicts another short
// one, and the side watches for a few times that long; a long one (the gap
// between the frames of a live stream) predicts another, and the side
// sleeps at once, so that a stream stepped every few milliseconds costs next
// to nothing between its frames. A poster that finds the worker asleep
// sleeps too: its wait includes the worker's wake-up. A side that finds the
// other on its own CPU yields the CPU while it watches instead of spinning
// on it, so that the other can run at once (a plain spin there would hold
// the other off for a whole scheduler tick).
//
// fork() copies this state but not the worker thread. Around a fork the
// hand-off is held at a quiet point (no task and no request in flight, no
// worker starting or stopping), and the child starts from no worker at
// all: its first runtime that uses the device starts a fresh worker, which
// opens the device anew. Contexts copied from the parent are not counted in the child
// and never reach its worker: their device resources are the parent's.
#include "gna_device/gna2_runtime.h"

#include "gna_device/gna_device.h"

#include <quorvex/runner.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

namespace quorvex {
namespace runtime {

std::mutex Gna2Runtime::func_mutex;
std::mutex Gna2Runtime::g_mutex;
std::condition_variable Gna2Runtime::g_cond_var;
std::deque<Gna2Runtime::Task> Gna2Runtime::task_queue;
std::thread Gna2Runtime::gna2_worker_thread;
std::atomic<int> Gna2Runtime::gna2_runtime_count{0};
std::atomic<Gna2DeviceVersion> Gna2Runtime::hw_consistency{0};
std::unique_ptr<GNADeviceHelper> Gna2Runtime::device;
std::atomic<std::uint32_t> Gna2Runtime::process_generation{0};
std::vector<Gna2Runtime*> Gna2Runtime::live_contexts;

namespace {

// Hand-shake state, guarded by g_mutex.
// The worker has answered its start: it serves, or it failed to build its
// helper (worker_start_error).
bool worker_started = false;
// The worker has built its helper and takes tasks until it stops.
bool worker_serving = false;
std::exception_ptr worker_start_error;
// The task in flight has run; its exception, if it threw, waits for the poster.
// The flags are written under g_mutex and also read without it while a side
// spins.
std::atomic<bool> task_done{false};
std::exception_ptr task_error;
// A task is in task_queue.
std::atomic<bool> task_queued{false};
// The process is exiting while a runtime still lives: the worker stops anyway.
std::atomic<bool> exit_requested{false};
// The CPU each side last waited on (-1: unknown); a side on the other's CPU
// does not spin.
std::atomic<int> poster_cpu{-1};
std::atomic<int> worker_cpu{-1};

// The longest a waiting side watches its flag before it sleeps: the poster
// covers a short request, the worker the gap between the tasks of a step.
constexpr std::chrono::microseconds kPosterSpin{50};
constexpr std::chrono::microseconds kWorkerSpin{20};

// How long a side watches its flag next time, from how long its last wait
// took: a few times a short wait (at least kShortestSpin, at most the
// side's longest), nothing after a wait of kLongWait or more.
class SpinBudget {
 public:
  explicit SpinBudget(std::chrono::nanoseconds longest) : m_longest(longest), m_bound(longest) {}

  std::chrono::nanoseconds bound() const { return m_bound; }

  void learn(std::chrono::nanoseconds waited) {
    if (waited >= kLongWait) {
      m_bound = std::chrono::nanoseconds::zero();
    } else {
      m_bound = std::min(m_longest, std::max(kShortestSpin, kSpinsPerWait * waited));
    }
  }

  void reset() { m_bound = m_longest; }

 private:
  // Gaps between a live stream's frames are milliseconds; those between the
  // tasks of one step, or of a stream evaluated back to back, microseconds.
  static constexpr std::chrono::nanoseconds kLongWait = std::chrono::microseconds(500);
  static constexpr std::chrono::nanoseconds kShortestSpin = std::chrono::microseconds(4);
  static constexpr int kSpinsPerWait = 4;

  std::chrono::nanoseconds m_longest;
  std::chrono::nanoseconds m_bound;
};

// Used by the worker only, and by posters only under func_mutex.
SpinBudget worker_budget(kWorkerSpin);
SpinBudget poster_budget(kPosterSpin);
// A side sleeps on g_cond_var; written and read under g_mutex. The other
// side notifies only then: a side that watches its flag sees it raised, and
// one about to sleep checks its flag under g_mutex first.
bool worker_asleep = false;
bool poster_asleep = false;

// Set on the worker thread: a task that posted would wait for itself.
thread_local bool on_worker_thread = false;
// Set on a host thread while it runs a request itself.
thread_local bool running_task_here = false;

constexpr const char* kInheritedContext =
    "GNA runtime: this runner was created in the parent of this process (before a fork), and "
    "its accelerator pool, models and requests belong to that process; create runners in the "
    "process that uses them";

bool stopping() { return Gna2Runtime::gna2_runtime_count.load() == 0 || exit_requested.load(); }

bool task_queued_or_stopping() { return task_queued.load() || stopping(); }

bool task_is_done() { return task_done.load(); }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

int current_cpu() { return sched_getcpu(); }

template <class Ready>
void sleep_until_ready(std::unique_lock<std::mutex>& lock, Ready&& ready, bool* asleep) {
  if (ready()) return;
  if (asleep != nullptr) *asleep = true;
  Gna2Runtime::g_cond_var.wait(lock, ready);
  if (asleep != nullptr) *asleep = false;
}

// Watches `ready` for at most `bound`, calling `relax` between looks; true
// when it became true.
template <class Ready, class Relax>
bool spin_until(Ready&& ready, std::chrono::nanoseconds bound, int looks_per_clock_read, Relax&& relax) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    for (int i = 0; i < looks_per_clock_read; ++i) {
      if (ready()) return true;
      relax();
    }
    if (Clock::now() >= deadline) return ready();
  }
}

// Waits under `lock` (g_mutex) for `ready`: watches it first with the lock
// released, for at most `bound` (not at all when it is 0), then sleeps on
// g_cond_var with `*asleep` set meanwhile. `own_cpu` is where this side
// announces its CPU, `other_cpu` where the other side did. With `relock`
// false, a flag seen raised while watching returns without g_mutex: the
// side needs nothing more that it guards.
template <class Ready>
void wait_for(std::unique_lock<std::mutex>& lock, Ready&& ready, std::chrono::nanoseconds bound,
              std::atomic<int>& own_cpu, const std::atomic<int>& other_cpu, bool* asleep,
              bool relock) {
  if (ready()) return;
  if (bound <= std::chrono::nanoseconds::zero()) {
    sleep_until_ready(lock, ready, asleep);
    return;
  }
  {
    // Released first: the other side takes g_mutex as soon as it sees the flag.
    lock.unlock();
    const int cpu = current_cpu();
    own_cpu.store(cpu, std::memory_order_relaxed);
    const bool shared_cpu = cpu >= 0 && cpu == other_cpu.load(std::memory_order_relaxed);
    constexpr int kPausesPerClockRead = 64;
    const bool became_ready = shared_cpu ? spin_until(ready, bound, 1, [] { sched_yield(); })
                                         : spin_until(ready, bound, kPausesPerClockRead, cpu_relax);
    if (became_ready && !relock) return;
    if (became_ready) {
      // The other side releases g_mutex right after it raises the flag:
      // take it without a sleep when it does.
      constexpr int kLockTries = 256;
      for (int i = 0; i < kLockTries && !lock.owns_lock(); ++i) {
        if (!lock.try_lock()) cpu_relax();
      }
    }
    if (!lock.owns_lock()) lock.lock();
  }
  sleep_until_ready(lock, ready, asleep);
}

using Clock = std::chrono::steady_clock;

// The worker's wait for its next task (or the stop), learning from it.
void worker_wait_for_task(std::unique_lock<std::mutex>& lock) {
  const Clock::time_point start = Clock::now();
  wait_for(lock, task_queued_or_stopping, worker_budget.bound(), worker_cpu, poster_cpu,
           &worker_asleep, true);
  worker_budget.learn(Clock::now() - start);
}

// The requests in flight end, and no other starts, while every live
// context's request_mutex is held (func_mutex held: the list stays).
void hold_requests() {
  for (Gna2Runtime* context : Gna2Runtime::live_contexts) context->request_mutex.lock();
}

void release_requests() {
  for (auto context = Gna2Runtime::live_contexts.rbegin(); context != Gna2Runtime::live_contexts.rend();
       ++context) {
    (*context)->request_mutex.unlock();
  }
}

// The quiet point of a fork: no poster between its steps, no task running
// (tasks run under g_mutex), no request running (each under its context's
// request_mutex), no worker starting or stopping (both under func_mutex).
// Lock order as everywhere: func_mutex, g_mutex, the request mutexes,
// callMutex.
void hold_hand_off_before_fork() {
  Gna2Runtime::func_mutex.lock();
  Gna2Runtime::g_mutex.lock();
  hold_requests();
  GNADeviceHelper::callMutex.lock();
}

void release_hand_off_in_parent() {
  GNADeviceHelper::callMutex.unlock();
  release_requests();
  Gna2Runtime::g_mutex.unlock();
  Gna2Runtime::func_mutex.unlock();
}

// The child has only the thread that forked, which holds the three locks.
// The worker and its helper stayed behind in the parent: the helper copy is
// dropped without closing anything (its device is the parent's), and the
// thread handle and the condition variable, whose waiters were the parent's
// threads, are replaced by fresh ones without being destroyed (destroying
// either would wait for, or terminate on, a thread that is not here).
void start_without_worker_in_child() {
  Gna2Runtime::process_generation.fetch_add(1);
  if (Gna2Runtime::device) {
    Gna2Runtime::device->deviceOpen = false;
    Gna2Runtime::device.reset();
  }
  new (&Gna2Runtime::gna2_worker_thread) std::thread();
  new (&Gna2Runtime::g_cond_var) std::condition_variable();
  Gna2Runtime::task_queue.clear();
  Gna2Runtime::gna2_runtime_count = 0;
  // The contexts copied from the parent are not this process's.
  release_requests();
  Gna2Runtime::live_contexts.clear();
  worker_started = false;
  worker_serving = false;
  worker_start_error = nullptr;
  task_done = false;
  task_error = nullptr;
  task_queued = false;
  exit_requested = false;
  poster_cpu = -1;
  worker_cpu = -1;
  worker_asleep = false;
  poster_asleep = false;
  worker_budget.reset();
  poster_budget.reset();
  GNADeviceHelper::callMutex.unlock();
  Gna2Runtime::g_mutex.unlock();
  Gna2Runtime::func_mutex.unlock();
}

// Registered by the first context, after the device library has registered
// its own handlers at load: handlers run in reverse order before a fork, so
// the hand-off reaches its quiet point before the device library takes its
// locks.
void register_fork_handlers() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    const int failed = pthread_atfork(hold_hand_off_before_fork, release_hand_off_in_parent,
                                      start_without_worker_in_child);
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "pthread_atfork");
  });
}

}  // namespace

namespace {

// Takes `context` off the live list (func_mutex held).
void forget_context(Gna2Runtime* context) {
  auto& live = Gna2Runtime::live_contexts;
  const auto found = std::find(live.begin(), live.end(), context);
  if (found != live.end()) live.erase(found);
}

}  // namespace

Gna2Runtime::Gna2Runtime(std::string ware)
    : use_gna(true), mem_size(0), mem_base(nullptr), gna2_ware(std::move(ware)) {
  register_fork_handlers();
  m_process_generation = process_generation.load();
  if (gna2_ware == "DNNL") {
    use_gna = false;
  } else {
    // No device at all means no usable device: the runtime works on the CPU
    // instead of failing on a version query for device index 0xFFFFFFFF.
    const unsigned count = info::gna2_device_get_count();
    use_gna = count != 0 && info::gna2_device_get_version(count - 1u) != 0;
  }

  std::lock_guard<std::mutex> func_lock(func_mutex);
  if (use_gna) live_contexts.reserve(live_contexts.size() + 1);
  ++gna2_runtime_count;
  if (use_gna) live_contexts.push_back(this);
  if (!use_gna || gna2_worker_thread.joinable()) {
    return;
  }
  try {
    std::unique_lock<std::mutex> lock(g_mutex);
    worker_started = false;
    worker_start_error = nullptr;
    gna2_worker_thread = std::thread(&Gna2Runtime::gna2_worker);
    g_cond_var.wait(lock, [] { return worker_started; });
    if (worker_start_error) {
      const std::exception_ptr error = std::exchange(worker_start_error, nullptr);
      lock.unlock();
      gna2_worker_thread.join();
      gna2_worker_thread = std::thread();
      std::rethrow_exception(error);
    }
  } catch (...) {
    --gna2_runtime_count;
    forget_context(this);
    throw;
  }
}

Gna2Runtime::~Gna2Runtime() {
  if (inherited()) {
    // Not counted in this process, and its accelerator pool is the parent's
    // (the device library keeps this process's copy of it mapped).
    if (!use_gna) std::free(mem_base);
    mem_base = nullptr;
    return;
  }
  if (mem_base != nullptr) {
    if (use_gna) {
      try {
        std::uint8_t* const block = mem_base;
        post([block] { helper().free(block); });
      } catch (...) {
        // A destructor cannot report; the device drops the block when it closes.
      }
    } else {
      std::free(mem_base);
    }
    mem_base = nullptr;
  }

  std::lock_guard<std::mutex> func_lock(func_mutex);
  if (use_gna) forget_context(this);
  if (--gna2_runtime_count == 0 && gna2_worker_thread.joinable()) {
    {
      // Notified under g_mutex after the change, so the worker cannot miss it.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_cond_var.notify_all();
    }
    gna2_worker_thread.join();
    gna2_worker_thread = std::thread();
  }
}

void Gna2Runtime::post_task(Task task) {
  if (on_worker_thread || running_task_here) {
    throw std::logic_error("Gna2Runtime::post: a task on the GNA worker cannot post");
  }
  std::unique_lock<std::mutex> func_lock(func_mutex);
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!worker_serving) {
    // Only a runtime that uses the device starts the worker; without one
    // nothing would ever run the task.
    throw std::logic_error("Gna2Runtime::post: no GNA worker is running");
  }
  // A worker that sleeps has to wake up first: watching that would cost
  // the CPU as long as the wake-up takes.
  const bool wakes_worker = worker_asleep;
  task_done = false;
  task_queue.push_back(task);
  task_queued = true;
  if (wakes_worker) {
    g_cond_var.notify_all();
    wait_for(lock, task_is_done, std::chrono::nanoseconds::zero(), poster_cpu, worker_cpu,
             &poster_asleep, false);
  } else {
    const Clock::time_point start = Clock::now();
    wait_for(lock, task_is_done, poster_budget.bound(), poster_cpu, worker_cpu, &poster_asleep,
             false);
    poster_budget.learn(Clock::now() - start);
  }
  // The worker wrote task_error before it raised task_done.
  const std::exception_ptr error = std::exchange(task_error, nullptr);
  func_lock.unlock();
  if (lock.owns_lock()) lock.unlock();
  if (error) {
    std::rethrow_exception(error);
  }
}

void Gna2Runtime::run_request(Task task) {
  if (on_worker_thread || running_task_here) {
    throw std::logic_error("Gna2Runtime::post: a task on the GNA worker cannot post");
  }
  std::unique_lock<std::mutex> own(request_mutex);
  // The worker serves while this context lives; it stops early only when
  // the process exits (exit_requested is raised with every request_mutex
  // held, so a request either ran before or sees it here).
  if (!use_gna || exit_requested.load() || !device) {
    throw std::logic_error("Gna2Runtime::post: no GNA worker is running");
  }
  // Waking the worker costs tens of microseconds, and handing a request to
  // a worker that watches for it still a round trip between two CPUs, as
  // much as a small request itself: the host thread runs it.
  std::exception_ptr error;
  running_task_here = true;
  try {
    task.fn(task.ctx);
  } catch (...) {
    error = std::current_exception();
  }
  running_task_here = false;
  own.unlock();
  if (error) std::rethrow_exception(error);
}

void Gna2Runtime::throw_inherited() { throw std::runtime_error(kInheritedContext); }

GNADeviceHelper& Gna2Runtime::helper() {
  if (!(on_worker_thread || running_task_here) || !device) {
    throw std::logic_error("Gna2Runtime::helper: only a task on the GNA worker has the device");
  }
  return *device;
}

void Gna2Runtime::gna2_worker() {
  on_worker_thread = true;
  worker_budget.reset();
  std::exception_ptr start_error;
  try {
    device.reset();
    device = std::make_unique<GNADeviceHelper>(hw_consistency.load(), 1, false, false);
  } catch (...) {
    start_error = std::current_exception();
  }

  std::unique_lock<std::mutex> lock(g_mutex);
  worker_started = true;
  if (start_error) {
    worker_start_error = start_error;
    g_cond_var.notify_all();
    return;
  }
  worker_serving = true;
  while (!stopping()) {
    // Releases the constructor that waits for the start, then sleeps.
    g_cond_var.notify_all();
    worker_wait_for_task(lock);
    while (!task_queue.empty()) {
      const Task task = task_queue.front();
      try {
        task.fn(task.ctx);
      } catch (...) {
        task_error = std::current_exception();
      }
      // At most one task is queued (func_mutex), so the back is the front.
      // Taking it from the back keeps the deque on its first block: the queue
      // never allocates once it exists.
      task_queue.pop_back();
      task_queued = false;
      task_done = true;
      if (poster_asleep) g_cond_var.notify_all();
      worker_wait_for_task(lock);
    }
  }
  worker_serving = false;
  lock.unlock();

  // Closing waits for every pending request, then closes the device.
  device.reset();
}

namespace {

// A host that exits while a runtime still lives (std::exit, a runner never
// destroyed) would destroy a joinable worker thread, which terminates the
// process. Defined after the worker state, so it is destroyed before it: the
// worker stops as if the last runtime had gone, closing the device.
struct WorkerStopAtExit {
  WorkerStopAtExit() = default;
  WorkerStopAtExit(const WorkerStopAtExit&) = delete;
  WorkerStopAtExit& operator=(const WorkerStopAtExit&) = delete;
  ~WorkerStopAtExit() {
    std::lock_guard<std::mutex> func_lock(Gna2Runtime::func_mutex);
    if (!Gna2Runtime::gna2_worker_thread.joinable()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(Gna2Runtime::g_mutex);
      // No request is in flight when the flag goes up, and none starts after.
      hold_requests();
      exit_requested = true;
      release_requests();
      Gna2Runtime::g_cond_var.notify_all();
    }
    Gna2Runtime::gna2_worker_thread.join();
  }
};
const WorkerStopAtExit stop_at_exit;

}  // namespace

}  // namespace runtime
}  // namespace quorvex
