// The software device's convolution on keyword-spotting shapes: every
// kernel variant this CPU has (avx512, avx2, ref) and oneDNN's f32
// convolution of the same shape in plain layouts, all on one core, with the
// ratios and the goals printed after the runs. Also: the fastest variant on
// full-range data (its exact 64-bit path) and through a 16-segment PWL
// table, one whole request through the API (Gna2RequestEnqueue +
// Gna2RequestWait) for the per-request overhead, and the ceiling of the
// instructions themselves: register-only loops of vpdpwssd on zmm and of
// vpmaddwd + vpaddd on ymm, 12 independent accumulators each.
//
// A second table covers the small shapes of a stream step, each called
// directly through the fastest variant: one- and two-position convolutions
// of C = 32 to 128 channels by 4 to 128 filters (kernels of 1, 3 and 9
// frames, with a ReLU-like 3-segment PWL table), and element-wise affine
// transforms of one column, with and without a table; each against its
// floor, its multiply-accumulates at the rate of the large shape
// f64_c64_k128_w3 on the same variant.
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include "../platform/gna2sim/src/kernels.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <immintrin.h>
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

// Register-only multiply-accumulate loops: 12 independent accumulators, so
// that the instructions' throughput, not their latency, sets the pace.
constexpr int kCeilingAccumulators = 12;
constexpr long kCeilingSteps = 1 << 16;

__attribute__((target("avx512f,avx512bw,avx512vnni"))) long vnni_zmm_loop() {
  __m512i acc[kCeilingAccumulators];
#pragma GCC unroll 12
  for (int i = 0; i < kCeilingAccumulators; ++i) acc[i] = _mm512_setzero_si512();
  const __m512i x = _mm512_set1_epi16(3), w = _mm512_set1_epi16(-5);
  for (long step = 0; step < kCeilingSteps; ++step) {
#pragma GCC unroll 12
    for (int i = 0; i < kCeilingAccumulators; ++i) {
      acc[i] = _mm512_dpwssd_epi32(acc[i], x, w);
      __asm__("" : "+v"(acc[i]));
    }
  }
  __m512i all = acc[0];
#pragma GCC unroll 12
  for (int i = 1; i < kCeilingAccumulators; ++i) all = _mm512_xor_si512(all, acc[i]);
  benchmark::DoNotOptimize(all);
  return kCeilingSteps * kCeilingAccumulators * 32;
}

__attribute__((target("avx2"))) long madd_ymm_loop() {
  __m256i acc[kCeilingAccumulators];
#pragma GCC unroll 12
  for (int i = 0; i < kCeilingAccumulators; ++i) acc[i] = _mm256_setzero_si256();
  const __m256i x = _mm256_set1_epi16(3), w = _mm256_set1_epi16(-5);
  __m256i x_pinned = x;
  for (long step = 0; step < kCeilingSteps; ++step) {
    __asm__("" : "+x"(x_pinned));  // no hoisting vpmaddwd out of the loop
#pragma GCC unroll 12
    for (int i = 0; i < kCeilingAccumulators; ++i) {
      acc[i] = _mm256_add_epi32(_mm256_madd_epi16(x_pinned, w), acc[i]);
      __asm__("" : "+x"(acc[i]));
    }
  }
  __m256i all = acc[0];
#pragma GCC unroll 12
  for (int i = 1; i < kCeilingAccumulators; ++i) all = _mm256_xor_si256(all, acc[i]);
  benchmark::DoNotOptimize(all);
  return kCeilingSteps * kCeilingAccumulators * 16;
}

void ceiling(benchmark::State& state, long (*loop)()) {
  long macs = 0;
  for (auto _ : state) macs += loop();
  state.counters["GMAC/s"] = benchmark::Counter(double(macs) * 1e-9, benchmark::Counter::kIsRate);
}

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

bool small_shape(const Shape& shape) { return shape.positions() <= 16; }

// The small shapes of a stream step: positions = frames - kernel + 1.
const Shape kStepShapes[] = {
    {1, 32, 4, 1},   {1, 32, 32, 1},  {1, 64, 64, 1},  {1, 128, 128, 1}, {3, 32, 32, 3},  {3, 40, 64, 3},
    {3, 64, 64, 3},  {3, 128, 128, 3}, {9, 32, 12, 9}, {9, 64, 64, 9},   {4, 32, 24, 3},  {4, 64, 32, 3},
    {10, 64, 64, 9}, {5, 24, 24, 5},
};
constexpr std::uint32_t kStepAffineRows[] = {24, 32, 64, 128};
constexpr const char* kLargeShape = "f64_c64_k128_w3";

