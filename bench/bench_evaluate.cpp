// Local evaluation scaling: `quorvex evaluate`'s worker processes over the
// keyword-spotting example's fixtures (its trained model, one held-out clip
// of each class and a stretch of a negative stream), the files listed 40
// times over. The counter `scaling` is the throughput against one process
// (the first run); the goal is at least 0.8 x the process count, up to the
// machine's cores.
#include "evaluate.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kData = QUORVEX_EVALUATE_DATA;
double g_single_rate = 0.0;

void BM_EvaluateLocal(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  quorvex::host::EvaluateOptions options;
  options.model = kData + "/kws.qvm";
  options.labels = kData + "/labels.txt";
  options = quorvex::host::resolve_options(options);
  const quorvex::host::Labels labels = quorvex::host::read_labels(options.labels);
  options.classes = labels.classes;
  std::vector<std::string> once = quorvex::host::list_inputs(kData + "/clips");
  once.push_back(kData + "/streams/stream.npy");
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.insert(files.end(), once.begin(), once.end());

  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto results = quorvex::host::evaluate_local(options, files, labels, processes);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(results);
  }
  const double rate = static_cast<double>(state.iterations() * files.size()) / seconds;
  if (processes == 1) g_single_rate = rate;
  state.counters["files_per_s"] = rate;
  if (g_single_rate > 0) state.counters["scaling"] = rate / g_single_rate;
  state.counters["goal"] = 0.8 * processes;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto* b = benchmark::RegisterBenchmark("BM_EvaluateLocal", BM_EvaluateLocal);
  for (int n = 1; n < cores; n *= 2) b->Arg(n);
  b->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
