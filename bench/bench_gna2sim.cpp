// The software device's convolution on keyword-spotting shapes: the
// vectorised kernel, the reference kernel and oneDNN's f32 convolution of the
// same shape in plain layouts, all on one core, with the ratios printed after
// the runs. Also: the vectorised kernel on full-range data (its exact 64-bit
// path), through a 16-segment PWL table, and one whole request through the
// API (Gna2RequestEnqueue + Gna2RequestWait) for the per-request overhead.
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include "../platform/gna2sim/src/kernels.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// One frame of `frames` positions with `channels` values each, convolved
// along the positions by `filters` kernels of `kernel` positions (stride 1):
// on the device L = frames * channels, F = kernel * channels, S = channels.
struct Shape {
  int frames, channels, filters, kernel;

  int positions() const { return frames - kernel + 1; }
  double macs() const { return double(positions()) * filters * kernel * channels; }
  std::string name() const {
    return "f" + std::to_string(frames) + "_c" + std::to_string(channels) + "_k" +
           std::to_string(filters) + "_w" + std::to_string(kernel);
  }
};

const Shape kShapes[] = {
    {16, 32, 32, 1},  {16, 32, 64, 3},  {16, 64, 128, 5}, {32, 32, 64, 3},  {32, 64, 64, 3},
    {32, 64, 128, 5}, {49, 64, 64, 3},  {64, 32, 32, 5},  {64, 64, 128, 1}, {64, 64, 128, 3},
    // The demo graph's streaming step: one window position of 4 frames, and
    // the kernel-3 convolution along 10 frequencies.
    {4, 32, 32, 4},   {10, 32, 32, 3},
};

// The brief's single-core int16 peak: 16 MACs per vpmaddwd, two per cycle, 3.2 GHz.
constexpr double kPeakGmacs = 100.0;

// Data of a device convolution. `full_range` draws every int16 (the kernel
// then needs its exact path); otherwise |values| < 2048, which quantised
// keyword-spotting layers stay within and which keeps the 32-bit path exact.
struct DeviceData {
  DeviceData(const Shape& shape, bool full_range, bool with_pwl) {
    std::mt19937 engine(7);
    const int limit = full_range ? 32767 : 2047;
    std::uniform_int_distribution<int> value(-limit - (full_range ? 1 : 0), limit);
    input.resize(size_t(shape.frames) * shape.channels);
    filters.resize(size_t(shape.filters) * shape.kernel * shape.channels);
    biases.resize(shape.filters);
    for (auto& v : input) v = int16_t(value(engine));
    for (auto& v : filters) v = int16_t(value(engine));
    for (auto& v : biases) v = value(engine) * 64;
    for (int s = 0; s < 16; ++s) pwl.push_back({(s - 8) << 24, int16_t(s * 1000 - 8000), 128});
    out16.resize(size_t(shape.positions()) * shape.filters);
    out32.resize(out16.size());
    args.input = input.data();
    args.filters = filters.data();
    args.biases = biases.data();
    args.input_length = uint32_t(input.size());
    args.filter_count = uint32_t(shape.filters);
    args.filter_length = uint32_t(shape.kernel * shape.channels);
    args.stride = uint32_t(shape.channels);
    args.positions = uint32_t(shape.positions());
    if (with_pwl) args.pwl = {pwl.data(), uint32_t(pwl.size())};
    args.output16 = out16.data();
    args.output32 = out32.data();
    scratch.resize(gna2sim::convolution_scratch_bytes(args.input_length, args.filter_count, args.filter_length) / 8 + 1);
    args.scratch = scratch.data();
  }

  std::vector<int16_t> input, filters, out16;
  std::vector<int32_t> biases, out32;
  std::vector<Gna2PwlSegment> pwl;
  std::vector<uint64_t> scratch;
  gna2sim::ConvolutionArgs args;
};

