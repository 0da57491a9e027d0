// Parallel streams in one runner: the speech example's model imported in
// stream mode with ImportOptions::streams = 64 against the same import with
// one stream, both on GNA_SW, stepped back to back over the fixture's
// negative stream (each of the 64 streams at its own offset in it).
//
// Counters: frames_per_s (wall) and frames_per_cpu_s (frames per second of
// the process's CPU time: the caller and the device's worker thread, so
// per core); `identical` is 1 when, over the first 98 steps, every stream's
// outputs equalled a one-stream runner's fed the same frames bit for bit
// (0 fails the run). The goal: 64 streams carry >= 10 x the frames per CPU
// second of one stream.
#include "npy.h"

#include <quorvex/onnx.h>
#include <quorvex/stream.h>
#include <quorvex/tensor_io.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quorvex;

constexpr int kStreams = 64;
constexpr int kCheckedSteps = 98;
const std::string kData = std::string(QUORVEX_TEST_DATA_DIR) + "/evaluate";

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Frames {
  std::vector<float> values;  // (T, C)
  std::size_t channels = 0, count = 0;
  const float* at(std::size_t step, int stream) const {
    return values.data() + ((step + static_cast<std::size_t>(stream) * 37) % count) * channels;
  }
};

const Frames& frames() {
  static const Frames f = [] {
    const npy::Array array = npy::load(kData + "/streams/stream.npy");
    Frames out;
    out.count = array.shape.at(0);
    out.channels = array.element_count() / out.count;
    out.values.resize(array.element_count());
    std::memcpy(out.values.data(), array.data.data(), out.values.size() * sizeof(float));
    return out;
  }();
  return f;
}

onnx::ImportResult import(int streams) {
  const Frames& f = frames();
  onnx::ImportOptions options;
  options.mode = onnx::Mode::Stream;
  options.ware = "GNA_SW";
  options.streams = streams;
  options.calibration = f.values;
  options.calibration_shape = {static_cast<std::int64_t>(f.count), 1, static_cast<std::int64_t>(f.channels)};
  return onnx::import_file(kData + "/kws.onnx", options);
}

// One step of `streams` streams: write, execute, read every output.
void step(onnx::ImportResult& model, int streams, std::size_t at, std::vector<float>& rows,
          std::vector<std::vector<float>>& outputs) {
  const Frames& f = frames();
  for (int b = 0; b < streams; ++b)
    std::memcpy(rows.data() + static_cast<std::size_t>(b) * f.channels, f.at(at, b), f.channels * sizeof(float));
  write_streams(*model.runner, model.input.name, rows);
  model.runner->execute(static_cast<int>(at), DeviceType::GNA2);
  outputs.resize(model.outputs.size());
  for (std::size_t o = 0; o < model.outputs.size(); ++o) outputs[o] = read_streams(*model.runner, model.outputs[o].name);
}

bool identical() {
  onnx::ImportResult many = import(kStreams);
  std::vector<onnx::ImportResult> single;
  for (int b = 0; b < kStreams; ++b) single.push_back(import(1));
  const Frames& f = frames();
  std::vector<float> rows(f.channels * kStreams), one(f.channels);
  std::vector<std::vector<float>> got, want;
  for (int s = 0; s < kCheckedSteps; ++s) {
    const auto at = static_cast<std::size_t>(s);
    step(many, kStreams, at, rows, got);
    for (int b = 0; b < kStreams; ++b) {
      write_tensor(*single[static_cast<std::size_t>(b)].runner, many.input.name,
                   std::vector<float>(f.at(at, b), f.at(at, b) + f.channels));
      single[static_cast<std::size_t>(b)].runner->execute(s, DeviceType::GNA2);
      for (std::size_t o = 0; o < many.outputs.size(); ++o) {
        const std::vector<float> w = read_tensor(*single[static_cast<std::size_t>(b)].runner, many.outputs[o].name);
        if (std::memcmp(w.data(), got[o].data() + static_cast<std::size_t>(b) * w.size(), w.size() * sizeof(float)) != 0)
          return false;
      }
    }
  }
  return true;
}

void run(benchmark::State& state, int streams) {
  onnx::ImportResult model = import(streams);
  std::vector<float> rows(frames().channels * static_cast<std::size_t>(streams));
  std::vector<std::vector<float>> outputs;
  std::size_t at = 0;
  for (int warm = 0; warm < 16; ++warm) step(model, streams, at++, rows, outputs);
  const double cpu_start = cpu_seconds();
  for (auto _ : state) {
    step(model, streams, at++, rows, outputs);
    benchmark::DoNotOptimize(outputs.data());
  }
  const double cpu = cpu_seconds() - cpu_start;
  const double frames_done = static_cast<double>(state.iterations()) * streams;
  state.counters["frames_per_s"] = benchmark::Counter(frames_done, benchmark::Counter::kIsRate);
  state.counters["frames_per_cpu_s"] = cpu > 0 ? frames_done / cpu : 0.0;
  state.counters["streams"] = streams;
}

void BM_OneStream(benchmark::State& state) { run(state, 1); }

void BM_ParallelStreams(benchmark::State& state) {
  static const bool same = identical();
  if (!same) {
    state.SkipWithError("a stream's outputs differ from a one-stream runner's");
    return;
  }
  run(state, kStreams);
  state.counters["identical"] = 1.0;
}

BENCHMARK(BM_OneStream)->Name("streams/one")->UseRealTime();
BENCHMARK(BM_ParallelStreams)->Name("streams/parallel_64")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
