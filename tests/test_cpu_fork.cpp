// The CPU ware in a forked child: the OpenMP runtime's thread team does not
// survive fork, so in the child every primitive runs on the calling thread
// alone, also one that the parent created for a team. Each child has a
// watchdog: a hang fails the test instead of blocking the suite.
#include "../examples/kws_graph.h"

#include <quorvex/runner.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

extern "C" {
int omp_get_max_threads(void);
void omp_set_num_threads(int threads);
}

namespace quorvex {
namespace {

using Outputs = std::vector<std::vector<float>>;

constexpr unsigned kWatchdogSeconds = 20;
constexpr int kSteps = 6;

Outputs stream(Runner& runner, int first_step, int steps) {
  Outputs outputs(static_cast<std::size_t>(steps));
  std::vector<float> x;
  for (int step = 0; step < steps; ++step) {
    kws::step(runner, first_step + step, DeviceType::DNNL, x,
              outputs[static_cast<std::size_t>(step)]);
  }
  return outputs;
}

// What a child reports through its exit status.
enum ChildResult : int { kSame = 0, kDifferent = 1, kThrew = 2, kHostSettingChanged = 3 };

// Runs `body` in a forked child under a watchdog and returns how it ended:
// its exit status, or the signal that ended it as a text.
template <class Body>
std::string in_child(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(kWatchdogSeconds);
    int result = kThrew;
    try {
      result = body();
    } catch (...) {
    }
    _exit(result);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "hung (watchdog)" : "signal " + std::to_string(WTERMSIG(status));
  }
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// The parent streams with a team of four, so that the forking thread leads
// an OpenMP team when it forks: the case in which a child's first parallel
// region would wait forever for the team's threads.
TEST(CpuWareAfterFork, ChildrenStreamTheParentsBytesOnOneThread) {
  set_cpu_threads(4);
  auto parent_runner = kws::build("DNNL");
  stream(*parent_runner, 0, kSteps);
  auto twin = kws::build("DNNL");
  stream(*twin, 0, kSteps);
  const Outputs continued = stream(*twin, kSteps, kSteps);
  auto fresh = kws::build("DNNL");
  const Outputs from_start = stream(*fresh, 0, kSteps);
  omp_set_num_threads(5);

  // The inherited runner, whose primitives were created for a team of four.
  EXPECT_EQ(in_child([&] {
              const Outputs got = stream(*parent_runner, kSteps, kSteps);
              if (omp_get_max_threads() != 5) return kHostSettingChanged;
              return got == continued ? kSame : kDifferent;
            }),
            "exit 0");
  // A runner created in the child, and one in a child of the child.
  EXPECT_EQ(in_child([&] {
              auto runner = kws::build("DNNL");
              if (stream(*runner, 0, kSteps) != from_start) return kDifferent;
              const std::string grandchild = in_child([&] {
                auto own = kws::build("DNNL");
                return stream(*own, 0, kSteps) == from_start ? kSame : kDifferent;
              });
              return grandchild == "exit 0" ? kSame : kDifferent;
            }),
            "exit 0");
  // The parent goes on exactly, with its team.
  EXPECT_EQ(stream(*parent_runner, kSteps, kSteps), continued);
  set_cpu_threads(0);
}

}  // namespace
}  // namespace quorvex
