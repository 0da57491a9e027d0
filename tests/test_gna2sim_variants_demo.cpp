// The demo's keyword-spotting graph on the software accelerator gives the
// same bytes whichever kernel variant the stand-in is forced to: every
// intermediate tensor of the accelerator path (convolutions with PWL
// activations, the transpose of the window, the affine sums) goes through
// the kernels.
#include "../examples/kws_graph.h"

#include <gna2sim/gna2sim_control.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSteps = 12;

// y of every step, and the raw accelerator copies of the intermediate
// tensors after the last one.
struct Outputs {
  std::vector<std::vector<float>> y;
  std::vector<std::vector<std::uint8_t>> intermediates;
};

Outputs run_demo() {
  auto runner = kws::build("GNA_SW");
  Outputs outputs;
  std::vector<float> x, y;
  for (int step = 0; step < kSteps; ++step) {
    kws::step(*runner, step, kws::DeviceType::GNA2, x, y);
    outputs.y.push_back(y);
  }
  for (const char* name : {"hist", "h1", "h2", "h3", "y"}) {
    runner->tensor_on_device(name, kws::DeviceType::GNA2);
    const std::uint8_t* data = runner->get_tensor_data_ptr(name, kws::DeviceType::GNA2);
    outputs.intermediates.emplace_back(data, data + runner->get_tensor_tensor_bytes(name, kws::DeviceType::GNA2));
  }
  return outputs;
}

class Gna2SimVariantsDemo : public ::testing::Test {
 protected:
  void TearDown() override { gna2sim::force_kernel_variant(""); }
};

TEST_F(Gna2SimVariantsDemo, OutputsAreBitIdenticalUnderEveryVariant) {
  ASSERT_TRUE(gna2sim::force_kernel_variant("ref"));
  const Outputs expected = run_demo();
  for (const std::string& variant : gna2sim::usable_kernel_variants()) {
    SCOPED_TRACE(variant);
    ASSERT_TRUE(gna2sim::force_kernel_variant(variant));
    const Outputs outputs = run_demo();
    ASSERT_EQ(outputs.y.size(), expected.y.size());
    for (std::size_t step = 0; step < outputs.y.size(); ++step) {
      ASSERT_EQ(outputs.y[step].size(), expected.y[step].size());
      EXPECT_EQ(std::memcmp(outputs.y[step].data(), expected.y[step].data(), outputs.y[step].size() * sizeof(float)), 0)
          << "y of step " << step;
    }
    ASSERT_EQ(outputs.intermediates.size(), expected.intermediates.size());
    for (std::size_t i = 0; i < outputs.intermediates.size(); ++i) {
      ASSERT_EQ(outputs.intermediates[i], expected.intermediates[i]) << "intermediate " << i;
    }
  }
}

}  // namespace
