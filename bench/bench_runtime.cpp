// The runtime's cost per streaming step, side by side with what it is made
// of: on the CPU ware, execute against the same oneDNN primitives and memory
// moves called directly; on the software accelerator ware, a whole step
// against the CPU ware's step and against the stand-in's kernels for the same
// operations called directly; and the growth of a step with the number of
// operators and of accelerator groups.
#include "chain_graph.h"  // also the example programs' streaming graph

#include "runner/cpu_threads.h"
#include "runner/ops/add.h"
#include "runner/ops/batched_conv1d.h"
#include "runner/ops/conv1d.h"
#include "runner/ops/pad1d.h"
#include "runner/runner_impl.h"
#include "runner/runtime.h"
#include "gna_device/gna2_runtime.h"
#include "gna_device/gna_device.h"

// The stand-in's execution plan and kernels, to call them without a request.
#include "../platform/gna2sim/src/model_build.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using quorvex::DeviceType;
namespace rt = quorvex::runtime;
namespace op = quorvex::runtime::op;

rt::Runtime& runtime_of(quorvex::Runner& runner) { return static_cast<quorvex::RunnerImpl&>(runner).runtime(); }

// The host writes a frame straight into the CPU copy of `name`.
struct FrameWriter {
  std::uint8_t* target;
  std::vector<float> values;
  FrameWriter(quorvex::Runner& runner, const std::string& name, std::vector<float> frame)
      : target(runner.get_tensor_data_ptr(name, DeviceType::DNNL)), values(std::move(frame)) {}
  void write() const { std::memcpy(target, values.data(), values.size() * sizeof(float)); }
};

// One streaming step as a host runs it: the new frame written on the CPU,
// execute for the step, the output asked for on the CPU.
struct Stream {
  std::unique_ptr<quorvex::Runner> runner;
  DeviceType device;
  std::string input, output;
  FrameWriter frame;
  int step = 0;

  Stream(std::unique_ptr<quorvex::Runner> r, DeviceType d, std::string in, std::string out, std::vector<float> x)
      : runner(std::move(r)), device(d), input(std::move(in)), output(std::move(out)), frame(*runner, input, std::move(x)) {
    run_step();  // prepares: placement, models, requests
  }
  void run_step() {
    frame.write();
    runner->set_tensor_current_device(input, DeviceType::DNNL);
    runner->execute(step++, device);
    runner->tensor_on_device(output, DeviceType::DNNL);
  }
};

// ---------------------------------------------------------------------------
// CPU ware: execute against its parts called directly

// What one operator does on the CPU, without the runtime around it.
std::function<void()> direct_cpu_step(op::Operator& o, rt::DnnlRuntime& dnnl) {
  // With the thread count the library gives the primitive.
  auto primitive = [&dnnl, &o](const dnnl::primitive& p, const std::vector<dnnl_exec_arg_t>& args) {
    return [&dnnl, &p, &args, threads = o.m_dnnl_threads] {
      const rt::CpuThreadScope scope(threads);
      dnnl_primitive_execute(p.get(), dnnl.stream.get(), static_cast<int>(args.size()), args.data());
      dnnl.stream.wait();
    };
  };
  if (auto* conv = dynamic_cast<op::Conv1D*>(&o)) return primitive(*conv->m_conv, conv->m_exec_args);
  if (auto* batched = dynamic_cast<op::BatchedConv1D*>(&o)) return primitive(*batched->m_conv, batched->m_exec_args);
  if (auto* add = dynamic_cast<op::Add*>(&o)) return primitive(*add->m_sum, add->m_exec_args);
  auto* pad = dynamic_cast<op::Pad1D*>(&o);
  if (pad == nullptr) return [] {};
  return [pad, &dnnl] {
    const float* src = reinterpret_cast<const float*>(dnnl.mem_base + pad->m_dnnl_src.offset);
    float* dst = reinterpret_cast<float*>(dnnl.mem_base + pad->m_dnnl_dst.offset);
    const std::int64_t history = pad->m_axis == 't' ? pad->m_paddings[0] : 0;
    const std::int64_t before = pad->m_paddings[0];
    for (std::int64_t outer = 0; outer < pad->m_outer_elems; ++outer) {
      float* block = dst + outer * pad->m_dst_block_elems;
      if (history > 0) std::memmove(block, block + pad->m_inner_elems, history * pad->m_inner_elems * sizeof(float));
      std::memmove(block + before * pad->m_inner_elems, src + outer * pad->m_src_block_elems,
                   static_cast<std::size_t>(pad->m_src_block_elems) * sizeof(float));
    }
  };
}

