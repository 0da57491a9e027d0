// Model files are outside input. Any bytes given to load must end in a clean
// exception or a loaded model; a loaded model must run on both devices without
// touching memory outside its pools (errors are allowed, faults are not), and
// must save and load back to the same bytes.
#include <quorvex/runner.h>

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

// One input on one ware: load, run, save, load the saved bytes again.
void run_on(const char* ware, const std::string& bytes) {
  auto runner = Runner::create("fuzz", ware);
  if (!try_load(*runner, bytes)) {
    return;
  }
  try_execute(*runner);

  const std::string saved = save_bytes(*runner);
  auto reloaded = Runner::create("fuzz", ware);
  // A reload may fail where the first load passed (an operator reads a table
  // that execution overwrote); when it passes, nothing may have changed.
  if (try_load(*reloaded, saved) && save_bytes(*reloaded) != saved) {
    std::fprintf(stderr, "fuzz_load: a saved model did not load back to the same bytes\n");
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
  return 0;
}
