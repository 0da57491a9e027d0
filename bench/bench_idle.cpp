// What a step that follows 10 ms of idleness pays, and why. The same step
// of a stream model is timed back to back and after preludes that separate
// the causes:
//   sleep       10 ms of sleep (the stream's rate)
//   sleep+spin  10 ms of sleep, then 50 us or 1 ms of spinning: the CPU is
//               awake and at speed again, the caches are as the sleep left
//               them
//   sleep+pools 10 ms of sleep, then every byte of both pools read: the
//               pools are cached again, code, tables and records are not
//   sleep+step  the second step after the sleep: everything warm again
//   busy        10 ms of spinning on the clock: the CPU never idles, but
//               whatever else this machine runs can still take the core
// on the accelerator ware (whose requests run on the calling thread) and on
// the CPU ware (which hands nothing to any worker), free and with the
// stepping thread pinned to one CPU. Every prelude runs once per round, in
// turn, so that a neighbour's load falls on all of them; the figures are
// medians, printed as a table with each one's ratio to the step back to
// back; the "kernel" rows are the GNA_SW step's time inside the software
// device's kernels (the part of a cold step no trimming of the runtime
// removes). Run once by scripts/run-bench after the repeated programs.
#include "gna_device/gna2_runtime.h"
#include "pinned_cpu.h"
#include "runner/runner_impl.h"
#include "runner/runtime.h"
#include "stream_fixture.h"

#include <gna2sim/gna2sim_control.h>
#include <quorvex/onnx.h>
#include <quorvex/quorvex.h>

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvex::DeviceType;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 25;
constexpr auto kIdle = std::chrono::milliseconds(10);

void spin_for(Clock::duration span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
  }
}

// Spins on 512-bit multiply-adds, as the software device's kernels run them.
__attribute__((target("avx512f,avx512bw"))) void spin_avx512_for(Clock::duration span) {
  __m512i acc = _mm512_set1_epi32(1);
  const __m512i a = _mm512_set1_epi16(3);
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i) acc = _mm512_add_epi32(acc, _mm512_madd_epi16(a, a));
  }
  alignas(64) volatile std::int32_t sink[16];
  _mm512_store_si512(const_cast<std::int32_t*>(sink), acc);
}

// Writes `bytes` of a buffer of its own: whatever the step had cached in
// the levels that small is gone, and no time has passed.
void evict(std::size_t bytes) {
  static std::vector<std::uint8_t> buffer(64u << 20);
  for (std::size_t i = 0; i < bytes && i < buffer.size(); i += 64) buffer[i] = static_cast<std::uint8_t>(buffer[i] + 1);
}

using bench::median_of;
using bench::PinnedToOneCpu;

// The stream as bench_imported steps it, with what the preludes need.
struct Stream : bench::Stream {
  volatile std::uint64_t sink = 0;

  double timed_step_us() {
    const std::uint64_t kernels_before = gna2sim::kernel_time_total().nanoseconds;
    const auto start = Clock::now();
    run_step();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    last_kernel_us = static_cast<double>(gna2sim::kernel_time_total().nanoseconds - kernels_before) * 1e-3;
    return us;
  }
  double last_kernel_us = 0;  // of the last timed step, inside the software device's kernels
  void read_pools() {
    quorvex::runtime::Runtime& rt = static_cast<quorvex::RunnerImpl&>(*runner).runtime();
    std::uint64_t sum = 0;
    const auto read = [&sum](const std::uint8_t* base, std::uint32_t bytes) {
      for (std::uint32_t i = 0; i < bytes; i += 64) sum += base[i];
    };
    if (rt.m_gna2_runtime && rt.m_gna2_runtime->mem_base) read(rt.m_gna2_runtime->mem_base, rt.m_gna2_runtime->mem_size);
    if (rt.m_dnnl_runtime && rt.m_dnnl_runtime->mem_base) read(rt.m_dnnl_runtime->mem_base, rt.m_dnnl_runtime->mem_size);
    sink = sink + sum;
  }
};

std::unique_ptr<Stream> open_stream(const std::string& name, const std::string& ware) {
  auto stream = std::make_unique<Stream>();
  bench::open_stream(*stream, "onnx", name, ware);
  for (int i = 0; i < 500; ++i) stream->run_step();
  return stream;
}