void BM_CpuExecute(benchmark::State& state) {
  auto runner = kws::build("DNNL");
  FrameWriter x(*runner, "x", kws::frame(0));
  int step = 0;
  runner->execute(step++, DeviceType::DNNL);
  for (auto _ : state) {
    x.write();
    runner->execute(step++, DeviceType::DNNL);
  }
}

void BM_CpuDirect(benchmark::State& state) {
  auto runner = kws::build("DNNL");
  rt::Runtime& runtime = runtime_of(*runner);
  FrameWriter x(*runner, "x", kws::frame(0));
  runner->execute(0, DeviceType::DNNL);
  std::vector<std::function<void()>> steps;
  for (auto& o : runtime.m_operators) steps.push_back(direct_cpu_step(*o, *runtime.m_dnnl_runtime));
  for (auto _ : state) {
    x.write();
    for (const auto& s : steps) s();
  }
}

// ---------------------------------------------------------------------------
// A whole step on each ware, and the accelerator's kernels alone

void BM_StreamStep(benchmark::State& state, const char* ware, DeviceType device) {
  Stream stream(kws::build(ware), device, "x", "y", kws::frame(0));
  for (auto _ : state) stream.run_step();
}

// The plans the stand-in built for the models of the grouped operators (the
// very ones their requests run, scratch and all), run kernel by kernel as a
// request runs them.
class DirectKernels {
 public:
  explicit DirectKernels(rt::Runtime& runtime) {
    gna2sim::DeviceState& device = gna2sim::state();
    std::lock_guard<std::mutex> lock(device.mutex);
    for (auto& o : runtime.m_operators) {
      if (o->m_gna2_model_operations.empty()) continue;
      const auto model = device.models.find(o->m_gna2_model_id);
      if (model != device.models.end()) m_plans.push_back(&*model->second);
    }
  }
  bool empty() const { return m_plans.empty(); }
  void run() const {
    const gna2sim::KernelVariant& kernels = gna2sim::active_variant();
    for (const auto& plan : m_plans) {
      for (const gna2sim::PlannedOperation& operation : plan->operations) {
        switch (operation.type) {
          case Gna2OperationTypeConvolution: kernels.convolution(operation.convolution); break;
          case Gna2OperationTypeElementWiseAffine: kernels.affine(operation.affine); break;
          case Gna2OperationTypeCopy: kernels.copy(operation.copy); break;
          case Gna2OperationTypeTranspose: kernels.transpose(operation.transpose); break;
          default: break;
        }
      }
    }
  }

 private:
  std::vector<const gna2sim::Model*> m_plans;
};

