// The accelerator context of one runtime, and the process-wide worker thread
// through which every device, memory, model and request call passes.
#pragma once

#include <gna2sim/gna2_api.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvex {

class GNADeviceHelper;

namespace runtime {

class Gna2Runtime {
 public:
  // A task handed to the worker: a plain function and its context. Posting
  // captures the poster's callable by address, so a post allocates nothing.
  struct Task {
    void (*fn)(void*) = nullptr;
    void* ctx = nullptr;
  };

  explicit Gna2Runtime(std::string gna2_ware);
  ~Gna2Runtime();

  Gna2Runtime(const Gna2Runtime&) = delete;
  Gna2Runtime& operator=(const Gna2Runtime&) = delete;

  // Runs `task` on the worker thread and returns when it has run. An exception
  // thrown by the task is rethrown here with its type and text; the worker
  // goes on serving. Must only be called while a runtime that uses the device
  // exists (use_gna true).
  template <class F>
  static void post(F&& task) {
    using Fn = std::remove_reference_t<F>;
    post_task(Task{[](void* ctx) { (*static_cast<Fn*>(ctx))(); },
                   const_cast<void*>(static_cast<const void*>(&task))});
  }
  // Runs a request of a step of this context's operators on the calling
  // thread, holding this context's request_mutex (the context's requests
  // stay one sequence, in the order its host thread makes them), not the
  // worker's locks: requests of different contexts run at the same time,
  // beside each other and beside the worker's model and memory calls. The
  // device library is thread-safe on its own; what the helper keeps for
  // requests (the pending list) it guards with callMutex. Must only be
  // called while this context uses the device and exists.
  template <class F>
  void post_request(F&& task) {
    using Fn = std::remove_reference_t<F>;
    run_request(Task{[](void* ctx) { (*static_cast<Fn*>(ctx))(); },
                     const_cast<void*>(static_cast<const void*>(&task))});
  }
  static void post_task(Task task);

  // The worker's device helper; only valid inside a posted task (on the
  // worker, or on a poster that runs its request itself).
  static GNADeviceHelper& helper();

  // A context copied into a child by fork(): its pool, models and request
  // configurations are the parent's, and the child's device does not know
  // them.
  bool inherited() const noexcept {
    return m_process_generation != process_generation.load(std::memory_order_relaxed);
  }
  // Throws std::runtime_error, naming the cause and the remedy, when the
  // context is inherited and uses the device.
  void check_same_process() const {
    if (use_gna && inherited()) throw_inherited();
  }

  bool use_gna = true;
  std::uint32_t mem_size = 0;
  std::uint8_t* mem_base = nullptr;
  std::string gna2_ware;
  // Requests of this context's operators that did not finish (timed out or
  // still running); the next execution waits for them before it touches the
  // pool. Host thread only.
  int pending_requests = 0;

  // Held while a request of this context runs; a fork and the stop at exit
  // take every live context's, after g_mutex and before callMutex.
  std::mutex request_mutex;

  // Process-wide worker state.
  static std::mutex func_mutex;                  // one task in flight
  static std::mutex g_mutex;                     // queue and hand-shake
  static std::condition_variable g_cond_var;     // hand-shake with the worker
  static std::deque<Task> task_queue;            // tasks waiting for the worker
  static std::thread gna2_worker_thread;         // empty when no worker runs
  static std::atomic<int> gna2_runtime_count;    // live Gna2Runtime objects
  static std::atomic<Gna2DeviceVersion> hw_consistency;  // read once by a starting worker
  static std::unique_ptr<GNADeviceHelper> device;  // owned by the worker thread
  // Counts the forks this process descends from (raised in each child), so
  // that a context can tell whether it was created in this process.
  static std::atomic<std::uint32_t> process_generation;
  // The live contexts that use the device (under func_mutex), for the fork
  // and the stop at exit, which wait for their requests.
  static std::vector<Gna2Runtime*> live_contexts;

 private:
  void run_request(Task task);
  static void gna2_worker();
  [[noreturn]] static void throw_inherited();

  std::uint32_t m_process_generation = 0;  // process_generation at construction
};

}  // namespace runtime
}  // namespace quorvex
