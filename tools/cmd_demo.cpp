// quorvex demo: builds the demo graph, saves it, reloads the file on the
// software accelerator and on the CPU, streams the same frames through all
// of them and compares: the reloaded model must reproduce the built one bit
// for bit, and the two wares must agree within a few quantisation steps.
#include "commands.h"
#include "kws_graph.h"

#include <quorvex/runner.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quorvex {
namespace cli {
namespace {

// Checks that a saved graph behaves like the one it came from, by running three runners side by
// side. The graph from kws::build is saved through a ModelFile and loaded into an accelerator
// runner and a CPU runner. At each step write_input gives all three the same frame, each runner
// executes, and read_output fetches the results as floats for comparison. Steps run in ascending
// order from 0, and every runner sees each of them. The verdict falls after the last step, so the
// table is complete even when the comparison fails.
struct DemoOptions {
  int steps = 16;
  std::string save_path;
  int threads = 0;
};

// Outputs further apart than this many activation steps count as disagreeing:
// the accelerator rounds every intermediate to 16 bits, the CPU does not.
constexpr float kAgreementSteps = 16.0f;

// A model file that lives as long as the demo unless the user asked to keep it.
class ModelFile {
 public:
  // An empty keep_path selects a temporary file. mkstemp replaces the X characters in place, so it
  // needs the writable buffer of the string, and it creates the file, which reserves the name. The
  // descriptor is closed at once because only the path is used later. An unset or empty TMPDIR
  // falls back to /tmp.
  explicit ModelFile(const std::string& keep_path) : m_path(keep_path), m_temporary(keep_path.empty()) {
    if (!m_temporary) return;
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quorvex-demo-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) throw std::runtime_error("cannot create a temporary model file in " + pattern);
    close(fd);
    m_path = pattern;
  }
  // A file the user asked to keep stays in place, even when the comparison fails after the save.
  ~ModelFile() {
    if (m_temporary) std::remove(m_path.c_str());
  }
  // Two copies would hold the same path, and the first one destroyed would remove the file under
  // the other.
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  bool m_temporary;
};

// Fills the CPU-side copy of x, then names that copy as the current one. The order of the two
// steps belongs together: the mark tells the runner which copy holds the new frame, also when the
// step then executes on GNA2. The buffer must have room for frame.size() floats.
void write_input(Runner& runner, const std::vector<float>& frame) {
  std::memcpy(runner.get_tensor_data_ptr("x", DeviceType::DNNL), frame.data(),
              frame.size() * sizeof(float));
  runner.set_tensor_current_device("x", DeviceType::DNNL);
}

// Asks for y on the DNNL side before taking the pointer, because after a GNA2 step the fresh
// result is not there yet. The values are copied out, so they stay valid when the runner executes
// again.
std::vector<float> read_output(Runner& runner) {
  runner.tensor_on_device("y", DeviceType::DNNL);
  std::vector<float> y(kws::kFrameElems);
  std::memcpy(y.data(), runner.get_tensor_data_ptr("y", DeviceType::DNNL), y.size() * sizeof(float));
  return y;
}

// Returns microseconds for execute alone. Writing the input and fetching the output lie outside
// the measured span. steady_clock does not jump when the system time is adjusted.
double timed_step(Runner& runner, int step, DeviceType device) {
  const auto start = std::chrono::steady_clock::now();
  runner.execute(step, device);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void run_demo(const DemoOptions& options) {
  // The thread setting is applied before the first runner exists, so it is in place for all three.
  apply_threads(options.threads);
  std::printf("quorvex %s demo: a keyword-spotting-shaped stream, %d frames of %d frequencies x %d channels\n",
              info::get_version().c_str(), options.steps, kws::kFrequencies, kws::kChannels);
  std::unique_ptr<Runner> built = kws::build("GNA_SW");
  std::printf("built on GNA_SW: operators");
  for (const std::string& name : built->get_operator_names()) std::printf(" %s", name.c_str());
  std::printf("\n");

  // Declared before the loads and alive until run_demo returns, so a temporary file is still there
  // when both runners read it.
  const ModelFile file(options.save_path);
  built->save(file.path());
  // Opening with ios::ate puts the position at the end, so tellg gives the file size without
  // reading anything.
  std::ifstream saved(file.path(), std::ios::binary | std::ios::ate);
  std::printf("saved to %s (%lld bytes); reloaded on GNA_SW and DNNL\n\n", file.path().c_str(),
              static_cast<long long>(saved.tellg()));
  auto accelerator = Runner::create("demo", "GNA_SW");
  accelerator->load(file.path());
  auto host = Runner::create("demo", "DNNL");
  host->load(file.path());

  std::printf("step  GNA_SW us   DNNL us   max |y|   GNA_SW vs DNNL   reloaded vs built\n");
  // Converts the limit from activation steps to real output values. With a scale of 2048, for
  // example, it would be 16 / 2048 = 0.0078125.
  const double bound = kAgreementSteps / kws::kActScale;
  double accelerator_total = 0, host_total = 0, worst = 0;
  bool reproduced = true;
  for (int step = 0; step < options.steps; ++step) {
    const std::vector<float> frame = kws::frame(step);
    for (Runner* runner : {built.get(), accelerator.get(), host.get()}) write_input(*runner, frame);
    // The built runner is executed on the same device as the reloaded accelerator runner, because
    // a bit-for-bit comparison makes sense only under the same arithmetic. Its time is not
    // measured.
    built->execute(step, DeviceType::GNA2);
    const double accelerator_us = timed_step(*accelerator, step, DeviceType::GNA2);
    const double host_us = timed_step(*host, step, DeviceType::DNNL);
    // The first step also prepares the operators (models, requests).
    if (step > 0) {
      accelerator_total += accelerator_us;
      host_total += host_us;
    }
    const std::vector<float> from_built = read_output(*built), on_gna2 = read_output(*accelerator),
                             on_cpu = read_output(*host);
    // Both values are maxima over this one frame: the widest gap between the two wares, and the
    // largest CPU output, which gives the gap a sense of proportion.
    double difference = 0, largest = 0;
    for (std::size_t i = 0; i < on_cpu.size(); ++i) {
      difference = std::max(difference, std::fabs(static_cast<double>(on_gna2[i]) - on_cpu[i]));
      largest = std::max(largest, std::fabs(static_cast<double>(on_cpu[i])));
    }
    // Compares bytes and not values, so even 0.0 against -0.0 counts as different.
    const bool same = std::memcmp(from_built.data(), on_gna2.data(), on_gna2.size() * sizeof(float)) == 0;
    // One differing step makes this false for the rest of the run.
    reproduced = reproduced && same;
    worst = std::max(worst, difference);
    std::printf("%4d  %9.1f  %8.1f  %8.4f   %9.6f %-5s   %s\n", step, accelerator_us, host_us, largest, difference,
                difference <= bound ? "" : "(!)", same ? "identical" : "DIFFERENT");
  }
  if (options.steps > 1) {
    // The totals leave out step 0, so the divisor is one less than the step count: 16 frames give
    // a mean over 15. The condition above keeps a single-frame run from dividing by zero.
    std::printf("\nmean per step after the first: GNA_SW %.1f us, DNNL %.1f us\n",
                accelerator_total / (options.steps - 1), host_total / (options.steps - 1));
  }
  std::printf("largest GNA_SW vs DNNL difference %.6f = %.1f activation steps (bound %.0f)\n", worst,
              worst * kws::kActScale, kAgreementSteps);
  if (!reproduced) throw std::runtime_error("the reloaded model does not reproduce the built one");
  if (worst > bound) throw std::runtime_error("the two wares disagree beyond the bound");
  std::printf("the reloaded model reproduces the built one bit for bit, and the two wares agree\n");
  // The hint appears only for a kept file, since a temporary one is removed when this function
  // returns.
  if (!options.save_path.empty()) {
    std::printf("\nnext: quorvex inspect %s\n", options.save_path.c_str());
  }
}

}  // namespace

// The parser stores values through references into the options after this function has returned.
// Shared ownership by the returned callback keeps them alive until then and for the run itself.
Command add_demo(CLI::App& app) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* sub = app.add_subcommand(
      "demo", "Build a streaming graph, save and reload it, run it on both wares and compare");
  sub->add_option("--steps,-n", options->steps, "Frames to stream")->check(positive())->capture_default_str();
  sub->add_option("--save", options->save_path, "Keep the model file at FILE")->type_name("FILE");
  add_threads_option(*sub, options->threads);
  return {sub, [options] { run_demo(*options); }};
}

}  // namespace cli
}  // namespace quorvex