double median_of(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// A step against the stand-in's kernels for the same operations called
// directly, both on one runner and in alternation: the stand-in's kernels
// run at speeds that depend on where its buffers landed (up to 2x from one
// runner to the next), so only the same runner's kernels are a fair
// baseline. A step runs its requests on the calling thread under its
// context's request lock, and so do the requests and kernels timed here: a task
// handed to the worker would wake it, leave it watching for more while the
// next step runs and pull the pools into the worker CPU's cache, which the
// step then pays for. Counters: step_us, requests_us, kernels_us (medians).
void BM_StepAgainstKernels(benchmark::State& state) {
  Stream stream(kws::build("GNA_SW"), DeviceType::GNA2, "x", "y", kws::frame(0));
  const DirectKernels kernels(runtime_of(*stream.runner));
  if (kernels.empty()) {
    state.SkipWithError("no accelerator model");
    return;
  }
  std::vector<std::uint32_t> configs;
  for (auto& o : runtime_of(*stream.runner).m_operators) {
    if (!o->m_gna2_model_operations.empty()) configs.push_back(o->m_gna2_request_config_id);
  }
  using Clock = std::chrono::steady_clock;
  const auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  std::vector<double> steps, requests, kernel_runs;
  for (auto _ : state) {
    const auto start = Clock::now();
    stream.run_step();
    steps.push_back(micros(Clock::now() - start));
    const auto request_start = Clock::now();
    for (std::uint32_t config : configs) {
      runtime_of(*stream.runner).m_gna2_runtime->post_request(
          [config] { rt::Gna2Runtime::helper().runAndWait(config, Gna2AccelerationModeSoftware); });
    }
    requests.push_back(micros(Clock::now() - request_start));
    double inside = 0;
    runtime_of(*stream.runner).m_gna2_runtime->post_request([&] {
      const auto kernel_start = Clock::now();
      kernels.run();
      inside = micros(Clock::now() - kernel_start);
    });
    kernel_runs.push_back(inside);
  }
  state.counters["step_us"] = median_of(steps);
  state.counters["requests_us"] = median_of(requests);
  state.counters["kernels_us"] = median_of(kernel_runs);
}

// A live stream: a GNA_SW runner stepped every 10 ms. The CPU time of the
// whole process per frame with a step, less that of a frame that only
// sleeps (a timer wake-up alone costs tens of microseconds on a virtual
// machine; the two kinds of frame alternate) and less the step's own work
// (its wall time back to back, where the hand-off costs nothing but itself),
// is what the stream costs between its frames. Counters: extra_cpu_us,
// own_work_us (the step back to back, median), sleep_cpu_us.
void BM_IdleStream(benchmark::State& state) {
  Stream stream(kws::build("GNA_SW"), DeviceType::GNA2, "x", "y", kws::frame(0));
  using Clock = std::chrono::steady_clock;
  const auto cpu_seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  std::vector<double> hot;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    stream.run_step();
    hot.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double own_work = median_of(hot);

  constexpr auto kFrame = std::chrono::milliseconds(10);
  double with_step = 0, sleep_only = 0;
  std::int64_t frames = 0;
  std::vector<double> cold;
  for (auto _ : state) {
    double start = cpu_seconds();
    const auto step_start = Clock::now();
    stream.run_step();
    cold.push_back(std::chrono::duration<double>(Clock::now() - step_start).count());
    std::this_thread::sleep_for(kFrame);
    double end = cpu_seconds();
    with_step += end - start;
    start = end;
    std::this_thread::sleep_for(kFrame);
    sleep_only += cpu_seconds() - start;
    ++frames;
  }
  const double n = static_cast<double>(frames);
  state.counters["extra_cpu_us"] = ((with_step - sleep_only) / n - own_work) * 1e6;
  state.counters["own_work_us"] = own_work * 1e6;
  state.counters["sleep_cpu_us"] = sleep_only / n * 1e6;
  state.counters["frame_step_us"] = median_of(cold) * 1e6;
}

// ---------------------------------------------------------------------------
// Growth with the number of operators and groups

void BM_Chain(benchmark::State& state, const char* ware, DeviceType device, bool group_per_operator) {
  const int count = static_cast<int>(state.range(0));
  Stream stream(bench::ChainGraph::build(ware, count, group_per_operator), device, "t0",
                "t" + std::to_string(count), bench::ChainGraph::frame(0));
  stream.step = count;  // every operator runs, whatever its start step
  for (auto _ : state) stream.run_step();
  state.counters["per_operator_us"] =
      benchmark::Counter(static_cast<double>(count) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_CpuExecute)->Name("runtime/dnnl/execute");
BENCHMARK(BM_CpuDirect)->Name("runtime/dnnl/direct_primitives");
BENCHMARK_CAPTURE(BM_StreamStep, dnnl, "DNNL", DeviceType::DNNL)->Name("runtime/step/dnnl");
BENCHMARK_CAPTURE(BM_StreamStep, gna_sw, "GNA_SW", DeviceType::GNA2)->Name("runtime/step/gna_sw");
BENCHMARK(BM_StepAgainstKernels)->Name("runtime/gna_sw/step_against_kernels");
BENCHMARK(BM_IdleStream)->Name("runtime/gna_sw/stream_every_10ms")->Iterations(40);
BENCHMARK_CAPTURE(BM_Chain, dnnl_ops, "DNNL", DeviceType::DNNL, false)
    ->Name("growth/dnnl/operators")->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(BM_Chain, gna_ops, "GNA_SW", DeviceType::GNA2, false)
    ->Name("growth/gna_sw/operators")->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(BM_Chain, gna_groups, "GNA_SW", DeviceType::GNA2, true)
    ->Name("growth/gna_sw/groups")->Arg(1)->Arg(4)->Arg(16)->Arg(64);

BENCHMARK_MAIN();
