// Consumer of the installed importer: quorvex::onnx alone brings its header,
// the core library and the refusal type across the library boundary.
#include <quorvex/onnx.h>

#include <cstdio>
#include <string>

int main() {
  const std::string not_a_model = "\x08\x07 not a protobuf message \xff\xff";
  try {
    quorvex::onnx::import_bytes(not_a_model.data(), not_a_model.size());
  } catch (const quorvex::onnx::ImportError& e) {
    std::printf("refused: %s\n", e.what());
    return 0;
  }
  std::printf("garbage imported\n");
  return 1;
}
