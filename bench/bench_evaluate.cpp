// `quorvex evaluate` over the keyword-spotting example's fixtures (its
// trained model, one held-out clip of each class and a stretch of a
// negative stream).
//
// BM_EvaluateLocal: the worker processes' scaling, the files listed 40
// times over; `scaling` is the throughput against one process (the first
// run), the goal at least 0.8 x the process count, up to the cores.
//
// BM_ClipsPerSecond: one process, GNA_SW, the 12 clips listed 40 times
// over, as clips per second, side by side with ONNX Runtime's whole-clip
// run (1 thread, batch 1; `ort_clips_per_s`, from bench/peers/ort_window.js
// when node and the npm package are there), `vs_ort` the ratio and
// `goal_vs_ort` 1.0:
//   frame            the frame-mode import (one inference per clip);
//   stream_B1/16/64  stream-mode imports of 1, 16 and 64 parallel streams
//                    (B clips in flight, one per stream), against PyTorch's
//                    outputs (a reference directory);
//   stream_B1_ware_DNNL  the one-stream model against ware:DNNL.
// Every import takes the clips as calibration. Each run loads the model
// once (`load_and_one_clip_ms` shows that share).
#include "evaluate.h"
#include "npy.h"

#include <quorvex/onnx.h>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace host = quorvex::host;

const std::string kData = QUORVEX_EVALUATE_DATA;
const std::string kPeers = QUORVEX_PEERS_DIR;
double g_single_rate = 0.0;
std::string g_fixture_dir;  // the models and clips made for this run, removed at its end

std::vector<host::FileTask> tasks_of(const host::Labels& labels, const std::vector<std::string>& files, int times) {
  std::vector<host::FileTask> out;
  for (int i = 0; i < times; ++i) {
    for (const std::string& f : files) out.push_back(host::task_of(labels, f));
  }
  return out;
}

void BM_EvaluateLocal(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  host::EvaluateOptions options;
  options.model = kData + "/kws.qvm";
  options.labels = kData + "/labels.txt";
  options = host::resolve_options(options);
  host::Labels labels;
  host::prepare_options(options, labels);
  std::vector<std::string> once = host::list_inputs(kData + "/clips");
  once.push_back(kData + "/streams/stream.npy");
  const std::vector<host::FileTask> files = tasks_of(labels, once, 40);

  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto results = host::evaluate_local(options, files, processes);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(results);
  }
  const double rate = static_cast<double>(state.iterations() * files.size()) / seconds;
  if (processes == 1) g_single_rate = rate;
  state.counters["files_per_s"] = rate;
  if (g_single_rate > 0) state.counters["scaling"] = rate / g_single_rate;
  state.counters["goal"] = 0.8 * processes;
}

// The frame-mode fixture, made once: the ONNX file imported for clips of
// 98 frames (the clips as calibration), each clip as one (1, 1, 40, 98)
// inference, and the ONNX float model's outputs as reference files.
struct FrameFixture {
  std::string dir, model, reference;
  std::vector<std::string> clips;
};