void set_rate(benchmark::State& state, const Shape& shape) {
  state.counters["GMAC/s"] = benchmark::Counter(shape.macs() * 1e-9 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void device_kernel(benchmark::State& state, const Shape& shape, const gna2sim::KernelVariant* variant,
                   bool full_range, bool with_pwl) {
  DeviceData data(shape, full_range, with_pwl);
  for (auto _ : state) {
    variant->convolution(data.args);
    benchmark::DoNotOptimize(data.out32.data());
    benchmark::DoNotOptimize(data.out16.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, shape);
}

// One request of a one-convolution model, the way the library runs it.
void device_request(benchmark::State& state, const Shape& shape) {
  gna2sim::reset();
  Gna2DeviceOpen(0);
  DeviceData data(shape, false, false);
  const size_t input_bytes = data.input.size() * 2, filter_bytes = data.filters.size() * 2;
  const size_t bias_bytes = data.biases.size() * 4, output_bytes = data.out32.size() * 4;
  uint32_t granted = 0;
  void* memory = nullptr;
  Gna2MemoryAlloc(uint32_t(input_bytes + filter_bytes + bias_bytes + output_bytes), &granted, &memory);
  auto* pool = static_cast<uint8_t*>(memory);
  std::memcpy(pool, data.input.data(), input_bytes);
  std::memcpy(pool + input_bytes, data.filters.data(), filter_bytes);
  std::memcpy(pool + input_bytes + filter_bytes, data.biases.data(), bias_bytes);
  Gna2Tensor tensors[] = {
      Gna2TensorInit2D(1, data.args.input_length, Gna2DataTypeInt16, pool),
      Gna2TensorInit3D(1, data.args.positions, data.args.filter_count, Gna2DataTypeInt32,
                       pool + input_bytes + filter_bytes + bias_bytes),
      Gna2TensorInit2D(data.args.filter_count, data.args.filter_length, Gna2DataTypeInt16, pool + input_bytes),
      Gna2TensorInit1D(data.args.filter_count, Gna2DataTypeInt32, pool + input_bytes + filter_bytes),
      Gna2TensorInitDisabled()};
  const Gna2Tensor* operands[] = {&tensors[0], &tensors[1], &tensors[2], &tensors[3], &tensors[4]};
  Gna2Shape stride = Gna2ShapeInit1D(data.args.stride);
  int32_t bias_mode = 0;
  void* parameters[] = {&stride, &bias_mode};
  Gna2Operation operation{Gna2OperationTypeConvolution, operands, 5, parameters, 2};
  const Gna2Model model{1, &operation};
  uint32_t model_id = 0, config = 0, request = 0;
  if (Gna2ModelCreate(0, &model, &model_id) != Gna2StatusSuccess ||
      Gna2RequestConfigCreate(model_id, &config) != Gna2StatusSuccess) {
    state.SkipWithError("model creation failed");
    return;
  }
  for (auto _ : state) {
    Gna2RequestEnqueue(config, &request);
    Gna2RequestWait(request, 500000);
  }
  set_rate(state, shape);
  gna2sim::reset();
}

// oneDNN's f32 forward convolution over the same frame: source 1 x c x 1 x f,
// weights k x c x 1 x w, bias k, destination 1 x k x 1 x p, plain layouts.
void onednn_convolution(benchmark::State& state, const Shape& shape) {
  using namespace dnnl;
  using tag = memory::format_tag;
  using dt = memory::data_type;
  engine cpu(engine::kind::cpu, 0);
  stream strm(cpu);
  const memory::dims src_dims = {1, shape.channels, 1, shape.frames};
  const memory::dims weights_dims = {shape.filters, shape.channels, 1, shape.kernel};
  const memory::dims bias_dims = {shape.filters};
  const memory::dims dst_dims = {1, shape.filters, 1, shape.positions()};
  const memory::desc src_md(src_dims, dt::f32, tag::abcd), weights_md(weights_dims, dt::f32, tag::abcd);
  const memory::desc bias_md(bias_dims, dt::f32, tag::a), dst_md(dst_dims, dt::f32, tag::abcd);
  const convolution_forward::desc desc(prop_kind::forward_inference, algorithm::convolution_direct, src_md,
                                       weights_md, bias_md, dst_md, {1, 1}, {0, 0}, {0, 0});
  const convolution_forward::primitive_desc pd(desc, cpu);
  memory src(src_md, cpu), weights(weights_md, cpu), bias(bias_md, cpu), dst(dst_md, cpu);
  std::mt19937 engine_random(7);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  for (memory* m : {&src, &weights, &bias}) {
    auto* data = static_cast<float*>(m->get_data_handle());
    for (size_t i = 0; i < m->get_desc().get_size() / sizeof(float); ++i) data[i] = value(engine_random);
  }
  convolution_forward conv(pd);
  const std::unordered_map<int, memory> arguments = {
      {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_BIAS, bias}, {DNNL_ARG_DST, dst}};
  for (auto _ : state) {
    conv.execute(strm, arguments);
    strm.wait();
  }
  state.SetLabel(pd.impl_info_str());
  set_rate(state, shape);
}

// Keeps each benchmark's median CPU time per iteration over its repetitions,
// for the table of ratios. The machine may be shared: CPU time leaves out the
// time the thread waited for a core, and the median a disturbed repetition.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      std::string name = run.run_name.function_name;
      if (median || seconds.count(name) == 0) {
        seconds[name] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

std::string family_name(const char* family, const Shape& shape) {
  return std::string(family) + "/" + shape.name();
}

void print_summary(const SummaryReporter& reporter) {
  std::printf("\n%-18s %9s %7s %9s %9s %9s %9s %8s %8s %8s\n", "shape", "avx2", "%peak", "ref", "dnnl",
              "avx2full", "request", "x ref", "x dnnl", "req/krn");
  double macs = 0, avx2 = 0, dnnl = 0, ref = 0, log_ratio = 0;
  int counted = 0;
  for (const Shape& shape : kShapes) {
    auto time = [&](const char* family) {
      auto found = reporter.seconds.find(family_name(family, shape));
      return found == reporter.seconds.end() ? NAN : found->second;
    };
    const double t_avx2 = time("avx2"), t_ref = time("ref"), t_dnnl = time("dnnl");
    const double t_full = time("avx2_full"), t_request = time("request");
    const double g = shape.macs() * 1e-9;
    std::printf("%-18s %9.2f %6.1f%% %9.2f %9.2f %9.2f %9.2f %8.1f %8.2f %8.3f\n", shape.name().c_str(),
                g / t_avx2, 100 * g / t_avx2 / kPeakGmacs, g / t_ref, g / t_dnnl, g / t_full, g / t_request,
                t_ref / t_avx2, t_dnnl / t_avx2, t_request / t_avx2);
    if (!std::isnan(t_avx2) && !std::isnan(t_dnnl)) {
      macs += shape.macs();
      avx2 += t_avx2;
      dnnl += t_dnnl;
      ref += t_ref;
      log_ratio += std::log(t_dnnl / t_avx2);
      ++counted;
    }
  }
  if (counted == 0) return;
  std::printf("\nover the table (GMAC/s, total MACs / total time): avx2 %.2f (%.1f%% of %.0f), ref %.2f, dnnl %.2f\n",
              macs * 1e-9 / avx2, 100 * macs * 1e-9 / avx2 / kPeakGmacs, kPeakGmacs, macs * 1e-9 / ref,
              macs * 1e-9 / dnnl);
  std::printf("avx2 / dnnl throughput: %.2f over the table, %.2f geometric mean per shape\n", dnnl / avx2,
              std::exp(log_ratio / counted));
}

}  // namespace

int main(int argc, char** argv) {
  // One core for everyone: oneDNN's OpenMP team is capped at one thread.
  if (auto* set_threads = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) {
    set_threads(1);
  }
  const gna2sim::KernelVariant* fastest = &gna2sim::usable_variant(0);
  const gna2sim::KernelVariant* reference = &gna2sim::reference_variant();
  struct Family {
    const char* name;
    std::function<void(benchmark::State&, const Shape&)> run;
  };
  const Family families[] = {
      {"avx2", [=](benchmark::State& state, const Shape& shape) { device_kernel(state, shape, fastest, false, false); }},
      {"ref", [=](benchmark::State& state, const Shape& shape) { device_kernel(state, shape, reference, false, false); }},
      {"dnnl", onednn_convolution},
      {"avx2_full", [=](benchmark::State& state, const Shape& shape) { device_kernel(state, shape, fastest, true, false); }},
      {"avx2_pwl", [=](benchmark::State& state, const Shape& shape) { device_kernel(state, shape, fastest, false, true); }},
      {"request", device_request},
  };
  for (const Shape& shape : kShapes) {
    for (const Family& family : families) {
      benchmark::RegisterBenchmark(family_name(family.name, shape).c_str(), family.run, shape)
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.05)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("vectorised kernel: %s\n", fastest->name);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
