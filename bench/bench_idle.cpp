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
#include "npy.h"
#include "runner/runner_impl.h"
#include "runner/runtime.h"

#include "../examples/kws_graph.h"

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

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

std::vector<float> floats_of(const quorvex::npy::Array& array) {
  std::vector<float> values(array.element_count());
  std::memcpy(values.data(), array.data.data(), values.size() * sizeof(float));
  return values;
}

// One runner stepped as a host streams it (as bench_imported steps it).
struct Stream {
  std::unique_ptr<quorvex::Runner> runner;
  DeviceType device = DeviceType::DNNL;
  std::string input;
  std::vector<std::string> outputs;
  std::vector<float> frames;
  std::size_t frame_values = 0;
  float* target = nullptr;
  int step = 0;
  volatile std::uint64_t sink = 0;

  void run_step() {
    const std::size_t count = frames.size() / frame_values;
    std::memcpy(target, frames.data() + static_cast<std::size_t>(step) % count * frame_values,
                frame_values * sizeof(float));
    runner->set_tensor_current_device(input, DeviceType::DNNL);
    runner->execute(step++, device);
    for (const std::string& output : outputs) runner->tensor_on_device(output, DeviceType::DNNL);
  }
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
  stream->device = ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
  if (name == "demo") {
    stream->runner = kws::build(ware);
    stream->input = "x";
    stream->outputs = {"y"};
    for (int step = 0; step < 64; ++step) {
      const std::vector<float> frame = kws::frame(step);
      stream->frames.insert(stream->frames.end(), frame.begin(), frame.end());
      stream->frame_values = frame.size();
    }
  } else {
    const std::string path = std::string(QUORVEX_TEST_DATA_DIR) + "/onnx/" + name;
    const quorvex::npy::Array calibration = quorvex::npy::load(path + ".cal.npy");
    const quorvex::npy::Array test = quorvex::npy::load(path + ".in.npy");
    quorvex::onnx::ImportOptions options;
    options.mode = quorvex::onnx::Mode::Stream;
    options.ware = ware;
    options.calibration = floats_of(calibration);
    for (std::size_t d : calibration.shape) options.calibration_shape.push_back(static_cast<std::int64_t>(d));
    quorvex::onnx::ImportResult imported = quorvex::onnx::import_file(path + ".onnx", options);
    stream->runner = std::move(imported.runner);
    stream->input = imported.input.name;
    for (const quorvex::onnx::IoTensor& output : imported.outputs) stream->outputs.push_back(output.name);
    stream->frames = floats_of(test);
    stream->frame_values = test.shape.empty() ? 1 : test.element_count() / test.shape[0];
  }
  stream->target = reinterpret_cast<float*>(stream->runner->get_tensor_data_ptr(stream->input, DeviceType::DNNL));
  if (stream->target == nullptr) throw std::runtime_error("bench_idle: the input has no CPU copy");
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
