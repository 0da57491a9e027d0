// quorvex bench: per-execution latency of a model on a ware, the share of
// that time spent converting tensors between the two devices' layouts
// (derived as conversion_model.h explains), and on the accelerator wares the
// share spent inside the device's kernels (the accelerator library's own
// count, through the library's profiling query).
#include "commands.h"
#include "conversion_model.h"
#include "json.h"
#include "model.h"
#include "progress.h"

#include <quorvex/describe.h>
#include <quorvex/profiling.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

namespace quorvex {
namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// Filled by the parser through the bindings made in add_bench and read by run_bench once parsing
// is done. The limits on the numbers are enforced by those bindings, not here.
struct BenchOptions {
  std::string model;
  std::string ware;
  int threads = 0;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // Zero means whole-graph executions. The option accepts positive numbers only, so zero can only
  // be this default.
  int steps = 0;
  // Must stay at least 1: summarise reads the first and last time, and the per-execution figures
  // divide by it.
  int repeat = 100;
  // May be zero, but then the conversions are reported as not measured.
  int warmup = 1;
  bool json = false;
};

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// All values are in microseconds, as microseconds() returns them.
struct Latency {
  double min = 0, median = 0, p99 = 0, mean = 0, max = 0;
};

// Time inside the device's kernels over the timed executions. Only the
// software device counts it; a ware whose requests go elsewhere (or nowhere)
// shows no requests.
class KernelTimer {
 public:
  // The timing switch is global to the library, so its previous state is saved before it is turned
  // on. The count is reset here, which is why the object must be built after the warm-up:
  // otherwise warm-up requests would enter the averages.
  explicit KernelTimer(bool wanted) : m_wanted(wanted), m_was_on(profiling::accelerator_kernel_timing()) {
    if (!m_wanted) return;
    profiling::set_accelerator_kernel_timing(true);
    profiling::reset_accelerator_kernel_time();
  }
  // Puts the switch back as found, also when an execution throws.
  ~KernelTimer() {
    if (m_wanted) profiling::set_accelerator_kernel_timing(m_was_on);
  }
  // A copy would restore the switch a second time, at the end of its own life.
  KernelTimer(const KernelTimer&) = delete;
  KernelTimer& operator=(const KernelTimer&) = delete;
  profiling::KernelTime read() const {
    return m_wanted ? profiling::accelerator_kernel_time() : profiling::KernelTime{};
  }

