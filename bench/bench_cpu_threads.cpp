// The CPU ware's thread count: what applying it costs, where a thread team
// starts to pay off (the automatic choice's threshold), and that the host's
// OpenMP environment no longer matters, on an idle machine and with every
// other CPU kept busy by short-lived CPU-bound processes.
//
//   bench_cpu_threads            the three tables
//   bench_cpu_threads --child demo|conv SECONDS
//                                one measurement in this process (used by the
//                                environment table, which starts itself
//                                with and without OMP_NUM_THREADS)
//
// Not a Google Benchmark program: the environment table needs processes of
// its own, since the OpenMP runtime reads its environment once, at start.
#include "runner/cpu_threads.h"

#include "../examples/kws_graph.h"

#include <quorvex/runner.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
int omp_get_max_threads(void);
int omp_get_num_procs(void);
}

namespace {

using clock_type = std::chrono::steady_clock;
using quorvex::DeviceType;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// ---------------------------------------------------------------------------
// The cases: the demo graph's step and one Conv1D

// A CPU-ware runner with one Conv1D of `positions` outputs over `channels`
// channels, kernel 3, `filters` filters, ReLU.
std::unique_ptr<quorvex::Runner> conv_runner(int positions, int channels, int filters) {
  constexpr int kKernel = 3;
  const int frequencies = positions + kKernel - 1;
  quorvex::builder::GraphBuilder b("conv");
  const auto x = b.input("x", {1, frequencies, channels}, kws::kActScale);
  quorvex::builder::Conv conv;
  conv.out_channels = filters;
  conv.kernel = kKernel;
  conv.weights = kws::weights(static_cast<std::size_t>(filters * channels * kKernel), 0.1f, 2);
  conv.bias = kws::weights(static_cast<std::size_t>(filters), 0.1f, 3);
  conv.activation = quorvex::builder::Act::Relu;
  conv.out_scale = kws::kActScale;
  b.conv1d("y", x, conv);
  auto runner = b.build("DNNL");
  kws::write(*runner, "x", kws::weights(static_cast<std::size_t>(frequencies * channels), 1.0f, 1));
  return runner;
}

// One timed unit of a case.
struct Case {
  std::unique_ptr<quorvex::Runner> runner;
  std::function<void(int)> step;
};

Case make_case(const std::string& name) {
  Case c;
  if (name == "demo") {
    c.runner = kws::build("DNNL");
    auto x = std::make_shared<std::vector<float>>();
    auto y = std::make_shared<std::vector<float>>();
    quorvex::Runner* runner = c.runner.get();
    c.step = [runner, x, y](int step) { kws::step(*runner, step, DeviceType::DNNL, *x, *y); };
  } else {
    c.runner = conv_runner(64, 64, 64);
    quorvex::Runner* runner = c.runner.get();
    c.step = [runner](int step) { runner->execute(step, DeviceType::DNNL); };
  }
  return c;
}

// Mean microseconds per step over `seconds` of steps, after a warm-up.
double mean_step_us(Case& c, double seconds) {
  int step = 0;
  for (; step < 20; ++step) c.step(step);
  const auto start = clock_type::now();
  int steps = 0;
  while (seconds_since(start) < seconds) {
    c.step(step++);
    ++steps;
  }
  return seconds_since(start) * 1e6 / steps;
}

// ---------------------------------------------------------------------------
// 1. The mechanism's cost

double scope_ns(int threads) {
  constexpr int kRounds = 5000000;
  const auto start = clock_type::now();
  for (int i = 0; i < kRounds; ++i) {
    const quorvex::runtime::CpuThreadScope scope(threads);
    asm volatile("" ::: "memory");
  }
  return seconds_since(start) * 1e9 / kRounds;
}

void print_mechanism() {
  const int host = omp_get_max_threads();
  std::printf("\n1. Thread-count scope around one oneDNN call (host setting %d)\n", host);
  std::printf("   host already at the chosen count (read only):  %.1f ns\n", scope_ns(host));
  std::printf("   host at another count (read, set, restore):     %.1f ns\n",
              scope_ns(host == 1 ? 2 : 1));
  std::printf("   (the demo step runs 3 primitives, one scope each)\n");
}

// ---------------------------------------------------------------------------
// 2. Where a team pays off

void print_threshold() {
  struct Shape {
    int positions, channels, filters;
  };
  const std::vector<Shape> shapes{{64, 64, 64},    {128, 128, 128}, {256, 128, 128},
                                  {256, 256, 256}, {512, 256, 256}, {1024, 256, 256}};
  const std::vector<int> teams{1, 2, 4, 8};
  std::printf("\n2. One Conv1D (kernel 3) per thread count: median of 5 timings, us per execute\n");
  std::printf("   %-16s %12s", "positions x c x k", "MACs");
  for (int team : teams) std::printf("  %8d thr", team);
  std::printf("   best\n");
  for (const Shape& s : shapes) {
    const double macs = 3.0 * s.positions * s.channels * s.filters;
    std::printf("   %4d x %3d x %3d %12.0f", s.positions, s.channels, s.filters, macs);
    int best_team = 1;
    double best = 1e300;
    for (int team : teams) {
      quorvex::set_cpu_threads(team);
      auto runner = conv_runner(s.positions, s.channels, s.filters);
      runner->execute(DeviceType::DNNL);
      // Each timing is bounded in time: a team that waits for descheduled
      // members can take milliseconds per execution.
      std::vector<double> timings;
      for (int repetition = 0; repetition < 5; ++repetition) {
        const auto start = clock_type::now();
        int rounds = 0;
        while (rounds < 3 || seconds_since(start) < 0.03) {
          runner->execute(DeviceType::DNNL);
          ++rounds;
        }
        timings.push_back(seconds_since(start) * 1e6 / rounds);
      }
      std::sort(timings.begin(), timings.end());
      const double median = timings[timings.size() / 2];
      if (median < best) best = median, best_team = team;
      std::printf("  %12.1f", median);
    }
    std::printf("   %d\n", best_team);
  }
  quorvex::set_cpu_threads(0);
  std::printf("   automatic: one thread below %lld MACs, then one per %lld, at most %d\n",
              static_cast<long long>(2 * quorvex::runtime::kWorkPerCpuThread),
              static_cast<long long>(quorvex::runtime::kWorkPerCpuThread),
              quorvex::runtime::kMaxAutomaticCpuThreads);
}

// ---------------------------------------------------------------------------
// 3. The host's environment: OMP_NUM_THREADS unset against 1, idle and busy

constexpr double kLoadTaskSeconds = 0.02;  // one short-lived CPU-bound process
constexpr unsigned kLoadLimitSeconds = 120;  // a load process never outlives this

void spin_for(double seconds) {
  const auto start = clock_type::now();
  volatile std::uint64_t sink = 0;
  while (seconds_since(start) < seconds) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
}

volatile sig_atomic_t g_stop_load = 0;
void stop_load(int) { g_stop_load = 1; }

// One CPU kept busy: a process that starts one short CPU-bound process after
// another, as a parallel build does, until it is stopped (or its time limit
// is reached, or the benchmark is gone).
pid_t start_load_slot() {
  const pid_t slot = fork();
  if (slot != 0) return slot;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGTERM, stop_load);
  alarm(kLoadLimitSeconds);
  while (!g_stop_load) {
    const pid_t task = fork();
    if (task == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      spin_for(kLoadTaskSeconds);
      _exit(0);
    }
    if (task > 0) waitpid(task, nullptr, 0);
  }
  _exit(0);
}

