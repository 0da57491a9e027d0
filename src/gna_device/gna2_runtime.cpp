// The accelerator context of a runtime and the process-wide worker thread.
//
// Every device, memory, model and request call of the process runs on one
// worker thread: the device is opened by that thread, and its calls form a
// single sequence whatever host threads drive runners. A poster hands the
// worker one task at a time (func_mutex) and sleeps until it has run; the
// worker sleeps while no task is queued. Lock order: func_mutex, g_mutex, then
// the helper's callMutex inside the tasks; the worker never takes func_mutex.
#include "gna_device/gna2_runtime.h"

#include "gna_device/gna_device.h"

#include <quorvex/runner.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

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

namespace {

// Hand-shake state, guarded by g_mutex.
// The worker has answered its start: it serves, or it failed to build its
// helper (worker_start_error).
bool worker_started = false;
// The worker has built its helper and takes tasks until it stops.
bool worker_serving = false;
std::exception_ptr worker_start_error;
// The task in flight has run; its exception, if it threw, waits for the poster.
bool task_done = false;
std::exception_ptr task_error;
// The process is exiting while a runtime still lives: the worker stops anyway.
bool exit_requested = false;

// Set on the worker thread: a task that posted would wait for itself.
thread_local bool on_worker_thread = false;

bool stopping() { return Gna2Runtime::gna2_runtime_count.load() == 0 || exit_requested; }

bool task_queued_or_stopping() { return !Gna2Runtime::task_queue.empty() || stopping(); }

}  // namespace

Gna2Runtime::Gna2Runtime(std::string ware)
    : use_gna(true), mem_size(0), mem_base(nullptr), gna2_ware(std::move(ware)) {
  if (gna2_ware == "DNNL") {
    use_gna = false;
  } else {
    // No device at all means no usable device: the runtime works on the CPU
    // instead of failing on a version query for device index 0xFFFFFFFF.
    const unsigned count = info::gna2_device_get_count();
    use_gna = count != 0 && info::gna2_device_get_version(count - 1u) != 0;
  }

  std::lock_guard<std::mutex> func_lock(func_mutex);
  ++gna2_runtime_count;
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
    throw;
  }
}

Gna2Runtime::~Gna2Runtime() {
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
  if (on_worker_thread) {
    throw std::logic_error("Gna2Runtime::post: a task on the GNA worker cannot post");
  }
  std::unique_lock<std::mutex> func_lock(func_mutex);
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!worker_serving) {
    // Only a runtime that uses the device starts the worker; without one
    // nothing would ever run the task.
    throw std::logic_error("Gna2Runtime::post: no GNA worker is running");
  }
  task_done = false;
  task_queue.push_back(task);
  g_cond_var.notify_all();
  g_cond_var.wait(lock, [] { return task_done; });
  const std::exception_ptr error = std::exchange(task_error, nullptr);
  func_lock.unlock();
  lock.unlock();
  if (error) {
    std::rethrow_exception(error);
  }
}

GNADeviceHelper& Gna2Runtime::helper() {
  if (!on_worker_thread || !device) {
    throw std::logic_error("Gna2Runtime::helper: only a task on the GNA worker has the device");
  }
  return *device;
}

void Gna2Runtime::gna2_worker() {
  on_worker_thread = true;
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
    g_cond_var.wait(lock, task_queued_or_stopping);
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
      task_done = true;
      g_cond_var.notify_all();
      g_cond_var.wait(lock, task_queued_or_stopping);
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
      exit_requested = true;
      Gna2Runtime::g_cond_var.notify_all();
    }
    Gna2Runtime::gna2_worker_thread.join();
  }
};
const WorkerStopAtExit stop_at_exit;

}  // namespace

}  // namespace runtime
}  // namespace quorvex