void save_npy(const std::string& path, const quorvex::npy::Array& array) {
  const std::vector<std::uint8_t> bytes = quorvex::npy::serialize(array);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> floats(const quorvex::npy::Array& a) {
  std::vector<float> v(a.element_count());
  std::copy_n(reinterpret_cast<const float*>(a.data.data()), v.size(), v.data());
  return v;
}

quorvex::npy::Array array_of(const std::vector<float>& v, std::vector<std::size_t> shape) {
  quorvex::npy::Array a;
  a.shape = std::move(shape);
  a.data.resize(v.size() * 4);
  std::copy_n(reinterpret_cast<const std::uint8_t*>(v.data()), a.data.size(), a.data.data());
  return a;
}

const FrameFixture& frame_fixture() {
  static const FrameFixture fixture = [] {
    FrameFixture f;
    char pattern[] = "/tmp/bench_evaluate_XXXXXX";
    f.dir = ::mkdtemp(pattern);
    g_fixture_dir = f.dir;
    f.model = f.dir + "/frame.qvm";
    f.reference = f.dir + "/reference";
    ::mkdir((f.dir + "/clips").c_str(), 0700);
    ::mkdir(f.reference.c_str(), 0700);
    const std::string onnx_path = kData + "/kws.onnx";
    std::vector<float> calibration;
    const std::vector<std::string> stream_clips = host::list_inputs(kData + "/clips");
    for (const std::string& clip : stream_clips) {
      const quorvex::npy::Array a = quorvex::npy::load(clip);  // (98, 1, 40)
      const std::size_t t_count = a.shape[0], c_count = a.shape[2];
      const std::vector<float> x = floats(a);
      std::vector<float> frame(x.size());
      for (std::size_t t = 0; t < t_count; ++t) {
        for (std::size_t c = 0; c < c_count; ++c) frame[c * t_count + t] = x[t * c_count + c];
      }
      const std::string name = clip.substr(clip.find_last_of('/') + 1);
      f.clips.push_back(f.dir + "/clips/" + name);
      save_npy(f.clips.back(), array_of(frame, {1, 1, c_count, t_count}));
      calibration.insert(calibration.end(), frame.begin(), frame.end());
      const auto ref = quorvex::onnx::reference_run(onnx_path, quorvex::onnx::Mode::Frame, frame,
                                                    static_cast<int>(t_count));
      save_npy(f.reference + "/" + name,
               array_of(ref.front().values, {1, 1, static_cast<std::size_t>(ref.front().channels),
                                              static_cast<std::size_t>(ref.front().length)}));
    }
    quorvex::onnx::ImportOptions options;
    options.mode = quorvex::onnx::Mode::Frame;
    options.length = 98;
    options.calibration = calibration;
    options.calibration_shape = {static_cast<std::int64_t>(stream_clips.size()), 1, 40, 98};
    auto imported = quorvex::onnx::import_file(onnx_path, options);
    imported.runner->save(f.model);
    return f;
  }();
  return fixture;
}

// The stream-mode import of `streams` parallel streams, made once per B in
// the frame fixture's directory, with the clips as calibration.
std::string stream_model(int streams) {
  static std::map<int, std::string> models;
  auto& path = models[streams];
  if (!path.empty()) return path;
  std::vector<float> calibration;
  for (const std::string& clip : host::list_inputs(kData + "/clips")) {
    const std::vector<float> x = floats(quorvex::npy::load(clip));  // (98, 1, 40)
    calibration.insert(calibration.end(), x.begin(), x.end());
  }
  quorvex::onnx::ImportOptions options;
  options.mode = quorvex::onnx::Mode::Stream;
  options.streams = streams;
  options.calibration = calibration;
  options.calibration_shape = {static_cast<std::int64_t>(calibration.size() / 40), 1, 40};
  path = frame_fixture().dir + "/stream" + std::to_string(streams) + ".qvm";
  quorvex::onnx::import_file(kData + "/kws.onnx", options).runner->save(path);
  return path;
}

// ONNX Runtime's whole-clip run: the median microseconds of one call.
std::optional<double> ort_clip_us() {
  static const std::optional<double> us = []() -> std::optional<double> {
    struct stat info {};
    if (::stat((kPeers + "/node_modules/onnxruntime-node/package.json").c_str(), &info) != 0) return std::nullopt;
    std::vector<std::string> args{"node", kPeers + "/ort_window.js", kData + "/kws.onnx", "40", "98", "3000"};
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t child = 0;
    const int started = ::posix_spawnp(&child, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while (started == 0 && (n = ::read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    if (started != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::nullopt;
    }
    double median = 0, fastest = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &median, &fastest) != 2 || !(median > 0)) return std::nullopt;
    return median;
  }();
  return us;
}

// Arg: the parallel streams of a stream-mode model, 0 for frame mode; a
// negative count: that model against ware:DNNL.
void BM_ClipsPerSecond(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  host::EvaluateOptions options;
  std::vector<std::string> clips;
  if (streams == 0) {
    const FrameFixture& f = frame_fixture();
    options.model = f.model;
    options.reference = f.reference;
    clips = f.clips;
  } else {
    options.model = stream_model(std::abs(streams));
    options.reference = streams < 0 ? "ware:DNNL" : kData + "/reference";
    clips = host::list_inputs(kData + "/clips");
  }
  options.labels = kData + "/labels.txt";
  options = host::resolve_options(options);
  host::Labels labels;
  host::prepare_options(options, labels);
  const std::vector<host::FileTask> files = tasks_of(labels, clips, 40);
  // The model's load and one clip, which every run pays once.
  const auto first = std::chrono::steady_clock::now();
  host::evaluate_local(options, {files.front()}, 1);
  state.counters["load_and_one_clip_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto results = host::evaluate_local(options, files, 1);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& r : results) {
      if (!r.error.empty()) state.SkipWithError(r.error.c_str());
    }
    benchmark::DoNotOptimize(results);
  }
  const double rate = static_cast<double>(state.iterations() * files.size()) / seconds;
  state.counters["clips_per_s"] = rate;
  if (const auto us = ort_clip_us()) {
    state.counters["ort_clips_per_s"] = 1e6 / *us;
    state.counters["vs_ort"] = rate / (1e6 / *us);
  }
  if (streams >= 0) state.counters["goal_vs_ort"] = 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto* b = benchmark::RegisterBenchmark("BM_EvaluateLocal", BM_EvaluateLocal);
  for (int n = 1; n < cores; n *= 2) b->Arg(n);
  b->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  const std::pair<const char*, int> modes[] = {{"frame", 0},       {"stream_B1", 1},          {"stream_B16", 16},
                                               {"stream_B64", 64}, {"stream_B1_ware_DNNL", -1}};
  for (const auto& mode : modes) {
    benchmark::RegisterBenchmark((std::string("BM_ClipsPerSecond/") + mode.first).c_str(), BM_ClipsPerSecond)
        ->Arg(mode.second)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_fixture_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_fixture_dir, ignored);
  }
}
