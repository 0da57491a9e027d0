// The worker hand-off: the round trip of a task posted to the accelerator's
// worker thread, against a bare mutex + condition-variable round trip
// between two threads, free and with both threads pinned to one CPU; and the
// CPU the two threads spend while a device steps every 10 ms.
//
// Each benchmark times every round trip and reports the median (p50_us) and
// the 90th percentile (p90_us) as counters; the run-bench table reads p50.
#include "chain_graph.h"  // also the example programs' streaming graph
#include "gna_device/gna2_runtime.h"
#include "pinned_cpu.h"

#include "runner/ops/op_base.h"
#include "runner/runner_impl.h"
#include "runner/runtime.h"

#include <quorvex/onnx.h>
#include <quorvex/runner.h>

#include <gna2sim/gna2_api.h>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvex::runtime::Gna2Runtime;
using Clock = std::chrono::steady_clock;

// Round-trip times of one benchmark run, reported as percentiles.
class Samples {
 public:
  Samples() { m_ns.reserve(1 << 20); }
  void add(Clock::duration d) {
    if (m_ns.size() < m_ns.capacity()) m_ns.push_back(std::chrono::duration<double, std::nano>(d).count());
  }
  void report(benchmark::State& state) {
    if (m_ns.empty()) return;
    std::sort(m_ns.begin(), m_ns.end());
    state.counters["p50_us"] = m_ns[m_ns.size() / 2] / 1000.0;
    state.counters["p90_us"] = m_ns[m_ns.size() * 9 / 10] / 1000.0;
  }

 private:
  std::vector<double> m_ns;
};

using bench::PinnedToOneCpu;

// The bare hand-shake: one mutex, one condition variable, a request flag and
// a done flag; the server blocks whenever it waits.
class CondVarPingPong {
 public:
  CondVarPingPong() : m_thread([this] { serve(); }) {}
  ~CondVarPingPong() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cond.notify_all();
    m_thread.join();
  }
  CondVarPingPong(const CondVarPingPong&) = delete;
  CondVarPingPong& operator=(const CondVarPingPong&) = delete;

  void round_trip() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_requested = true;
    m_done = false;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_done; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_cond.wait(lock, [this] { return m_requested || m_stop; });
      if (m_stop) return;
      m_requested = false;
      m_done = true;
      m_cond.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_requested = false, m_done = false, m_stop = false;
  std::thread m_thread;
};

// Two threads spinning on one atomic each way: the floor of a hand-off.
class SpinPingPong {
 public:
  SpinPingPong() : m_thread([this] { serve(); }) {}
  ~SpinPingPong() {
    m_state.store(kStop);
    m_thread.join();
  }
  SpinPingPong(const SpinPingPong&) = delete;
  SpinPingPong& operator=(const SpinPingPong&) = delete;

  void round_trip() {
    m_state.store(kRequested, std::memory_order_release);
    while (m_state.load(std::memory_order_acquire) != kDone) {
    }
  }

 private:
  enum : int { kIdle, kRequested, kDone, kStop };
  void serve() {
    for (;;) {
      const int state = m_state.load(std::memory_order_acquire);
      if (state == kStop) return;
      if (state == kRequested) m_state.store(kDone, std::memory_order_release);
    }
  }
  std::atomic<int> m_state{kIdle};
  std::thread m_thread;
};

// Busy work on the calling thread, as a step's conversions between groups.
void busy_for(std::chrono::nanoseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
  }
}

template <class Pair>
void ping_pong(benchmark::State& state) {
  Pair pair;
  Samples samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    pair.round_trip();
    samples.add(Clock::now() - start);
  }
  samples.report(state);
}

void BM_CondVarRoundTrip(benchmark::State& state) { ping_pong<CondVarPingPong>(state); }
void BM_SpinRoundTrip(benchmark::State& state) { ping_pong<SpinPingPong>(state); }
void BM_CondVarRoundTripPinned(benchmark::State& state) {
  PinnedToOneCpu pinned;
  ping_pong<CondVarPingPong>(state);
}

