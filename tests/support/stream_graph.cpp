#include "support/stream_graph.h"

#include "support/gna_reference.h"

namespace quorvex {
namespace test {

namespace {

using Shape = std::vector<std::int32_t>;

constexpr float kActScale = 256.0f;     // frames and activations
constexpr float kWeightScale = 256.0f;  // weights
constexpr float kAccScale = kActScale * kWeightScale;

// Rescales a 2^16 accumulator scale back to 2^8: slope 256 at shift 16.
std::vector<Gna2PwlSegment> rescale(bool relu) { return linear_pwl(1, 256, relu); }

// Activations are ntfc on the accelerator and ncft on the CPU throughout,
// the order in which oneDNN convolves along time (W) or frequency (H).
void declare_activation(Harness& h, const char* name, const Shape& ntfc, float scale) {
  h.declare(name, gna2(ntfc, "ntfc"), cpu(reorder_shape(ntfc, "ntfc", "ncft"), "ncft"), scale);
}

// Weights are c', k_t, k_f, c on the accelerator, oneDNN's c', c, k_f, k_t
// on the CPU.
void declare_weights(Harness& h, const char* name, const Shape& otfi) {
  h.declare(name, gna2(otfi, "otfi"), cpu(reorder_shape(otfi, "otfi", "oift"), "oift"),
            kWeightScale);
}

}  // namespace

void StreamGraph::build(Harness& h) {
  const int f = kFrequencies, c = kChannels, t = kWindow;
  const int n = f * c;
  declare_activation(h, "x", {1, 1, f, c}, kActScale);
  declare_activation(h, "hist", {1, t, f, c}, kActScale);
  declare_activation(h, "h1", {1, 1, f, c}, kActScale);
  declare_activation(h, "h2", {1, 1, f - kKernel + 1, c}, kActScale);
  declare_activation(h, "h3", {1, 1, f, c}, kActScale);
  declare_activation(h, "y", {1, 1, f, c}, kActScale);

  // The time convolution, with its accelerator-order weights (the live
  // tensor reorders the same floats) and the transposed window.
  const Shape window_weights{c, t, 1, c};
  declare_weights(h, "w1", window_weights);
  h.declare("w1t", gna2({c, 1, c, t}, "ofit"), cpu({c, c, 1, t}, "oift"), kWeightScale);
  h.declare("b1", gna2({c}, "c", DataType::Int32), cpu({c}, "c"), kAccScale);
  h.declare("h1t", gna2({1, f, c, t}, "nfct"), none(), kActScale);
  h.declare_pwl("relu", rescale(true));

  const Shape freq_weights{c, 1, kKernel, c};
  declare_weights(h, "w2", freq_weights);
  h.declare("b2", gna2({c}, "c", DataType::Int32), cpu({c}, "c"), kAccScale);
  h.declare_pwl("identity", rescale(false));

  for (const char* name : {"aw0", "aw1"}) h.declare(name, gna2({n}, "c"), cpu({n}, "c"), 1.0f);
  h.declare("ab0", gna2({n}, "c", DataType::Int32), cpu({n}, "c"), 1.0f);
  h.declare("ab1", gna2({n}, "c", DataType::Int32), none());
  h.declare_pwl("unit", identity_pwl());

  const auto w1 = grid_values(static_cast<std::size_t>(c * t * c), kWeightScale, 31, 16);
  h.write("w1", reorder(w1, window_weights, "otfi", "oift"));
  h.write("w1t", reorder(w1, window_weights, "otfi", "oift"));
  h.write("b1", grid_values(static_cast<std::size_t>(c), kActScale, 32));
  const auto w2 = grid_values(static_cast<std::size_t>(c * kKernel * c), kWeightScale, 33, 16);
  h.write("w2", reorder(w2, freq_weights, "otfi", "oift"));
  h.write("b2", grid_values(static_cast<std::size_t>(c), kActScale, 34));
  h.write("aw0", std::vector<float>(n, 1.0f));
  h.write("ab0", std::vector<float>(n, 0.0f));
  h.write("aw1", std::vector<float>(n, 1.0f));

  Activation relu;
  relu.type = Activation::RELU;
  Activation identity;
  identity.type = Activation::IDENTITY;
  auto& rt = h.rt();
  rt.add_operator_Pad1D("history", 0, "x", "hist", 't', {t - 1, 0});
  rt.add_operator_BatchedConv1D("window", 0, "hist", "h1", "w1", "b1", "relu", "h1t", "w1t", 1,
                                {0, 0}, relu);
  rt.add_operator_Conv1D("freq", 0, "h1", "h2", "w2", "b2", "identity", 1, {0, 0}, identity);
  rt.add_operator_Pad1D("pad", 0, "h2", "h3", 'f', {1, 1});
  rt.add_operator_Add("skip", 0, "h1", "h3", "y", "aw0", "ab0", "aw1", "ab1", "unit");
}

std::vector<float> StreamGraph::frame(int step) {
  return grid_values(static_cast<std::size_t>(kFrameElems), kActScale, 1000 + step, 256);
}

}  // namespace test
}  // namespace quorvex
