// Constant folding at import: each model of tests/data/onnx/folds.txt pads
// a (1, 4, 8) input by pads computed from constants, so the output length
// shows what the fold gave; faults of a folded node name it.
#include "onnx_fixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace onnx_fixtures;

struct FoldCase {
  std::string name;
  std::string length;   // expected output length, or "-"
  std::string message;  // expected error text, or "-"
};

std::vector<FoldCase> fold_cases() {
  std::ifstream in(data_path("folds.txt"));
  std::vector<FoldCase> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

class OnnxFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(OnnxFold, PadsComeOutAsComputed) {
  const FoldCase c = GetParam();
  quorvex::onnx::ImportOptions options;
  options.ware = "DNNL";
  if (c.message != "-") {
    try {
      quorvex::onnx::import_file(data_path(c.name + ".onnx"), options);
      FAIL() << "imported";
    } catch (const quorvex::onnx::ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    return;
  }
  auto imported = quorvex::onnx::import_file(data_path(c.name + ".onnx"), options);
  ASSERT_EQ(imported.outputs.size(), 1u);
  EXPECT_EQ(imported.outputs[0].shape, (std::vector<std::int64_t>{1, 4, std::stoll(c.length)}));
  // The pad copies the input to its place; the pads stay zero.
  std::vector<float> x(32);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  quorvex::builder::write_tensor(*imported.runner, imported.input.name, x);
  imported.runner->execute(quorvex::DeviceType::DNNL);
  const std::vector<float> y = quorvex::builder::read_tensor(*imported.runner, imported.outputs[0].name);
  float sum = 0.0f;
  for (float v : y) sum += v;
  EXPECT_EQ(sum, 32.0f * 33.0f / 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Folds, OnnxFold, ::testing::ValuesIn(fold_cases()),
                         [](const ::testing::TestParamInfo<FoldCase>& info) { return info.param.name; });

}  // namespace