// Posts an empty task `state.range(0)` microseconds of poster work apart:
// 0 is back to back (a recorded stream evaluated offline), a few
// microseconds the conversions between the groups of one step.
void post_round_trips(benchmark::State& state) {
  Gna2Runtime gna2("GNA_SW");
  if (!gna2.use_gna) {
    state.SkipWithError("no accelerator device");
    return;
  }
  const std::chrono::microseconds gap(state.range(0));
  Samples samples;
  for (auto _ : state) {
    if (gap.count() > 0) {
      state.PauseTiming();
      busy_for(gap);
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    Gna2Runtime::post([] {});
    samples.add(Clock::now() - start);
  }
  samples.report(state);
}

void BM_PostRoundTrip(benchmark::State& state) { post_round_trips(state); }
void BM_PostRoundTripPinned(benchmark::State& state) {
  PinnedToOneCpu pinned;  // the worker started below inherits the mask
  post_round_trips(state);
}

// A task that runs for `state.range(0)` microseconds (an accelerator request):
// the poster's extra time over the task.
void BM_PostOverheadOverTask(benchmark::State& state) {
  Gna2Runtime gna2("GNA_SW");
  if (!gna2.use_gna) {
    state.SkipWithError("no accelerator device");
    return;
  }
  const std::chrono::microseconds work(state.range(0));
  Samples samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    Gna2Runtime::post([work] { busy_for(work); });
    samples.add(Clock::now() - start - work);
  }
  samples.report(state);
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One post every 10 ms: the CPU time of the whole process (poster and
// worker) per 10 ms frame with a post, less that of a frame that only
// sleeps (on a virtual machine a timer wake-up alone costs tens of
// microseconds), is what the hand-off costs while the device idles. The two
// kinds of frame alternate, so that load changes fall on both. Reported as
// cpu_per_step_us.
void BM_IdleCpuPerStep(benchmark::State& state) {
  Gna2Runtime gna2("GNA_SW");
  if (!gna2.use_gna) {
    state.SkipWithError("no accelerator device");
    return;
  }
  constexpr auto kStep = std::chrono::milliseconds(10);
  double with_post = 0, sleep_only = 0;
  std::int64_t steps = 0;
  for (auto _ : state) {
    double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    Gna2Runtime::post([] {});
    std::this_thread::sleep_for(kStep);
    double end = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    with_post += end - start;
    start = end;
    std::this_thread::sleep_for(kStep);
    sleep_only += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
    ++steps;
  }
  state.counters["cpu_per_step_us"] = (with_post - sleep_only) / static_cast<double>(steps) * 1e6;
  state.counters["sleep_cpu_us"] = sleep_only / static_cast<double>(steps) * 1e6;
}

// The demo graph's GNA_SW step as a live stream takes it: back to back, after
// 10 ms of sleep (the worker asleep too) and after 10 ms of busy waiting on
// the same thread (the CPU kept awake, the caches left to this thread), each
// the median wall time of the step. For scale, the same thread reading the
// step's pools after 10 ms of sleep: what a cold cache costs without any
// hand-off. The kinds of frame alternate. Counters: hot_us,
// after_sleep_us, after_busy_us, pools_after_sleep_us, and the CPU of the
// whole process per step frame beyond a frame that only sleeps
// (extra_cpu_us, the step's own work included) with sleep_cpu_us.
void BM_StepAfterIdle(benchmark::State& state) {
  using quorvex::DeviceType;
  auto runner = kws::build("GNA_SW");
  std::vector<float> x, y;
  int step = 0;
  const auto run_step = [&] { kws::step(*runner, step++, DeviceType::GNA2, x, y); };
  run_step();
  Samples hot, after_sleep, after_busy, pools;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    run_step();
    hot.add(Clock::now() - start);
  }
  const auto* gna_pool = static_cast<const std::uint8_t*>(runner->get_tensor_data_ptr("x", DeviceType::GNA2));
  const auto* dnnl_pool = static_cast<const std::uint8_t*>(runner->get_tensor_data_ptr("x", DeviceType::DNNL));
  const std::size_t gna_bytes = kws::graph().gna2_bytes(), dnnl_bytes = kws::graph().dnnl_bytes();
  constexpr auto kFrame = std::chrono::milliseconds(10);
  double with_step = 0, sleep_only = 0;
  std::int64_t frames = 0;
  volatile std::uint64_t sink = 0;
  for (auto _ : state) {
    double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(kFrame);
    auto step_start = Clock::now();
    run_step();
    after_sleep.add(Clock::now() - step_start);
    with_step += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;

    start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(kFrame);
    sleep_only += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;

    std::this_thread::sleep_for(kFrame);
    step_start = Clock::now();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < gna_bytes; i += 64) sum += gna_pool[i];
    for (std::size_t i = 0; i < dnnl_bytes; i += 64) sum += dnnl_pool[i];
    sink = sink + sum;
    pools.add(Clock::now() - step_start);

    busy_for(kFrame);
    step_start = Clock::now();
    run_step();
    after_busy.add(Clock::now() - step_start);
    ++frames;
  }
  const auto median = [](Samples& samples, benchmark::State& s, const char* name) {
    samples.report(s);
    s.counters[name] = s.counters["p50_us"];
  };
  median(pools, state, "pools_after_sleep_us");
  median(after_busy, state, "after_busy_us");
  median(after_sleep, state, "after_sleep_us");
  median(hot, state, "hot_us");
  state.counters.erase("p50_us");
  state.counters.erase("p90_us");
  const double n = static_cast<double>(frames);
  state.counters["extra_cpu_us"] = (with_step - sleep_only) / n * 1e6;
  state.counters["sleep_cpu_us"] = sleep_only / n * 1e6;
}

