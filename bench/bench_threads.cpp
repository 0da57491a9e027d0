// Runners in parallel threads: N runners of the example's speech model
// (tests/data/evaluate/kws.qvm, loaded from its file), each stepped by a
// thread of its own, on GNA_SW and on DNNL. Each repetition streams
// kStepsPerThread frames through every runner at once; the counters are the
// frames per second of all threads together and `scaling`, that rate
// against one thread of the same ware (the first run of the ware), whose
// goal is 0.8 x the thread count up to the machine's cores. On a shared
// machine the threads may not all get a core; `cpu_efficiency` tells
// contention from that: the frames per CPU-second of the threads (each
// thread's own CPU time, summed) against one thread's. Then 1,000
// runners of the model in one process, with the device memory they hold.
#include <gna2sim/gna2sim_control.h>
#include <quorvex/quorvex.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

using quorvex::DeviceType;
using Clock = std::chrono::steady_clock;

const std::string kModel = std::string(QUORVEX_TEST_DATA_DIR) + "/evaluate/kws.qvm";
constexpr int kStepsPerThread = 2000;
constexpr int kFeatures = 40;

std::map<std::string, double> g_single_rate;
std::map<std::string, double> g_single_cpu_rate;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Subject {
  std::unique_ptr<quorvex::Runner> runner;
  DeviceType device = DeviceType::DNNL;
  float* input = nullptr;
  int step = 0;

  explicit Subject(const std::string& ware) : runner(quorvex::Runner::create("kws", ware)) {
    runner->load(kModel);
    device = ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
    input = reinterpret_cast<float*>(runner->get_tensor_data_ptr("x", DeviceType::DNNL));
  }

  void stream(int steps) {
    for (int i = 0; i < steps; ++i, ++step) {
      for (int f = 0; f < kFeatures; ++f) input[f] = static_cast<float>((step * 7 + f * 3) % 17) * 0.05f - 0.4f;
      runner->set_tensor_current_device("x", DeviceType::DNNL);
      runner->execute(step, device);
      runner->tensor_on_device("y", DeviceType::DNNL);
      benchmark::DoNotOptimize(runner->get_tensor_data_ptr("y", DeviceType::DNNL));
    }
  }
};

void BM_Threads(benchmark::State& state, const std::string& ware) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Subject>> subjects;
  for (int t = 0; t < threads; ++t) {
    subjects.push_back(std::make_unique<Subject>(ware));
    subjects.back()->stream(50);  // warm: models made, pages touched
  }
  double seconds = 0.0;
  std::vector<double> cpu(static_cast<std::size_t>(threads), 0.0);
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
      hosts.emplace_back([&, t] {
        ++ready;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        const double cpu_start = thread_cpu_seconds();
        subjects[static_cast<std::size_t>(t)]->stream(kStepsPerThread);
        cpu[static_cast<std::size_t>(t)] += thread_cpu_seconds() - cpu_start;
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& host : hosts) host.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  const double rate = static_cast<double>(state.iterations()) * threads * kStepsPerThread / seconds;
  double cpu_seconds = 0.0;
  for (double c : cpu) cpu_seconds += c;
  const double cpu_rate = cpu_seconds > 0 ? static_cast<double>(state.iterations()) * threads * kStepsPerThread / cpu_seconds : 0.0;
  if (threads == 1) g_single_rate[ware] = rate;
  if (threads == 1) g_single_cpu_rate[ware] = cpu_rate;
  state.counters["threads"] = threads;
  state.counters["frames_per_s"] = rate;
  const auto single = g_single_rate.find(ware);
  if (single != g_single_rate.end()) state.counters["scaling"] = rate / single->second;
  const auto single_cpu = g_single_cpu_rate.find(ware);
  if (single_cpu != g_single_cpu_rate.end() && single_cpu->second > 0)
    state.counters["cpu_efficiency"] = cpu_rate / single_cpu->second;
  state.counters["goal"] = 0.8 * threads;
}

// Many runners in one process: N runners of the speech model on GNA_SW,
// stepped in turn by one thread (each a real-time stream). Counters: the
// device memory they hold (MiB), and the frames per second of all of them.
void BM_ManyRunners(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Subject>> subjects;
  for (int i = 0; i < count; ++i) subjects.push_back(std::make_unique<Subject>("GNA_SW"));
  state.counters["device_mib"] = static_cast<double>(gna2sim::memory_in_use()) / (1 << 20);
  constexpr int kRounds = 20;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (auto& subject : subjects) subject->stream(1);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  state.counters["runners"] = count;
  state.counters["frames_per_s"] = static_cast<double>(state.iterations()) * kRounds * count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const char* ware : {"GNA_SW", "DNNL"}) {
    auto* b = benchmark::RegisterBenchmark((std::string("threads/") + ware).c_str(), BM_Threads, std::string(ware));
    for (int n = 1; n <= std::min(cores, 8); n *= 2) b->Arg(n);
    b->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("runners/GNA_SW", BM_ManyRunners)
      ->Arg(1000)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
