// quorvex info: library version, accelerator devices, the software
// device's kernel variant, oneDNN CPU engines.
#include "commands.h"
#include "json.h"

#include <quorvex/profiling.h>
#include <quorvex/runner.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

namespace quorvex {
namespace cli {
namespace {

// Collects version and device facts from the library, the software device and oneDNN, then prints
// them either as one JSON object or as plain lines. run_info makes all its queries before it
// writes anything, so both formats show the same values and a query that throws leaves no partial
// output. With no devices the loops do nothing, and the JSON holds an empty array.
struct InfoOptions {
  bool json = false;
};

// The longest result for a 32-bit value is "0x" plus eight digits and the terminator, 11
// characters, which fits the buffer. A value of 32 gives "0x20".
std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

void run_info(const InfoOptions& options) {
  const std::string version = info::get_version();
  const unsigned device_count = info::gna2_device_get_count();
  std::vector<unsigned> device_versions;
  for (unsigned index = 0; index < device_count; ++index) {
    device_versions.push_back(info::gna2_device_get_version(index));
  }
  const int engine_count = info::dnnl_engine_get_count();
  // The accelerator library here is the project's software device, whatever
  // the ware asks for (GNA_HW's hardware mode included): which of its kernel
  // variants (avx512, avx2, ref) runs the requests.
  const std::string kernels = profiling::accelerator_kernel_variant();

  if (options.json) {
    JsonWriter json(std::cout);
    json.begin_object()
        .member("version", version)
        .member("gna2_device_count", device_count)
        .key("gna2_devices")
        .begin_array();
    for (unsigned index = 0; index < device_count; ++index) {
      json.begin_object()
          .member("index", index)
          .member("version", device_versions[index])
          .member("version_hex", hex(device_versions[index]))
          .end_object();
    }
    json.end_array()
        .member("gna2_software_device", true)
        .member("gna2_kernels", kernels)
        .member("dnnl_engine_count", engine_count)
        .end_object();
    return;
  }
  std::cout << "quorvex " << version << '\n'
            << "accelerator devices: " << device_count
            << " (the software device gna2sim, no accelerator hardware: GNA_HW and AUTO run on it as GNA_SW does)\n";
  for (unsigned index = 0; index < device_count; ++index) {
    std::cout << "  device " << index << ": version " << hex(device_versions[index]) << '\n';
  }
  std::cout << "accelerator kernels: " << kernels << '\n';
  std::cout << "oneDNN CPU engines: " << engine_count << '\n';
}

}  // namespace

// The callback shares ownership of the options, which the parser fills only after this function
// has returned.
Command add_info(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Library version, accelerator devices, oneDNN engines");
  sub->add_flag("--json", options->json, "Print the result as JSON");
  return {sub, [options] { run_info(*options); }};
}

}  // namespace cli
}  // namespace quorvex