// A stream model as a host steps it: writes the input frame's CPU copy,
// executes one step, reads every output on the CPU.
struct SteppedModel {
  std::unique_ptr<quorvex::Runner> runner;
  std::string input;
  std::vector<std::string> outputs;
  std::vector<float> frame;
  int step = 0;

  SteppedModel(std::unique_ptr<quorvex::Runner> r, std::string in, std::vector<std::string> outs)
      : runner(std::move(r)), input(std::move(in)), outputs(std::move(outs)) {
    const auto& tensor = static_cast<quorvex::RunnerImpl&>(*runner).runtime().m_tensors.at(input);
    frame.assign(tensor->m_dnnl_tensor.tensor_bytes / sizeof(float), 0.0f);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.5f * std::sin(0.37f * static_cast<float>(i));
  }
  void run(quorvex::DeviceType device) {
    std::memcpy(runner->get_tensor_data_ptr(input, quorvex::DeviceType::DNNL), frame.data(),
                frame.size() * sizeof(float));
    runner->set_tensor_current_device(input, quorvex::DeviceType::DNNL);
    runner->execute(step++, device);
    for (const std::string& output : outputs) runner->tensor_on_device(output, quorvex::DeviceType::DNNL);
  }
};

// The software device's own time per request, from its instrumentation:
// one configuration (and result slot) per request configuration of the
// runner, attached only while kernels are timed.
class KernelTime {
 public:
  explicit KernelTime(quorvex::Runner& runner) {
    for (auto& op : static_cast<quorvex::RunnerImpl&>(runner).runtime().m_operators) {
      if (!op->m_gna2_model_operations.empty()) m_configs.push_back(op->m_gna2_request_config_id);
    }
    m_slots.assign(m_configs.size(), 0);
    Gna2Runtime::post([this] {
      for (std::size_t i = 0; i < m_configs.size(); ++i) {
        Gna2InstrumentationPoint point = Gna2InstrumentationPointExecutionNs;
        std::uint32_t id = 0;
        Gna2InstrumentationConfigCreate(1, &point, &m_slots[i], &id);
        Gna2InstrumentationConfigAssignToRequestConfig(id, m_configs[i]);
      }
    });
  }
  std::size_t requests() const { return m_configs.size(); }
  // Kernel time of the requests since the last call, in microseconds.
  double take_us() {
    std::uint64_t ns = 0;
    for (std::uint64_t& slot : m_slots) ns += std::exchange(slot, 0);
    return static_cast<double>(ns) / 1000.0;
  }

 private:
  std::vector<std::uint32_t> m_configs;
  std::vector<std::uint64_t> m_slots;
};

