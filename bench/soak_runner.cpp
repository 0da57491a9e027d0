// Long runs of the demo graph, the way an always-on host uses the library:
//
// 1. On each ware, one runner streams the graph for many steps (1,000,000 by
//    default). Resident memory is printed at the start, after a warm-up and
//    at the end; it must not grow. At checkpoints a second runner of the same
//    ware, fed the same last frames, must give exactly the same outputs (the
//    graph's history is the last kWindow frames), so nothing is lost either.
// 2. Runners are created, loaded from a model file, run and destroyed many
//    times (1,000 by default). Device memory in use and the process's thread
//    count must end where they started.
//
//   soak_runner [steps per ware] [cycles] [ware,ware,...]
//
// Exit status 0 when every figure holds, 1 otherwise.
#include "../examples/kws_graph.h"

#include <quorvex/runner.h>

#include <gna2sim/gna2sim_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDefaultSteps = 1000000;
constexpr long kDefaultCycles = 1000;
constexpr long kWarmUpSteps = 1000;
constexpr int kCheckpoints = 10;
constexpr int kStepsPerCycle = 4;
// Resident memory may move by a few pages (allocator bookkeeping, stack);
// a leak of even a few bytes per step over a million steps is far above this.
constexpr long kAllowedGrowthKib = 512;

// A field of /proc/self/status ("VmRSS", "Threads"), as its number.
long proc_status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

long resident_kib() { return proc_status("VmRSS"); }
long thread_count() { return proc_status("Threads"); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

quorvex::DeviceType device_of(const std::string& ware) {
  return ware == "DNNL" ? quorvex::DeviceType::DNNL : quorvex::DeviceType::GNA2;
}

// The outputs of `step` from a runner that has seen only the frames the
// history still holds at that step.
bool matches_fresh_history(quorvex::Runner& verifier, const std::string& ware, long step,
                           const std::vector<float>& y, std::vector<float>& x,
                           std::vector<float>& expected) {
  for (long frame = step - kws::kWindow + 1; frame <= step; ++frame) {
    kws::step(verifier, static_cast<int>(frame), device_of(ware), x, expected);
  }
  return expected == y;
}

bool soak_ware(const std::string& ware, long steps) {
  const long rss_start = resident_kib();
  auto runner = kws::build(ware);
  auto verifier = kws::build(ware);
  std::vector<float> x, y, vx, expected;
  const quorvex::DeviceType device = device_of(ware);
  const long checkpoint_every = steps / kCheckpoints > 0 ? steps / kCheckpoints : 1;
  long rss_warm = rss_start;
  int checks = 0, exact = 0;
  const Clock::time_point start = Clock::now();
  for (long step = 0; step < steps; ++step) {
    // Step numbers stay in int: the stream restarts its numbering, not its
    // history, every 2^30 steps.
    kws::step(*runner, static_cast<int>(step % (1L << 30)), device, x, y);
    if (step + 1 == kWarmUpSteps || (steps < kWarmUpSteps && step == 0)) rss_warm = resident_kib();
    if ((step + 1) % checkpoint_every == 0 && step >= kws::kWindow) {
      ++checks;
      exact += matches_fresh_history(*verifier, ware, step, y, vx, expected) ? 1 : 0;
    }
  }
  const double seconds = seconds_since(start);
  const long rss_end = resident_kib();
  const long growth = rss_end - rss_warm;
  const bool ok = growth <= kAllowedGrowthKib && exact == checks;
  std::printf(
      "soak %-6s %ld steps in %.1f s (%.1f us/step); resident %ld KiB at the start, %ld KiB after "
      "%ld steps, %ld KiB at the end (growth %+ld KiB); checkpoints exact %d/%d: %s\n",
      ware.c_str(), steps, seconds, 1e6 * seconds / static_cast<double>(steps), rss_start,
      rss_warm, steps < kWarmUpSteps ? 1L : kWarmUpSteps, rss_end, growth, exact, checks,
      ok ? "ok" : "FAILED");
  std::fflush(stdout);
  return ok;
}

bool soak_cycles(long cycles, const std::vector<std::string>& wares) {
  std::string model_file;
  {
    auto saved = kws::build("GNA_SW");
    std::ostringstream out;
    saved->save(out);
    model_file = out.str();
  }
  const auto cycle = [&](long index, std::vector<float>& x, std::vector<float>& y) {
    const std::string& ware = wares[static_cast<std::size_t>(index) % wares.size()];
    auto runner = quorvex::Runner::create("kws", ware);
    std::istringstream in(model_file);
    runner->load(in);
    for (int step = 0; step < kStepsPerCycle; ++step) {
      kws::step(*runner, step, device_of(ware), x, y);
    }
  };
  std::vector<float> x, y;
  const long threads_before = thread_count();
  const std::uint64_t device_before = gna2sim::memory_in_use();
  // The first life creates what the process keeps for good (oneDNN's thread
  // pool, its kernel cache); the counts are compared from there on.
  cycle(0, x, y);
  const long threads_start = thread_count();
  const std::uint64_t device_start = gna2sim::memory_in_use();
  const long rss_start = resident_kib();
  const Clock::time_point start = Clock::now();
  for (long index = 1; index <= cycles; ++index) cycle(index, x, y);
  const double seconds = seconds_since(start);
  const long threads_end = thread_count();
  const std::uint64_t device_end = gna2sim::memory_in_use();
  const long rss_end = resident_kib();
  const bool ok = threads_end == threads_start && device_end == device_start &&
                  device_end == device_before && gna2sim::live_models() == 0 &&
                  gna2sim::live_request_configs() == 0 && gna2sim::live_blocks() == 0 &&
                  rss_end - rss_start <= kAllowedGrowthKib;
  std::printf(
      "cycles %ld create/load/execute/destroy in %.1f s (%.2f ms each); device memory in use %llu "
      "bytes before, %llu at the start, %llu at the end; threads %ld before, %ld at the start, %ld "
      "at the end; resident %ld KiB at the start, %ld KiB at the end: %s\n",
      cycles, seconds, 1e3 * seconds / static_cast<double>(cycles),
      static_cast<unsigned long long>(device_before), static_cast<unsigned long long>(device_start),
      static_cast<unsigned long long>(device_end), threads_before, threads_start, threads_end,
      rss_start, rss_end, ok ? "ok" : "FAILED");
  return ok;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  const long steps = argc > 1 ? std::strtol(argv[1], nullptr, 10) : kDefaultSteps;
  const long cycles = argc > 2 ? std::strtol(argv[2], nullptr, 10) : kDefaultCycles;
  const std::vector<std::string> wares = split(argc > 3 ? argv[3] : "GNA_SW,GNA_HW,AUTO,DNNL");
  if (steps <= 0 || cycles <= 0 || wares.empty()) {
    std::fprintf(stderr, "usage: %s [steps per ware] [cycles] [ware,ware,...]\n", argv[0]);
    return 2;
  }
  std::printf("quorvex %s soak: %ld steps on each of %zu wares, then %ld runner lives\n",
              quorvex::info::get_version().c_str(), steps, wares.size(), cycles);
  bool ok = true;
  try {
    for (const std::string& ware : wares) ok = soak_ware(ware, steps) && ok;
    ok = soak_cycles(cycles, wares) && ok;
  } catch (const std::exception& error) {
    std::printf("soak stopped by an error: %s\n", error.what());
    return 1;
  }
  std::printf("soak: %s\n", ok ? "every figure holds" : "FAILED");
  return ok ? 0 : 1;
}
