// How many threads oneDNN's OpenMP runtime may use for one of the library's
// primitives, and the scope that applies that count around the library's own
// oneDNN calls. The count is the calling thread's OpenMP setting (a
// per-thread value), set for the call and given back before it returns, so
// that neither the host's environment nor its own OpenMP code decides how
// the library's primitives run, and the host sees its setting unchanged.
#pragma once

#include <cstdint>

namespace quorvex {
namespace runtime {

// The work one thread of a team must have, in multiply-accumulates (one per
// element and source for a sum), before a team pays for its start and its
// barriers: about a millisecond of one core's work. Measured with
// bench_cpu_threads and kept well above the break-even point, since on a
// busy machine a team waits for its slowest, descheduled member at every
// barrier (a scheduler tick or more per primitive). Hence also the cap: on a
// loaded machine four threads lost to one even at 100 million
// multiply-accumulates, while two won from 50 million on.
constexpr std::int64_t kWorkPerCpuThread = 25 * 1000 * 1000;
constexpr int kMaxAutomaticCpuThreads = 2;

// The thread count for a primitive of `work`: the host's set_cpu_threads
// value when it is not 0; otherwise one thread per kWorkPerCpuThread of
// work, at least one and at most kMaxAutomaticCpuThreads and the processors
// this process may use. One
// in a process forked from the one that loaded the library: the OpenMP
// runtime's team is not carried across fork, and a team started there
// waits for threads that do not exist.
int choose_cpu_threads(std::int64_t work);

// True in a process forked after the library was loaded.
bool in_forked_child();

// For its lifetime, the calling thread's OpenMP thread count is `threads`
// (one in a forked child, where parallel regions are also kept to a single
// thread whatever count a primitive asks for); the host's values are back
// when it ends. Cheap: a read and, when the value differs, two writes of a
// per-thread variable.
class CpuThreadScope {
 public:
  explicit CpuThreadScope(int threads) noexcept;
  ~CpuThreadScope();
  CpuThreadScope(const CpuThreadScope&) = delete;
  CpuThreadScope& operator=(const CpuThreadScope&) = delete;

 private:
  int m_host_threads = 0;  // restored when not 0
  int m_host_levels = -1;  // restored when not negative (forked child only)
};

}  // namespace runtime
}  // namespace quorvex