double median_us(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A GNA_SW step of a model against its kernels and against the DNNL step of
// the same model, back to back (medians of one run), and the GNA_SW step
// after 10 ms of sleep, with the DNNL step after the same sleep for scale.
// Counters: step_us, kernels_us, step_per_kernels, dnnl_step_us,
// step_per_dnnl, after_sleep_us, after_sleep_per_step,
// dnnl_after_sleep_per_step, requests (per step).
template <class Make>
void step_against_kernels(benchmark::State& state, Make make) {
  using quorvex::DeviceType;
  SteppedModel gna = make("GNA_SW");
  SteppedModel dnnl = make("DNNL");
  const auto time_us = [](SteppedModel& model, DeviceType device) {
    const auto start = Clock::now();
    model.run(device);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (int i = 0; i < 200; ++i) {
    gna.run(DeviceType::GNA2);
    dnnl.run(DeviceType::DNNL);
  }
  std::vector<double> gna_steps, dnnl_steps, after_sleep;
  for (auto _ : state) {
    // Alternating runs of each, so that a neighbour's load falls on both.
    for (int i = 0; i < 200; ++i) gna_steps.push_back(time_us(gna, DeviceType::GNA2));
    for (int i = 0; i < 200; ++i) dnnl_steps.push_back(time_us(dnnl, DeviceType::DNNL));
  }
  // The CPU ware's step after the same sleep: what a cold cache and a
  // woken CPU cost a step that hands nothing over.
  std::vector<double> dnnl_after_sleep;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after_sleep.push_back(time_us(gna, DeviceType::GNA2));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dnnl_after_sleep.push_back(time_us(dnnl, DeviceType::DNNL));
  }
  KernelTime kernels(*gna.runner);
  std::vector<double> kernel_us;
  kernels.take_us();
  for (int i = 0; i < 2000; ++i) {
    gna.run(DeviceType::GNA2);
    kernel_us.push_back(kernels.take_us());
  }
  const double step = median_us(gna_steps), kernel = median_us(kernel_us);
  const double cpu = median_us(dnnl_steps), cold = median_us(after_sleep);
  state.counters["step_us"] = step;
  state.counters["kernels_us"] = kernel;
  state.counters["step_per_kernels"] = kernel > 0 ? step / kernel : 0;
  state.counters["dnnl_step_us"] = cpu;
  state.counters["step_per_dnnl"] = cpu > 0 ? step / cpu : 0;
  state.counters["after_sleep_us"] = cold;
  state.counters["after_sleep_per_step"] = step > 0 ? cold / step : 0;
  const double cpu_cold = median_us(dnnl_after_sleep);
  state.counters["dnnl_after_sleep_per_step"] = cpu > 0 ? cpu_cold / cpu : 0;
  state.counters["requests"] = static_cast<double>(kernels.requests());
}

void BM_DemoAgainstKernels(benchmark::State& state) {
  step_against_kernels(state, [](const char* ware) {
    return SteppedModel(kws::build(ware), "x", {"y"});
  });
}

#ifdef QUORVEX_BENCH_ONNX_FIXTURES
void BM_FixtureAgainstKernels(benchmark::State& state, const char* fixture) {
  const std::string path = std::string(QUORVEX_BENCH_ONNX_FIXTURES) + "/" + fixture + ".onnx";
  step_against_kernels(state, [&](const char* ware) {
    quorvex::onnx::ImportOptions options;
    options.mode = quorvex::onnx::Mode::Stream;
    options.ware = ware;
    quorvex::onnx::ImportResult imported = quorvex::onnx::import_file(path, options);
    std::vector<std::string> outputs;
    for (const auto& output : imported.outputs) outputs.push_back(output.name);
    return SteppedModel(std::move(imported.runner), imported.input.name, outputs);
  });
}
#endif

}  // namespace

BENCHMARK(BM_SpinRoundTrip)->Name("handoff/spin_atomics_round_trip");
BENCHMARK(BM_CondVarRoundTrip)->Name("handoff/condvar_round_trip");
BENCHMARK(BM_PostRoundTrip)->Name("handoff/post_round_trip/back_to_back")->Arg(0);
BENCHMARK(BM_PostRoundTrip)->Name("handoff/post_round_trip/gap_5us")->Arg(5);
BENCHMARK(BM_PostOverheadOverTask)->Name("handoff/post_overhead_over_task/task_20us")->Arg(20);
BENCHMARK(BM_CondVarRoundTripPinned)->Name("handoff/pinned/condvar_round_trip");
BENCHMARK(BM_PostRoundTripPinned)->Name("handoff/pinned/post_round_trip")->Arg(0);
BENCHMARK(BM_IdleCpuPerStep)->Name("handoff/idle_cpu_per_10ms_step")->Iterations(50);
BENCHMARK(BM_StepAfterIdle)->Name("handoff/demo_step_after_idle")->Iterations(60);
BENCHMARK(BM_DemoAgainstKernels)->Name("handoff/step_against_kernels/demo")->Iterations(20);
#ifdef QUORVEX_BENCH_ONNX_FIXTURES
BENCHMARK_CAPTURE(BM_FixtureAgainstKernels, causal, "stream_causal")
    ->Name("handoff/step_against_kernels/stream_causal")->Iterations(20);
BENCHMARK_CAPTURE(BM_FixtureAgainstKernels, long_kernel, "stream_long_kernel")
    ->Name("handoff/step_against_kernels/stream_long_kernel")->Iterations(20);
BENCHMARK_CAPTURE(BM_FixtureAgainstKernels, residual, "stream_residual")
    ->Name("handoff/step_against_kernels/stream_residual")->Iterations(20);
BENCHMARK_CAPTURE(BM_FixtureAgainstKernels, two_outputs, "stream_two_outputs")
    ->Name("handoff/step_against_kernels/stream_two_outputs")->Iterations(20);
#endif

BENCHMARK_MAIN();
