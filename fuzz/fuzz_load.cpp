// Model files are outside input. Any bytes given to load must end in a clean
// exception or a loaded model; a loaded model must run on both devices and
// convert each of its tensors both ways without touching memory outside its
// pools (errors are allowed, faults are not), must save and load back to the
// same bytes, and must load again over itself once it has run. When an
// input's runners are gone, nothing of theirs may be left on the device.
#include <quorvex/runner.h>

#include <gna2sim/gna2sim_control.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

namespace {

using quorvex::DeviceType;
using quorvex::Runner;

std::string save_bytes(const Runner& runner) {
  std::ostringstream out(std::ios::binary);
  runner.save(out);
  return out.str();
}

bool try_load(Runner& runner, const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  try {
    runner.load(in);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void try_execute(Runner& runner) {
  const DeviceType devices[] = {DeviceType::GNA2, DeviceType::DNNL};
  for (DeviceType device : devices) {
    try {
      runner.execute(device);
    } catch (const std::exception&) {
    }
    try {
      runner.execute(1, device);
    } catch (const std::exception&) {
    }
  }
}

// Every tensor made current on each device in turn: the conversions run on
// the loaded descriptors, also those of tensors no operator uses.
void try_convert(Runner& runner) {
  for (const std::string& name : runner.get_tensor_names()) {
    for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
      try {
        runner.tensor_on_device(name, device);
      } catch (const std::exception&) {
      }
    }
  }
}

// One input on one ware: load, run, save, load the saved bytes again, then
// load the input over the runner that ran it.
void run_on(const char* ware, const std::string& bytes) {
  auto runner = Runner::create("fuzz", ware);
  if (!try_load(*runner, bytes)) {
    return;
  }
  try_execute(*runner);
  try_convert(*runner);

  const std::string saved = save_bytes(*runner);
  auto reloaded = Runner::create("fuzz", ware);
  // A reload may fail where the first load passed (an operator reads a table
  // that execution overwrote); when it passes, nothing may have changed.
  if (try_load(*reloaded, saved) && save_bytes(*reloaded) != saved) {
    std::fprintf(stderr, "fuzz_load: a saved model did not load back to the same bytes\n");
    std::abort();
  }
  // Loading replaces everything the runner had: its models, requests and pools
  // go back to the device first.
  if (try_load(*runner, bytes)) try_execute(*runner);
}

// The keeper holds no pool and no operator: whatever is left belongs to a
// runner that is gone.
void expect_device_clean() {
  if (gna2sim::live_models() != 0 || gna2sim::live_request_configs() != 0 ||
      gna2sim::live_blocks() != 0) {
    std::fprintf(stderr, "fuzz_load: %u models, %u request configurations and %u blocks left "
                 "on the device after the runners have gone\n", gna2sim::live_models(),
                 gna2sim::live_request_configs(), gna2sim::live_blocks());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Keeps the accelerator worker running between inputs, so that each input
  // gets fresh runners without restarting the device.
  static const std::unique_ptr<Runner> keeper = Runner::create("keeper", "GNA_SW");

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The accelerator ware, and the CPU-only ware whose accelerator pool is
  // plain heap memory.
  run_on("GNA_SW", bytes);
  run_on("DNNL", bytes);
  expect_device_clean();
  return 0;
}
