// Forked children with a watchdog, for tests of what survives fork(): a
// child that hangs is killed (with everything it forked) and reported as
// hung instead of blocking the suite.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvex {
namespace test {

struct ChildEnd {
  bool hung = false;     // killed by the watchdog
  int exit_code = -1;    // -1 when ended by a signal
  int signal = 0;        // the signal that ended it, 0 when it exited
  std::string message;   // what the child reported (empty: it passed)

  bool passed() const { return !hung && exit_code == 0 && signal == 0 && message.empty(); }
  // One line for a failed expectation.
  std::string describe() const;
};

// Runs `body` in a forked child. The body returns an empty text when all is
// well and a description of the fault otherwise; an exception counts as a
// fault. The child ends with _exit, so nothing of the parent's (test
// framework state, exit handlers) runs twice. When the child has not ended
// after `limit`, its process group is killed and the end is `hung`.
ChildEnd run_in_child(const std::function<std::string()>& body, std::chrono::milliseconds limit);

// Runs this test program again with `args`, and with the environment
// variable `name` set to `value` (removed when `value` is null), under the
// same kind of watchdog. The message is the program's output.
ChildEnd run_self_with_env(const std::vector<std::string>& args, const char* name,
                           const char* value, std::chrono::milliseconds limit);

}  // namespace test
}  // namespace quorvex