// A ReLU-like table: 0 below 0, then slope 1/2 (shift 8, slope 128).
const Gna2PwlSegment kStepPwl[] = {{INT32_MIN, 0, 0}, {0, 0, 128}, {1 << 22, 16384, 0}};

// Memory for a table as last prepared, as a model gives each activated
// operation.
struct alignas(64) PreparedPwl {
  std::uint8_t bytes[gna2sim::kPwlPreparedBytes] = {};
};

void step_convolution(benchmark::State& state, const Shape& shape, const gna2sim::KernelVariant* variant) {
  DeviceData data(shape, false, false);
  PreparedPwl prepared;
  data.args.pwl = {kStepPwl, 3, prepared.bytes};
  for (auto _ : state) {
    variant->convolution(data.args);
    benchmark::DoNotOptimize(data.out16.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, shape);
}

void step_affine(benchmark::State& state, std::uint32_t rows, bool with_pwl, const gna2sim::KernelVariant* variant) {
  std::mt19937 engine(5);
  std::uniform_int_distribution<int> value(-2047, 2047);
  std::vector<int16_t> input(rows), weights(rows), out16(rows);
  std::vector<int32_t> biases(rows), out32(rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    input[i] = int16_t(value(engine));
    weights[i] = int16_t(value(engine));
    biases[i] = value(engine) * 64;
  }
  gna2sim::AffineArgs args;
  args.input = input.data();
  args.weights = weights.data();
  args.biases = biases.data();
  PreparedPwl prepared;
  if (with_pwl) args.pwl = {kStepPwl, 3, prepared.bytes};
  args.output16 = out16.data();
  args.output32 = out32.data();
  args.rows = rows;
  args.columns = 1;
  for (auto _ : state) {
    variant->affine(args);
    benchmark::DoNotOptimize(out16.data());
    benchmark::DoNotOptimize(out32.data());
    benchmark::ClobberMemory();
  }
}

std::string affine_name(std::uint32_t rows, bool with_pwl) {
  return "step_affine/r" + std::to_string(rows) + (with_pwl ? "_pwl" : "");
}
bool large_shape(const Shape& shape) { return shape.positions() >= 64 && shape.filters >= 64; }

const char* verdict(bool met) { return met ? "ok" : "MISS"; }

// One row per shape (the fastest variant's name on each), the totals over
// the table, and the goals: the fastest variant at >= 50 % of the VNNI
// ceiling and >= 2.5 x oneDNN over the table, >= 2.5 x oneDNN on every
// shape of at least 64 positions x 64 filters, >= 2 x AVX2 on every shape of
// at most 16 positions.
void print_totals(const SummaryReporter&, const std::vector<const gna2sim::KernelVariant*>& variants, double macs,
                  double t_fast, double t_dnnl, double log_ratio, int counted, double vnni, bool large_ok, bool small_ok,
                  bool has_avx2, std::map<std::string, double>& totals);
template <class Time>
void print_step_table(const SummaryReporter& reporter, const std::string& fastest, Time time);

void print_summary(const SummaryReporter& reporter, const std::vector<const gna2sim::KernelVariant*>& variants) {
  auto time = [&](const std::string& family, const Shape& shape) {
    auto found = reporter.seconds.find(family_name(family.c_str(), shape));
    return found == reporter.seconds.end() ? NAN : found->second;
  };
  auto rate = [&](const char* name, int macs_per_instruction) {
    auto found = reporter.seconds.find(name);
    const double macs = double(kCeilingSteps) * kCeilingAccumulators * macs_per_instruction;
    return found == reporter.seconds.end() ? NAN : macs * 1e-9 / found->second;
  };
  const double vnni = rate("ceiling/vpdpwssd_zmm", 32), madd = rate("ceiling/vpmaddwd_vpaddd_ymm", 16);
  std::printf("\nceiling (register-only loops, GMAC/s): vpdpwssd zmm %.1f, vpmaddwd+vpaddd ymm %.1f\n", vnni, madd);
  const std::string fastest = variants.front()->name;
  const bool has_avx2 = reporter.seconds.count(family_name("avx2", kShapes[0])) != 0 && fastest != "avx2";
  std::printf("\n%-18s %-7s %9s %7s", "shape", "variant", "GMAC/s", "%ceil");
  for (const auto* variant : variants) std::printf(" %9s", variant->name);
  std::printf(" %9s %9s %9s %8s %8s %8s\n", "dnnl", "full", "request", "x dnnl", "x avx2", "req/krn");
  double macs = 0, t_fast = 0, t_dnnl = 0, log_ratio = 0;
  std::map<std::string, double> totals;
  int counted = 0;
  bool large_ok = true, small_ok = true;
  for (const Shape& shape : kShapes) {
    const double g = shape.macs() * 1e-9, t = time(fastest, shape), td = time("dnnl", shape);
    const double t_avx2 = has_avx2 ? time("avx2", shape) : NAN;
    std::printf("%-18s %-7s %9.2f %6.1f%%", shape.name().c_str(), fastest.c_str(), g / t, 100 * g / t / vnni);
    for (const auto* variant : variants) {
      std::printf(" %9.2f", g / time(variant->name, shape));
      totals[variant->name] += time(variant->name, shape);
    }
    const double t_request = time("request", shape);
    std::printf(" %9.2f %9.2f %9.2f %8.2f %8.2f %8.3f", g / td, g / time("full", shape), g / t_request, td / t,
                t_avx2 / t, t_request / t);
    if (large_shape(shape)) {
      std::printf("  >=64x64: %s", verdict(td / t >= 2.5));
      large_ok = large_ok && td / t >= 2.5;
    }
    if (small_shape(shape) && has_avx2) {
      std::printf("  small: %s", verdict(t_avx2 / t >= 2.0));
      small_ok = small_ok && t_avx2 / t >= 2.0;
    }
    std::printf("\n");
    if (!std::isnan(t) && !std::isnan(td)) {
      macs += shape.macs();
      t_fast += t;
      t_dnnl += td;
      log_ratio += std::log(td / t);
      ++counted;
    }
  }
  if (counted != 0) print_totals(reporter, variants, macs, t_fast, t_dnnl, log_ratio, counted, vnni, large_ok, small_ok, has_avx2, totals);
  print_step_table(reporter, fastest, time);
}

void print_totals(const SummaryReporter&, const std::vector<const gna2sim::KernelVariant*>& variants, double macs,
                  double t_fast, double t_dnnl, double log_ratio, int counted, double vnni, bool large_ok, bool small_ok,
                  bool has_avx2, std::map<std::string, double>& totals) {
  const std::string fastest = variants.front()->name;
  const double table_rate = macs * 1e-9 / t_fast;
  std::printf("\nover the table (GMAC/s, total MACs / total time): %s %.2f (%.1f%% of the VNNI ceiling %.1f)",
              fastest.c_str(), table_rate, 100 * table_rate / vnni, vnni);
  for (const auto* variant : variants) std::printf(", %s %.2f", variant->name, macs * 1e-9 / totals[variant->name]);
  std::printf(", dnnl %.2f\n", macs * 1e-9 / t_dnnl);
  std::printf("%s / dnnl throughput: %.2f over the table, %.2f geometric mean per shape\n", fastest.c_str(),
              t_dnnl / t_fast, std::exp(log_ratio / counted));
  std::printf("goals: >= 50%% of the VNNI ceiling over the table: %s; >= 2.5 x dnnl over the table: %s; "
              ">= 2.5 x dnnl per shape of >= 64 positions x 64 filters: %s",
              verdict(table_rate >= 0.5 * vnni), verdict(t_dnnl / t_fast >= 2.5), verdict(large_ok));
  if (has_avx2) std::printf("; >= 2 x avx2 per shape of <= 16 positions: %s", verdict(small_ok));
  std::printf("\n");
}

// The small shapes of a stream step, against the large shape's rate.
template <class Time>
void print_step_table(const SummaryReporter& reporter, const std::string& fastest, Time time) {
  double large_rate = NAN;
  for (const Shape& shape : kShapes) {
    if (shape.name() == kLargeShape) large_rate = shape.macs() * 1e-9 / time(fastest, shape);
  }
  std::printf("\nstream-step shapes on %s (ns per call; floor: the MACs at %.1f GMAC/s, %s's rate)\n", fastest.c_str(),
              large_rate, kLargeShape);
  std::printf("%-22s %4s %5s %9s %9s %9s %8s\n", "shape", "pos", "taps", "ns", "GMAC/s", "floor ns", "x floor");
  for (const Shape& shape : kStepShapes) {
    const double t = time("step", shape), floor_s = shape.macs() * 1e-9 / large_rate;
    std::printf("%-22s %4d %5d %9.1f %9.2f %9.1f %8.2f\n", shape.name().c_str(), shape.positions(),
                shape.kernel * shape.channels, t * 1e9, shape.macs() * 1e-9 / t, floor_s * 1e9, t / floor_s);
  }
  for (std::uint32_t rows : kStepAffineRows) {
    for (bool with_pwl : {false, true}) {
      const auto found = reporter.seconds.find(affine_name(rows, with_pwl));
      const double t = found == reporter.seconds.end() ? NAN : found->second;
      std::printf("%-22s %4d %5d %9.1f %9.2f\n", affine_name(rows, with_pwl).c_str() + 12, 1, 1, t * 1e9, rows * 1e-9 / t);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One core for everyone: oneDNN's OpenMP team is capped at one thread.
  if (auto* set_threads = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) {
    set_threads(1);
  }
  // Every variant this CPU has, or only the one forced with
  // --variant=NAME (the first argument).
  std::vector<const gna2sim::KernelVariant*> variants;
  for (std::size_t i = 0; i < gna2sim::usable_variant_count(); ++i) variants.push_back(&gna2sim::usable_variant(i));
  if (argc > 1 && std::strncmp(argv[1], "--variant=", 10) == 0) {
    const std::string wanted = argv[1] + 10;
    if (!gna2sim::force_kernel_variant(wanted)) {
      std::fprintf(stderr, "bench_gna2sim: no kernel variant %s on this CPU\n", wanted.c_str());
      return 1;
    }
    variants.assign(1, &gna2sim::active_variant());
    if (wanted != "ref") variants.push_back(&gna2sim::reference_variant());
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  const gna2sim::KernelVariant* fastest = variants.front();
  struct Family {
    std::string name;
    std::function<void(benchmark::State&, const Shape&)> run;
  };
  std::vector<Family> families;
  for (const gna2sim::KernelVariant* variant : variants) {
    families.push_back({variant->name, [=](benchmark::State& state, const Shape& shape) {
                          device_kernel(state, shape, variant, false, false);
                        }});
  }
  families.push_back({"dnnl", onednn_convolution});
  families.push_back({"full", [=](benchmark::State& state, const Shape& shape) { device_kernel(state, shape, fastest, true, false); }});
  families.push_back({"pwl", [=](benchmark::State& state, const Shape& shape) { device_kernel(state, shape, fastest, false, true); }});
  families.push_back({"request", device_request});
  for (const Shape& shape : kShapes) {
    for (const Family& family : families) {
      benchmark::RegisterBenchmark(family_name(family.name.c_str(), shape).c_str(), family.run, shape)
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.05);
    }
  }
  for (const Shape& shape : kStepShapes) {
    benchmark::RegisterBenchmark(family_name("step", shape).c_str(), step_convolution, shape, fastest)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.05);
  }
  for (std::uint32_t rows : kStepAffineRows) {
    for (bool with_pwl : {false, true}) {
      benchmark::RegisterBenchmark(affine_name(rows, with_pwl).c_str(), step_affine, rows, with_pwl, fastest)
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.05);
    }
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni")) {
    benchmark::RegisterBenchmark("ceiling/vpdpwssd_zmm", ceiling, vnni_zmm_loop)->MinTime(0.05);
  }
  if (__builtin_cpu_supports("avx2")) {
    benchmark::RegisterBenchmark("ceiling/vpmaddwd_vpaddd_ymm", ceiling, madd_ymm_loop)->MinTime(0.05);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("fastest kernel variant: %s\n", fastest->name);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter, variants);
  benchmark::Shutdown();
  return 0;
}
