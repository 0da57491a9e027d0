// Stream models as users bring them: the importer's stream fixtures
// (tests/data/onnx, written by tests/onnx/make_fixtures.py, and the PyTorch
// exports of tests/data/onnx_torch with depthwise or dilated kernels), imported in
// stream mode with their calibration data, and the demo graph, each stepped
// one frame at a time on GNA_SW and on DNNL in one run. For the accelerator
// ware every step's time inside the software device's kernels comes from
// the device's own count (gna2sim_control.h), so a step shows what it costs
// beyond its kernels; the device's own cost per request is its requests run
// directly through the API against their kernel time. When node and the npm
// package onnxruntime-node are there (bench/peers), ONNX Runtime re-runs each
// fixture's receptive-field window on one thread, as a host without
// streaming would for every frame. A table of the figures and their ratios
// follows the runs.
//
// The speech example's trained model (tests/data/evaluate/kws.qvm, saved by
// the importer) is stepped through its 15 s fixture stream; its window for
// ONNX Runtime is cut from kws.onnx.
//
// Each GNA_SW step is also set against its arithmetic floor: the
// multiply-accumulates its requests ran (the device's count) at the rate the
// fastest kernel variant reaches on a large convolution in the same run.
//
// The list of subjects is the table kFixtures: a new stream fixture is one
// more line.
#include "bench_imported_peer.h"
#include "stream_fixture.h"

#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include "../platform/gna2sim/src/kernels.h"
#include <quorvex/describe.h>
#include <quorvex/onnx.h>
#include <quorvex/quorvex.h>
#include <quorvex/stream.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quorvex::DeviceType;
using Clock = std::chrono::steady_clock;

struct Fixture {
  const char* name;  // NAME.onnx, NAME.cal.npy, NAME.in.npy in tests/data/DIR
  const char* what;
  const char* dir = "onnx";  // onnx_torch: the PyTorch exports (tests/onnx/make_torch_fixtures.py)
};

// The speech example's model: a model file, not an import.
constexpr const char* kSpeech = "kws";
constexpr const char* kSpeechDir = "evaluate";

// The demo graph first (not imported), then the stream fixtures.
using bench::kDemo;
constexpr Fixture kFixtures[] = {
    {kDemo, "the demo graph: 32 features, window conv, frequency conv, skip"},
    {"stream_causal", "32 -> 32 -> 16, causal kernels 3 and 4"},
    {"stream_residual", "32 -> 32 -> 32 + skip -> 16, kernels 3, BatchNorm"},
    {"stream_long_kernel", "32 -> 32 -> 16, kernels 9 and 12"},
    {"stream_kws40", "40 -> 64 -> 64 -> 12, causal kernels 3"},
    {"stream_residual_long", "40 -> 64, 3 residual blocks of kernels 9 with BatchNorm, 1 x 1 head to 12"},
    {"dw_separable_stream", "PyTorch: 40 -> 48, depthwise kernel 5, 1 x 1 mix, 1 x 1 head to 12", "onnx_torch"},
    {"tcn_causal", "PyTorch: causal TCN, 24 channels, kernels 3 dilated 1, 2, 4, 1 x 1 head to 8", "onnx_torch"},
    {"multi_branch_stream", "PyTorch: 40 -> 32, Split into kernels 3 and 3 dilated 2, Concat, Slice side path", "onnx_torch"},
    {kSpeech, "examples/kws_speech: the trained keyword model (kws.qvm), its 15 s fixture stream", kSpeechDir},
};

constexpr int kWarmupSteps = 200;
constexpr int kPeerCalls = 2000;

std::string data_path(const Fixture& fixture, const std::string& suffix) {
  return std::string(QUORVEX_TEST_DATA_DIR) + "/" + fixture.dir + "/" + fixture.name + suffix;
}

using bench::median_of;
using bench::Stream;

