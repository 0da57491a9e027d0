// A deadline for test bodies that could hang (a lost wake-up, a lock never
// released): the body runs on a thread of its own, and when it has not
// finished in time the process ends with a message instead of blocking the
// whole suite. A hung thread cannot be stopped or joined, and the worker's
// exit-time stop would wait for it, so the end is immediate (_Exit).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvex {
namespace test {

// Runs `body`, rethrowing what it throws; ends the process when it takes
// longer than `limit`. `what` names the body in the message.
inline void run_with_deadline(const std::string& what, std::chrono::seconds limit,
                              std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, body = std::move(body)] {
    try {
      body();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "\n%s: still running after %lld s: a hang; ending the process\n",
                 what.c_str(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  finished.get();
}

// Whether `mutex` can be taken within `limit`: a lock left held after a
// failure stays held, while the worker may hold one for a moment at any time
// (it finishes its hand-off after the poster has returned, and try_lock may
// fail spuriously), so a single try_lock would be a race.
inline bool comes_free(std::mutex& mutex,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  do {
    if (mutex.try_lock()) {
      mutex.unlock();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  } while (std::chrono::steady_clock::now() < give_up);
  return false;
}

}  // namespace test
}  // namespace quorvex
