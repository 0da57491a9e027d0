// The thread count of the library's oneDNN primitives: the host's setting or
// the automatic choice by work, applied per calling thread around the
// library's oneDNN calls, and a single thread in a forked child.
#include "runner/cpu_threads.h"

#include <quorvex/runner.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

// The OpenMP runtime that oneDNN runs on (the library links the same one).
// Declared here because not every compiler that builds the library finds
// that runtime's omp.h.
extern "C" {
int omp_get_max_threads(void);
void omp_set_num_threads(int threads);
int omp_get_max_active_levels(void);
void omp_set_max_active_levels(int levels);
int omp_get_num_procs(void);
}

namespace quorvex {

namespace {

// More threads than any machine of ours has processors is a mistake, and
// the OpenMP runtime ends the process when it cannot start them.
constexpr int kMaxCpuThreads = 1024;
constexpr const char* kBadCount =
    "set_cpu_threads: the thread count must be 0 (automatic) or 1 to 1024, not ";

std::atomic<int> g_cpu_threads{0};  // 0: automatic
std::atomic<bool> g_forked_child{false};

// Runs in the child of every fork: only a store, which is safe there.
void note_forked_child() { g_forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, so that it is in place before any
// fork the host makes after using the library; the C library drops it
// again if the library is unloaded.
[[maybe_unused]] const int g_atfork_registered = pthread_atfork(nullptr, nullptr, note_forked_child);

}  // namespace

void set_cpu_threads(int threads) {
  if (threads < 0 || threads > kMaxCpuThreads) {
    throw std::invalid_argument(kBadCount + std::to_string(threads));
  }
  g_cpu_threads.store(threads, std::memory_order_relaxed);
}

namespace runtime {

bool in_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

int choose_cpu_threads(std::int64_t work) {
  if (in_forked_child()) return 1;
  const int setting = g_cpu_threads.load(std::memory_order_relaxed);
  if (setting > 0) return setting;
  if (work < 2 * kWorkPerCpuThread) return 1;
  const int limit = std::min(kMaxAutomaticCpuThreads, std::max(1, omp_get_num_procs()));
  return static_cast<int>(std::min<std::int64_t>(work / kWorkPerCpuThread, limit));
}

CpuThreadScope::CpuThreadScope(int threads) noexcept {
  if (in_forked_child()) {
    // With no active level every parallel region runs on the calling thread
    // alone, also those of primitives created before the fork for a team.
    const int levels = omp_get_max_active_levels();
    if (levels != 0) {
      m_host_levels = levels;
      omp_set_max_active_levels(0);
    }
    threads = 1;
  }
  const int host = omp_get_max_threads();
  if (host != threads) {
    m_host_threads = host;
    omp_set_num_threads(threads);
  }
}

CpuThreadScope::~CpuThreadScope() {
  if (m_host_threads > 0) omp_set_num_threads(m_host_threads);
  if (m_host_levels >= 0) omp_set_max_active_levels(m_host_levels);
}

}  // namespace runtime
}  // namespace quorvex