double micros(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

std::unique_ptr<Stream> open_stream(const Fixture& fixture, const std::string& ware) {
  auto stream = std::make_unique<Stream>();
  if (fixture.name != std::string(kSpeech)) {
    bench::open_stream(*stream, fixture.dir, fixture.name, ware);
    return stream;
  }
  const std::string dir = std::string(QUORVEX_TEST_DATA_DIR) + "/" + kSpeechDir;
  stream->device = ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
  stream->runner = quorvex::Runner::create(kSpeech, ware);
  stream->runner->load(dir + "/kws.qvm");
  const quorvex::GraphIo io = quorvex::graph_io(*stream->runner);
  stream->input = io.inputs.at(0).name;
  for (const quorvex::GraphTensor& output : io.outputs) stream->outputs.push_back(output.name);
  const quorvex::npy::Array frames = quorvex::npy::load(dir + "/streams/stream.npy");
  stream->frames = bench::floats_of(frames);
  stream->frame_values = frames.element_count() / frames.shape.at(0);
  stream->target = reinterpret_cast<float*>(stream->runner->get_tensor_data_ptr(stream->input, DeviceType::DNNL));
  if (stream->target == nullptr) throw std::runtime_error("bench: the speech model's input has no CPU copy");
  return stream;
}

// Both wares of one subject, made on first use, with the request
// configurations the accelerator ware's runner made.
struct Subject {
  std::unique_ptr<Stream> gna_sw, dnnl;
  std::vector<std::uint32_t> configs;
  int convolutions = 0, convolutions_on_accelerator = 0;
};

Subject& subject(const Fixture& fixture) {
  static std::map<std::string, std::unique_ptr<Subject>> subjects;
  std::unique_ptr<Subject>& slot = subjects[fixture.name];
  if (slot) return *slot;
  slot = std::make_unique<Subject>();
  const std::vector<std::uint32_t> before = gna2sim::request_config_ids();
  slot->gna_sw = open_stream(fixture, "GNA_SW");
  slot->dnnl = open_stream(fixture, "DNNL");
  for (Stream* stream : {slot->gna_sw.get(), slot->dnnl.get()}) {
    for (int i = 0; i < kWarmupSteps; ++i) stream->run_step();
  }
  for (std::uint32_t id : gna2sim::request_config_ids()) {
    if (!std::binary_search(before.begin(), before.end(), id)) slot->configs.push_back(id);
  }
  for (const quorvex::OperatorDescription& op : quorvex::describe(*slot->gna_sw->runner).operators) {
    if (op.kind.find("Conv") == std::string::npos) continue;
    ++slot->convolutions;
    slot->convolutions_on_accelerator += op.execute_device == DeviceType::GNA2;
  }
  return *slot;
}

// Every repetition's figures, for the table after the runs.
std::map<std::string, std::map<std::string, std::vector<double>>> g_figures;

void note(benchmark::State& state, const Fixture& fixture, const std::string& figure, double value) {
  state.counters[figure] = value;
  g_figures[fixture.name][figure].push_back(value);
}

// Steps alternate: one timed as a host runs it, the device's kernel timing
// off; the next with the timing on, for its time inside the kernels (the
// clock reads around every request, and the counts read around the step,
// would otherwise count as the step's own cost).
void BM_AcceleratorStep(benchmark::State& state, const Fixture& fixture) {
  Subject& s = subject(fixture);
  std::vector<double> steps, kernels;
  std::uint64_t requests = 0, macs = 0;
  bool timing = false;
  for (auto _ : state) {
    if (timing) {
      gna2sim::set_kernel_timing(true);
      const gna2sim::KernelTime before = gna2sim::kernel_time_total();
      s.gna_sw->run_step();
      const gna2sim::KernelTime after = gna2sim::kernel_time_total();
      gna2sim::set_kernel_timing(false);
      kernels.push_back(static_cast<double>(after.nanoseconds - before.nanoseconds) * 1e-3);
      requests += after.requests - before.requests;
      macs += after.macs - before.macs;
    } else {
      const auto start = Clock::now();
      s.gna_sw->run_step();
      steps.push_back(micros(Clock::now() - start));
    }
    timing = !timing;
  }
  const double step = median_of(steps), kernel = median_of(kernels);
  note(state, fixture, "step_us", step);
  note(state, fixture, "kernel_us", kernel);
  note(state, fixture, "step_over_kernel", kernel > 0 ? step / kernel : 0);
  note(state, fixture, "requests", kernels.empty() ? 0.0 : static_cast<double>(requests) / static_cast<double>(kernels.size()));
  note(state, fixture, "macs", kernels.empty() ? 0.0 : static_cast<double>(macs) / static_cast<double>(kernels.size()));
  note(state, fixture, "convolutions_on_accelerator", s.convolutions_on_accelerator);
  note(state, fixture, "convolutions", s.convolutions);
}

void BM_CpuStep(benchmark::State& state, const Fixture& fixture) {
  Subject& s = subject(fixture);
  std::vector<double> steps;
  for (auto _ : state) {
    const auto start = Clock::now();
    s.dnnl->run_step();
    steps.push_back(micros(Clock::now() - start));
  }
  note(state, fixture, "cpu_step_us", median_of(steps));
}

// The device's own cost per request: the step's requests enqueued and
// waited for directly (the worker idles meanwhile), against the time their
// kernels took. Each runs again on what the last step left (a history it
// shifts moves on once more): the streams' outputs are timed here, never
// checked.
void BM_DeviceRequest(benchmark::State& state, const Fixture& fixture) {
  Subject& s = subject(fixture);
  if (s.configs.empty()) {
    state.SkipWithError("no accelerator requests");
    return;
  }
  std::vector<double> beyond;
  gna2sim::set_kernel_timing(true);
  for (auto _ : state) {
    for (std::uint32_t config : s.configs) {
      const gna2sim::KernelTime before = gna2sim::kernel_time(config);
      const auto start = Clock::now();
      std::uint32_t request = 0;
      Gna2RequestEnqueue(config, &request);
      Gna2RequestWait(request, 500000);
      const double wall_ns = micros(Clock::now() - start) * 1e3;
      beyond.push_back(wall_ns - static_cast<double>(gna2sim::kernel_time(config).nanoseconds - before.nanoseconds));
    }
  }
  gna2sim::set_kernel_timing(false);
  note(state, fixture, "device_overhead_ns", median_of(beyond));
}

// The fastest kernel variant on a large convolution (64 frames of 64
// channels, 128 filters of 3 frames, 62 positions), called directly: the
// rate the floors are reckoned at.
double g_large_gmacs = 0;

void BM_LargeShapeRate(benchmark::State& state) {
  constexpr std::uint32_t kFrames = 64, kChannels = 64, kFilters = 128, kKernel = 3;
  const std::uint32_t length = kFrames * kChannels, taps = kKernel * kChannels;
  const std::uint32_t positions = kFrames - kKernel + 1;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> value(-300, 300);
  std::vector<std::int16_t> input(length), filters(std::size_t{kFilters} * taps), output16(std::size_t{positions} * kFilters);
  std::vector<std::int32_t> biases(kFilters), output32(std::size_t{positions} * kFilters);
  for (auto& v : input) v = static_cast<std::int16_t>(value(random));
  for (auto& v : filters) v = static_cast<std::int16_t>(value(random));
  for (auto& v : biases) v = value(random);
  std::vector<std::uint8_t> scratch(gna2sim::convolution_scratch_bytes(length, kFilters, taps) + 64, 0);
  gna2sim::ConvolutionArgs args;
  args.input = input.data();
  args.filters = filters.data();
  args.biases = biases.data();
  args.output32 = output32.data();
  args.input_length = length;
  args.filter_count = kFilters;
  args.filter_length = taps;
  args.stride = kChannels;
  args.positions = positions;
  args.scratch = scratch.data() + (64 - reinterpret_cast<std::uintptr_t>(scratch.data()) % 64) % 64;
  const gna2sim::KernelVariant& kernels = gna2sim::active_variant();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    kernels.convolution(args);
    times.push_back(micros(Clock::now() - start));
  }
  const double macs = static_cast<double>(positions) * kFilters * taps;
  g_large_gmacs = macs * 1e-3 / median_of(times);
  state.counters["gmac_per_s"] = g_large_gmacs;
  state.SetLabel(kernels.name);
}