 private:
  bool m_wanted;
  bool m_was_on;
};

// Takes its own copy because it sorts. The list must not be empty: front(), back() and the
// division by n rely on at least one time.
Latency summarise(std::vector<double> times) {
  Latency latency;
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  latency.min = times.front();
  latency.max = times.back();
  // An even count averages the two middle values: 4 times use indexes 1 and 2, while 5 times use
  // index 2 alone.
  latency.median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  // Nearest rank, without interpolation: 150 times give ceil(148.5) = 149, so index 148. With 10
  // times, ceil(9.9) = 10 picks the last one, so p99 equals the maximum in short runs.
  latency.p99 = times[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1];
  double total = 0;
  for (double t : times) total += t;
  latency.mean = total / static_cast<double>(n);
  return latency;
}

// Warms up, times the executions while predicting their tensor moves, then prices those moves and
// prints. Whatever is not part of an execution or of reading its outputs is kept outside the
// clock.
void run_bench(const BenchOptions& options) {
  apply_threads(options.threads);
  LoadedModel model = load_model(options.model, options.ware);
  Runner& runner = *model.runner;
  const RunnerDescription description = describe(runner);
  const DeviceType device = device_of_ware(options.ware);
  // The host's part of a step: fresh inputs written on their CPU copy (or
  // the accelerator copy of a tensor without one), outputs read back there.
  std::vector<TensorAccess> inputs, outputs;
  // Names are resolved once, before the timing, so the loops only use the stored name and device.
  for (const std::string& name : options.inputs) inputs.push_back(tensor_access(runner, description, name));
  for (const std::string& name : options.outputs) outputs.push_back(tensor_access(runner, description, name));
  // Passes no values: it only declares which copy is current, so that the execution has to convert
  // the input again as it would after a real write.
  auto write_inputs = [&] {
    for (const TensorAccess& input : inputs) runner.set_tensor_current_device(input.name, input.device);
  };
  // Asks for each output on the device where the host reads it. This runs inside the timed span,
  // so a conversion it causes counts in the latency.
  auto read_outputs = [&] {
    for (const TensorAccess& output : outputs) runner.tensor_on_device(output.name, output.device);
  };
  // Shared by the warm-up and the timed loop, so the steps run on without a break: with 4 steps
  // and 1 warm-up, the first timed execution is step 1.
  std::uint64_t counter = 0;
  // -1 tells execute to run the whole graph.
  auto step_of = [&](std::uint64_t k) { return options.steps > 0 ? static_cast<int>(k % options.steps) : -1; };
  auto execute = [&](int step) {
    if (step < 0) {
      runner.execute(device);
    } else {
      runner.execute(step, device);
    }
  };

  // Does the same writes and reads as the timed loop, so the tensors' devices are already those of
  // a repeated execution when the prediction starts.
  for (int i = 0; i < options.warmup; ++i) {
    write_inputs();
    execute(step_of(counter++));
    read_outputs();
  }

  ConversionModel conversions(runner);
  // The host's reads are given to the simulation as extra moves, matching what read_outputs does
  // after the operators.
  std::vector<Move> reads;
  for (const TensorAccess& output : outputs) reads.push_back({output.name, output.device});
  bool conversions_known = conversions.valid() && options.warmup > 0;
  std::map<Move, std::uint64_t> move_counts;
  std::vector<double> times;
  const bool on_accelerator = device == DeviceType::GNA2;
  const KernelTimer kernel_timer(on_accelerator);
  Progress progress("execution", static_cast<std::uint64_t>(options.repeat));
  for (int i = 0; i < options.repeat; ++i) {
    const int step = step_of(counter++);
    write_inputs();
    // The snapshot is taken after write_inputs, so it includes the fresh marks, and before the
    // clock starts, so the prediction costs no measured time.
    DeviceState expected;
    if (conversions_known) {
      expected = conversions.snapshot();
      for (const Move& move : conversions.simulate(expected, step, reads)) ++move_counts[move];
    }
    const auto start = Clock::now();
    execute(step);
    read_outputs();
    times.push_back(microseconds(Clock::now() - start));
    // A single mismatch between predicted and real devices ends the prediction for the rest of the
    // run, and the counts gathered so far go unused.
    if (conversions_known && conversions.snapshot() != expected) conversions_known = false;
    progress.update(static_cast<std::uint64_t>(i) + 1);
  }

  const profiling::KernelTime kernel_time = kernel_timer.read();
  const Latency latency = summarise(times);
  // Nanoseconds in total to microseconds per execution: 2,000,000 ns over 100 executions is 20 us.
  const double kernel_us = static_cast<double>(kernel_time.nanoseconds) * 1e-3 / options.repeat;
  const double requests = static_cast<double>(kernel_time.requests) / options.repeat;
  const double kernel_share = kernel_us / latency.mean;
  struct Priced {
    std::string tensor;
    DeviceType to;
    double per_execution;
    double cost_us;
  };
  std::vector<Priced> priced;
  double conversion_us = 0, conversion_count = 0;
  if (conversions_known) {
    for (const auto& entry : move_counts) {
      // Can be a fraction when only some steps move the tensor: 25 moves in 100 executions give
      // 0.25.
      const double per_execution = static_cast<double>(entry.second) / options.repeat;
      // Priced after the timed loop, so measuring a conversion cannot disturb the latencies.
      const double cost = conversion_cost(runner, entry.first);
      priced.push_back({entry.first.tensor, entry.first.to, per_execution, cost});
      conversion_us += per_execution * cost;
      conversion_count += per_execution;
    }
  }
  const double share = conversion_us / latency.mean;

  // JSON replaces the text report: this branch returns before the first printf.
  if (options.json) {
    JsonWriter json(std::cout);
    json.begin_object()
        .member("model", model.path)
        .member("ware", options.ware)
        .member("device", device_name(device))
        .member("executions", options.repeat)
        .member("inputs", options.inputs)
        .member("outputs", options.outputs)
        .member("warmup", options.warmup);
    if (options.steps > 0) json.member("steps", options.steps);
    json.key("latency_us").begin_object()
        .member("min", latency.min)
        .member("median", latency.median)
        .member("p99", latency.p99)
        .member("mean", latency.mean)
        .member("max", latency.max)
        .end_object()
        .key("conversions").begin_object()
        .member("measured", conversions_known);
    // Without a valid prediction the object holds only "measured": false, so a reader must test
    // that before looking for the other members.
    if (conversions_known) {
      json.member("per_execution", conversion_count)
          .member("time_us_per_execution", conversion_us)
          .member("share", share)
          .key("tensors").begin_array();
      for (const Priced& p : priced) {
        json.begin_object()
            .member("tensor", p.tensor)
            .member("to", device_name(p.to))
            .member("per_execution", p.per_execution)
            .member("cost_us", p.cost_us)
            .end_object();
      }
      json.end_array();
    }
    json.end_object();
    if (on_accelerator) {
      json.key("device_kernels").begin_object()
          .member("measured", kernel_time.requests > 0)
          .member("requests_per_execution", requests)
          .member("time_us_per_execution", kernel_us)
          .member("share", kernel_share)
          .end_object();
    }
    json.end_object();
    return;
  }
  // The temporary strings behind the c_str() calls live until the end of the whole printf
  // statement, so the pointers stay valid while it prints.
  std::printf("%s on %s (device %s): %d executions %s, %d warm-up\n", model.path.c_str(), options.ware.c_str(),
              device_name(device).c_str(), options.repeat,
              options.steps > 0 ? ("of single steps, steps 0.." + std::to_string(options.steps - 1) + " in turn").c_str()
                                : "of the whole graph",
              options.warmup);
  if (!inputs.empty() || !outputs.empty()) {
    std::printf("each execution: host writes");
    for (const TensorAccess& input : inputs) std::printf(" %s", input.name.c_str());
    std::printf("%s; reads", inputs.empty() ? " nothing" : "");
    for (const TensorAccess& output : outputs) std::printf(" %s", output.name.c_str());
    std::printf("%s (timed)\n", outputs.empty() ? " nothing" : "");
  }
  std::printf("latency: min %.1f us, median %.1f us, p99 %.1f us (mean %.1f us, max %.1f us)\n", latency.min,
              latency.median, latency.p99, latency.mean, latency.max);
  if (on_accelerator && kernel_time.requests == 0) {
    std::printf("device kernels: no accelerator requests\n");
  } else if (on_accelerator) {
    std::printf("device kernels: %.2f us per execution in %.2f requests = %.1f%% of the mean latency\n", kernel_us,
                requests, 100 * kernel_share);
  }
  if (!conversions_known) {
    std::printf("conversions: not measured (%s)\n",
                options.warmup == 0 ? "needs a warm-up execution"
                                    : "the tensors' devices after an execution differ from the operators' moves");
    return;
  }
  std::printf("conversions: %.2f per execution, %.1f us = %.1f%% of the mean latency\n", conversion_count,
              conversion_us, 100 * share);
  // Lines follow the key order of move_counts, not the cost.
  for (const Priced& p : priced) {
    std::printf("  %-24s -> %-4s %8.1f us x %.2f\n", printable(p.tensor).c_str(), device_name(p.to).c_str(), p.cost_us,
                p.per_execution);
  }
}

}  // namespace