struct Prelude {
  const char* name;
  std::function<double(Stream&)> timed;  // the prelude, then the step's time in us
};

const std::vector<Prelude>& preludes() {
  static const std::vector<Prelude> list = {
      {"back to back", [](Stream& s) { s.run_step(); return s.timed_step_us(); }},
      {"sleep", [](Stream& s) { std::this_thread::sleep_for(kIdle); return s.timed_step_us(); }},
      {"sleep+spin 50us",
       [](Stream& s) {
         std::this_thread::sleep_for(kIdle);
         spin_for(std::chrono::microseconds(50));
         return s.timed_step_us();
       }},
      {"sleep+spin 1ms",
       [](Stream& s) {
         std::this_thread::sleep_for(kIdle);
         spin_for(std::chrono::milliseconds(1));
         return s.timed_step_us();
       }},
      {"sleep+pools",
       [](Stream& s) {
         std::this_thread::sleep_for(kIdle);
         s.read_pools();
         return s.timed_step_us();
       }},
      {"sleep+step",
       [](Stream& s) {
         std::this_thread::sleep_for(kIdle);
         s.run_step();
         return s.timed_step_us();
       }},
      {"busy", [](Stream& s) { spin_for(kIdle); return s.timed_step_us(); }},
      {"sleep+zmm 50us",
       [](Stream& s) {
         std::this_thread::sleep_for(kIdle);
         spin_avx512_for(std::chrono::microseconds(50));
         return s.timed_step_us();
       }},
      {"busy 100us", [](Stream& s) { spin_for(std::chrono::microseconds(100)); return s.timed_step_us(); }},
      {"busy 1ms", [](Stream& s) { spin_for(std::chrono::milliseconds(1)); return s.timed_step_us(); }},
      {"evict 2MiB", [](Stream& s) { evict(2u << 20); return s.timed_step_us(); }},
      {"evict 64MiB", [](Stream& s) { evict(64u << 20); return s.timed_step_us(); }},
  };
  return list;
}

// Medians per prelude, for one stream (both wares interleaved per round):
// the GNA_SW step, the DNNL step, and the GNA_SW step's time inside the
// software device's kernels (the clock read around each request is on).
std::vector<std::vector<double>> measure(Stream& gna, Stream& dnnl) {
  const std::size_t n = preludes().size();
  std::vector<std::vector<double>> samples(3 * n);
  gna2sim::set_kernel_timing(true);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t p = 0; p < n; ++p) {
      samples[p].push_back(preludes()[p].timed(gna));
      samples[2 * n + p].push_back(gna.last_kernel_us);
      samples[n + p].push_back(preludes()[p].timed(dnnl));
    }
  }
  gna2sim::set_kernel_timing(false);
  std::vector<std::vector<double>> medians(3, std::vector<double>(n));
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t row = 0; row < 3; ++row) medians[row][p] = median_of(samples[row * n + p]);
  }
  return medians;
}


}  // namespace

int main() {
  const char* subjects[] = {"demo", "stream_causal", "stream_residual", "stream_long_kernel", "stream_kws40"};
  std::printf("bench_idle: a step after 10 ms of idleness, by prelude (median of %d rounds, us; x: over back to back)\n",
              kRounds);
  std::printf("%-19s %-6s %-6s", "subject", "ware", "pinned");
  for (const Prelude& p : preludes()) std::printf(" %16s", p.name);
  std::printf("\n");
  for (const char* name : subjects) {
    auto gna = open_stream(name, "GNA_SW");
    auto dnnl = open_stream(name, "DNNL");
    for (bool pinned : {false, true}) {
      std::unique_ptr<PinnedToOneCpu> pin;
      if (pinned) pin = std::make_unique<PinnedToOneCpu>();
      const auto medians = measure(*gna, *dnnl);
      for (int ware = 0; ware < 3; ++ware) {
        std::printf("%-19s %-6s %-6s", name, ware == 0 ? "GNA_SW" : ware == 1 ? "DNNL" : "kernel", pinned ? "yes" : "no");
        const double hot = medians[ware][0];  // the kernels' ratio: to their own time back to back
        for (double value : medians[ware]) std::printf(" %8.2f (%5.1fx)", value, hot > 0 ? value / hot : 0.0);
        std::printf("\n");
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