struct Peer {
  std::string peers_dir = QUORVEX_PEERS_DIR;
  std::string missing;
  std::string directory;  // window models
};

Peer& peer() {
  static Peer p = [] {
    Peer made;
    made.missing = bench_imported::peer_missing(made.peers_dir);
    if (made.missing.empty()) {
      char pattern[] = "/tmp/bench_imported.XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
        made.missing = "no temporary directory for the window models";
      } else {
        made.directory = pattern;
      }
    }
    return made;
  }();
  return p;
}

void BM_OrtWindow(benchmark::State& state, const Fixture& fixture) {
  const auto window = bench_imported::write_window_model(data_path(fixture, ".onnx"),
                                                         peer().directory, fixture.name);
  if (!window) {
    state.SkipWithError("the window model could not be written");
    return;
  }
  std::optional<bench_imported::PeerTimes> times;
  for (auto _ : state) times = bench_imported::time_window(peer().peers_dir, *window, kPeerCalls);
  if (!times) {
    state.SkipWithError("onnxruntime-node failed");
    return;
  }
  note(state, fixture, "ort_window_us", times->median_us);
  note(state, fixture, "ort_window_frames", window->frames);
}

double figure(const std::string& subject_name, const std::string& name) {
  const auto s = g_figures.find(subject_name);
  if (s == g_figures.end()) return 0;
  const auto f = s->second.find(name);
  return f == s->second.end() ? 0 : median_of(f->second);
}