void stop_load_slots(std::vector<pid_t>& slots) {
  for (pid_t slot : slots) kill(slot, SIGTERM);
  for (pid_t slot : slots) waitpid(slot, nullptr, 0);
  slots.clear();
}

// Runs this program with `--child case seconds` with OMP_NUM_THREADS unset
// or set to 1 and returns the mean microseconds per step it reports; a
// child that takes far too long counts as its time limit.
double child_step_us(const std::string& name, bool omp_one, double seconds) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (omp_one) {
      setenv("OMP_NUM_THREADS", "1", 1);
    } else {
      unsetenv("OMP_NUM_THREADS");
    }
    const std::string time = std::to_string(seconds);
    execl("/proc/self/exe", "bench_cpu_threads", "--child", name.c_str(), time.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // Bounded: a child still running after a minute is stopped and reported
  // as a minute per step.
  constexpr double kChildLimitSeconds = 60;
  const auto start = clock_type::now();
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (seconds_since(start) > kChildLimitSeconds) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      close(out[0]);
      return kChildLimitSeconds * 1e6;
    }
    usleep(10000);
  }
  char text[64] = {};
  const ssize_t got = read(out[0], text, sizeof text - 1);
  close(out[0]);
  return got > 0 ? std::atof(text) : -1;
}

void print_environment() {
  constexpr int kRuns = 8;
  constexpr double kSeconds = 0.5;
  const int others = std::max(1, omp_get_num_procs() - 1);
  std::printf("\n3. OMP_NUM_THREADS unset against OMP_NUM_THREADS=1 (worst of %d runs, each the mean "
              "over %.1f s of steps), us per step\n", kRuns, kSeconds);
  std::printf("   %-44s %10s %10s %7s  %s\n", "case", "unset", "=1", "ratio", "goal <= 1.15");
  for (bool busy : {false, true}) {
    std::vector<pid_t> slots;
    if (busy) {
      for (int i = 0; i < others; ++i) slots.push_back(start_load_slot());
      spin_for(0.2);  // let the load settle in
    }
    for (const char* name : {"demo", "conv"}) {
      // A second series with OMP_NUM_THREADS=1 runs the same code as the
      // first: its ratio is the machine's noise for this many runs.
      std::vector<double> unset, one, again;
      for (int run = 0; run < kRuns; ++run) {
        // Rotating which goes first shares the machine's moods fairly.
        for (int slot = 0; slot < 3; ++slot) {
          const int which = (slot + run) % 3;
          const double us = child_step_us(name, which != 0, kSeconds);
          (which == 0 ? unset : which == 1 ? one : again).push_back(us);
        }
      }
      for (auto* series : {&unset, &one, &again}) std::sort(series->begin(), series->end());
      const double ratio = unset.back() / one.back();
      const std::string what = std::string(std::strcmp(name, "demo") == 0
                                                ? "demo step"
                                                : "Conv1D 64x64x3x64, execute") +
                               (busy ? ", busy (" + std::to_string(others) + " CPUs)" : ", idle");
      std::printf("   %-44s %10.1f %10.1f %7.2f  %-4s   (medians %.1f, %.1f; =1 twice: %.2f)\n",
                  what.c_str(), unset.back(), one.back(), ratio, ratio <= 1.15 ? "ok" : "MISS",
                  unset[unset.size() / 2], one[one.size() / 2], again.back() / one.back());
    }
    stop_load_slots(slots);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    Case c = make_case(argv[2]);
    std::printf("%.3f\n", mean_step_us(c, std::atof(argv[3])));
    return 0;
  }
  std::printf("CPU ware thread count: %d processors, load average ", omp_get_num_procs());
  std::fflush(stdout);
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, load) != nullptr) std::printf("%s", text);
    std::fclose(load);
  }
  print_environment();
  print_mechanism();
  print_threshold();
  return 0;
}
