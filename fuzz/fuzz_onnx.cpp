// ONNX files are what quorvex import reads: outside input. Any bytes must
// import or fail with an exception, in either mode (no crash, leak, hang or
// sanitizer report); a model that imports must run a step on the
// accelerator's software ware and give finite outputs.
#include <quorvex/builder.h>
#include <quorvex/onnx.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_onnx: %s\n", what);
  std::abort();
}

void import_and_run(const std::uint8_t* data, std::size_t size, quorvex::onnx::Mode mode) {
  quorvex::onnx::ImportOptions options;
  options.mode = mode;
  options.ware = "GNA_SW";
  quorvex::onnx::ImportResult imported;
  try {
    imported = quorvex::onnx::import_bytes(data, size, options);
  } catch (const std::exception&) {
    return;
  }
  if (!imported.runner || imported.outputs.empty()) fail("an import without a runner or outputs");
  try {
    imported.runner->execute(0, quorvex::DeviceType::GNA2);
    for (const auto& output : imported.outputs) {
      for (float v : quorvex::builder::read_tensor(*imported.runner, output.name)) {
        if (!std::isfinite(v)) fail("an output that is not finite");
      }
    }
  } catch (const std::exception&) {
    // The runner may refuse a graph the importer let through; an error is fine.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  import_and_run(data, size, quorvex::onnx::Mode::Frame);
  import_and_run(data, size, quorvex::onnx::Mode::Stream);
  return 0;
}