void print_table() {
  std::printf("\nbench_imported: one step = a frame written, executed, every output read; medians over repetitions\n");
  std::printf("%-21s %9s %9s %7s %5s %6s %9s %6s %9s %4s %7s %9s %8s %8s %7s\n", "subject", "GNA_SW us", "kernel us",
              "step/k", "req", "conv", "DNNL us", "G/D", "ORT us", "win", "G/ORT", "dev ns/rq", "MACs", "floor us",
              "G/floor");
  for (const Fixture& fixture : kFixtures) {
    const std::string name = fixture.name;
    const double step = figure(name, "step_us"), kernel = figure(name, "kernel_us"), cpu = figure(name, "cpu_step_us");
    const double ort = figure(name, "ort_window_us");
    const std::string conv = std::to_string(static_cast<int>(figure(name, "convolutions_on_accelerator"))) + "/" +
                             std::to_string(static_cast<int>(figure(name, "convolutions")));
    char ort_text[32] = "-", ratio_text[32] = "-", frames_text[16] = "-";
    if (ort > 0) {
      std::snprintf(ort_text, sizeof ort_text, "%.1f", ort);
      std::snprintf(ratio_text, sizeof ratio_text, "%.3f", step / ort);
      std::snprintf(frames_text, sizeof frames_text, "%d", static_cast<int>(figure(name, "ort_window_frames")));
    }
    const double macs = figure(name, "macs");
    const double floor_us = g_large_gmacs > 0 ? macs / (g_large_gmacs * 1e3) : 0;
    std::printf("%-21s %9.2f %9.2f %7.2f %5.2f %6s %9.2f %6.2f %9s %4s %7s %9.0f %8.0f %8.3f %7.1f\n", name.c_str(), step,
                kernel, kernel > 0 ? step / kernel : 0.0, figure(name, "requests"), conv.c_str(), cpu,
                cpu > 0 ? step / cpu : 0.0, ort_text, frames_text, ratio_text, figure(name, "device_overhead_ns"), macs,
                floor_us, floor_us > 0 ? step / floor_us : 0.0);
  }
  std::printf("(floor: the step's multiply-accumulates at %.1f GMAC/s, the fastest variant's rate on a large\n"
              " convolution, 62 positions x 128 filters x 192 taps, measured in this run; G/floor: the step over it)\n",
              g_large_gmacs);
  std::printf("(step/k: the GNA_SW step over its time inside the device's kernels; req: requests per step; conv:\n"
              " convolutions on the accelerator of all; G/D: GNA_SW step over DNNL step; ORT: onnxruntime-node\n"
              " re-running the receptive-field window of win frames (dilations counted) on one thread, one call of\n"
              " its synchronous native session from JavaScript;\n"
              " dev ns/rq: the device's own time per request beyond its kernels)\n");
  for (const Fixture& fixture : kFixtures) std::printf("  %-21s %s\n", fixture.name, fixture.what);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string missing = peer().missing;
  if (!missing.empty()) std::fprintf(stderr, "bench_imported: ONNX Runtime peer skipped: %s\n", missing.c_str());
  benchmark::RegisterBenchmark("large_shape_rate", BM_LargeShapeRate)->MinTime(0.2);
  for (const Fixture& fixture : kFixtures) {
    const std::string prefix = std::string("imported/") + fixture.name;
    benchmark::RegisterBenchmark((prefix + "/gna_sw").c_str(), BM_AcceleratorStep, fixture)->MinTime(0.2);
    benchmark::RegisterBenchmark((prefix + "/dnnl").c_str(), BM_CpuStep, fixture)->MinTime(0.2);
    benchmark::RegisterBenchmark((prefix + "/device_request").c_str(), BM_DeviceRequest, fixture)->MinTime(0.1);
    if (missing.empty() && fixture.name != std::string(kDemo)) {
      benchmark::RegisterBenchmark((prefix + "/ort_window").c_str(), BM_OrtWindow, fixture)->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  if (!peer().directory.empty()) {
    for (const Fixture& fixture : kFixtures) std::remove((peer().directory + "/" + fixture.name + ".window.onnx").c_str());
    rmdir(peer().directory.c_str());
  }
  return 0;
}