// The parser writes into the options after this function has returned. The shared pointer captured
// by the returned action keeps them alive until it runs.
Command add_bench(CLI::App& app) {
  auto options = std::make_shared<BenchOptions>();
  CLI::App* sub = app.add_subcommand("bench", "Time a model's executions on a ware");
  add_model_argument(*sub, options->model);
  add_ware_option(*sub, options->ware, "GNA_SW, GNA_HW, AUTO or DNNL")->required();
  sub->add_option("--steps,-n", options->steps, "Time single-step executions, cycling through steps 0..N-1")
      ->check(positive());
  // Each flag takes one value, so a model path that follows it is not swallowed as a second name.
  // Repeat the flag for more tensors.
  sub->add_option("--input,-i", options->inputs,
                  "NAME: a tensor the host writes before every execution (marked fresh on its CPU copy)")
      ->type_name("NAME")
      ->allow_extra_args(false);
  sub->add_option("--output,-o", options->outputs,
                  "NAME: a tensor the host reads after every execution (timed with it)")
      ->type_name("NAME")
      ->allow_extra_args(false);
  sub->add_option("--repeat,-r", options->repeat, "Number of timed executions")
      ->check(positive())
      ->capture_default_str();
  sub->add_option("--warmup", options->warmup, "Untimed executions first")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  add_threads_option(*sub, options->threads);
  sub->add_flag("--json", options->json, "Print the results as JSON");
  return {sub, [options] { run_bench(*options); }};
}

}  // namespace cli
}  // namespace quorvex
