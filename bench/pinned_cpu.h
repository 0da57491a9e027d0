// Pins the calling thread (and the threads it starts from now on) to the CPU
// it runs on; restores the old mask when it goes.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace bench {

class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    pthread_getaffinity_np(pthread_self(), sizeof m_old, &m_old);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  ~PinnedToOneCpu() { pthread_setaffinity_np(pthread_self(), sizeof m_old, &m_old); }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

 private:
  cpu_set_t m_old;
};

}  // namespace bench
