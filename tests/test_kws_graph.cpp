// The demo graph declared through the builder streams exactly what the same
// graph assembled by hand (pools, offsets, live-tensor conversion of the
// weights, hand-designed tables) streams, bit for bit, on both wares.
#include "../examples/kws_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using quorvex::Activation;
using quorvex::DataType;
using quorvex::DeviceTensor;
using quorvex::DeviceType;
using quorvex::Runner;

// The graph as the demo declared it before the builder existed.
class HandAssembly {
 public:
  // Places each tensor by hand in declaration order, then writes the weights, then adds the
  // operators. The tensors must exist before write and before the operators that name them, and
  // the order of the tensor and table calls decides every pool offset.
  explicit HandAssembly(const std::string& ware) : m_runner(Runner::create("kws", ware)) {
    using namespace kws;
    const int f = kFrequencies, c = kChannels, t = kWindow, n = kFrameElems;
    m_runner->alloc_memory(1 << 20, 1 << 20);
    tensor("x", {1, 1, f, c}, "ntfc", "ncft", kActScale);
    // The history holds t frames: the Pad1D below puts t - 1 earlier frames in front of the one
    // new frame of "x".
    tensor("hist", {1, t, f, c}, "ntfc", "ncft", kActScale);
    tensor("h1", {1, 1, f, c}, "ntfc", "ncft", kActScale);
    // The convolution over frequency runs without padding, so it yields f - kKernel + 1 positions.
    // The later pad of one on each side brings that back to f when kKernel is 3, as "h3" and the
    // Add need.
    tensor("h2", {1, 1, f - kKernel + 1, c}, "ntfc", "ncft", kActScale);
    tensor("h3", {1, 1, f, c}, "ntfc", "ncft", kActScale);
    tensor("y", {1, 1, f, c}, "ntfc", "ncft", kActScale);
    tensor("w1", {c, t, 1, c}, "otfi", "oift", kWeightScale);
    // The same weights in a second accelerator order, ofit where "w1" has otfi. Both use oift on
    // the CPU side with equal extents, which is why one converted array can be written to both.
    tensor("w1t", {c, 1, c, t}, "ofit", "oift", kWeightScale);
    tensor("b1", {c}, "c", "c", kAccScale, DataType::Int32);
    // The empty CPU layout makes this tensor accelerator-only. It takes no room in the DNNL pool
    // and so does not move the offsets of the tensors after it.
    tensor("h1t", {1, f, c, t}, "nfct", "", kActScale);
    table("relu", quorvex::pwl::kActRelu, kAccScale, kActScale);
    tensor("w2", {c, 1, kKernel, c}, "otfi", "oift", kWeightScale);
    tensor("b2", {c}, "c", "c", kAccScale, DataType::Int32);
    table("identity", quorvex::pwl::kActIdentity, kAccScale, kActScale);
    tensor("aw0", {n}, "c", "c", 1.0f);
    tensor("aw1", {n}, "c", "c", 1.0f);
    tensor("ab0", {n}, "c", "c", 1.0f, DataType::Int32);
    // Also accelerator-only, and unlike "ab0" it gets no values below: the Add uses its second
    // bias as the place for its 32-bit intermediate.
    tensor("ab1", {n}, "c", "", 1.0f, DataType::Int32);
    table("unit", quorvex::pwl::kActIdentity, kActScale, kActScale);

    Runner& r = *m_runner;
    // The extents are given in the order of the otfi shape of "w1": c outputs, t frames, 1
    // frequency, c inputs.
    const auto w1 = to_cpu_order(weights(static_cast<std::size_t>(c * t * c), 0.12f, 1), c, t, 1, c);
    write(r, "w1", w1);
    write(r, "w1t", w1);
    write(r, "b1", weights(static_cast<std::size_t>(c), 0.05f, 2));
    write(r, "w2", to_cpu_order(weights(static_cast<std::size_t>(c * kKernel * c), 0.1f, 3), c, 1, kKernel, c));
    write(r, "b2", weights(static_cast<std::size_t>(c), 0.05f, 4));
    // Weights of one and a bias of zero turn the operator into a plain sum of "h1" and "h3".
    write(r, "aw0", std::vector<float>(n, 1.0f));
    write(r, "aw1", std::vector<float>(n, 1.0f));
    write(r, "ab0", std::vector<float>(n, 0.0f));
    Activation relu;
    relu.type = Activation::RELU;
    Activation identity;
    identity.type = Activation::IDENTITY;
    r.add_operator_Pad1D("history", 0, "x", "hist", 't', {t - 1, 0});
    r.add_operator_BatchedConv1D("window", 0, "hist", "h1", "w1", "b1", "relu", "h1t", "w1t", 1, {0, 0}, relu);
    r.add_operator_Conv1D("frequency", 0, "h1", "h2", "w2", "b2", "identity", 1, {0, 0}, identity);
    r.add_operator_Pad1D("pad", 0, "h2", "h3", 'f', {1, 1});
    r.add_operator_Add("skip", 0, "h1", "h3", "y", "aw0", "ab0", "aw1", "ab1", "unit");
  }

  Runner& runner() { return *m_runner; }

 private:
  // Places one side of a tensor at the cursor and moves the cursor on to the next multiple of 64:
  // 65 bytes advance it by 128, 64 bytes by 64. The cursor is passed by reference because the two
  // pools are filled independently.
  DeviceTensor place(DeviceType device, std::vector<std::int32_t> shape, const std::string& layout, DataType type,
                     float scale, std::int32_t& next) {
    DeviceTensor d;
    d.device_type = device;
    d.shape = std::move(shape);
    d.data_type = type;
    d.layout_tag.assign(layout.begin(), layout.end());
    d.scale_factor = scale;
    d.raw_bytes = d.tensor_bytes = d.calculate_bytes(device);
    d.offset = next;
    next += (d.tensor_bytes + 63) / 64 * 64;
    return d;
  }

  // The shape is given in accelerator order only. The accelerator side keeps the requested type,
  // while the CPU side is Float32 throughout with the same scale.
  void tensor(const std::string& name, std::vector<std::int32_t> shape, const std::string& gna2_layout,
              const std::string& cpu_layout, float scale, DataType type = DataType::Int16) {
    const DeviceTensor gna2 = place(DeviceType::GNA2, shape, gna2_layout, type, scale, m_gna2_next);
    DeviceTensor dnnl;
    if (!cpu_layout.empty()) {
      std::vector<std::int32_t> cpu_shape;
      // Each letter of the CPU layout picks its extent by its place in the accelerator layout: {1,
      // 1, f, c} as ntfc becomes {1, c, f, 1} as ncft. A letter must therefore occur in both
      // layouts.
      for (char letter : cpu_layout) cpu_shape.push_back(shape[gna2_layout.find(letter)]);
      dnnl = place(DeviceType::DNNL, cpu_shape, cpu_layout, DataType::Float32, scale, m_dnnl_next);
    }
    m_runner->add_tensor(name, gna2, dnnl);
  }

  // Designs a table in a 64-segment buffer, drops the unused end and copies the rest into the
  // pool. The tensor has to be added before its data pointer can be asked for.
  void table(const std::string& name, std::uint8_t kind, float in_scale, float out_scale) {
    quorvex::pwl::DnnActivation activation{};
    activation.type = kind;
    std::vector<quorvex::pwl::_pwl_segment_t> segments(64);
    quorvex::pwl::PwlDesignOpt16(activation, segments, in_scale, out_scale);
    // Trailing rows with all three fields zero count as unused. At least one row stays, so the
    // table is not empty even if the whole buffer is zero.
    while (segments.size() > 1 && segments.back().x_base == 0 && segments.back().y_base == 0 &&
           segments.back().slope == 0)
      segments.pop_back();
    m_runner->add_pwl_tensor(name, static_cast<int>(segments.size()), m_gna2_next);
    std::memcpy(m_runner->get_tensor_data_ptr(name, DeviceType::GNA2), segments.data(),
                segments.size() * sizeof segments[0]);
    // Tables share the GNA2 cursor with the tensors, so the next tensor starts behind the table on
    // a multiple of 64.
    m_gna2_next += static_cast<std::int32_t>((segments.size() * sizeof segments[0] + 63) / 64 * 64);
  }

  std::unique_ptr<Runner> m_runner;
  // First free byte of each pool, advanced with every placement. CPU-less tensors and tables move
  // only the GNA2 one.
  std::int32_t m_gna2_next = 0;
  std::int32_t m_dnnl_next = 0;
};

// Both runners live through all twelve steps because the history carries over from one step to the
// next; a difference in that state may show only in a later output.
TEST(KwsGraph, BuilderGraphStreamsWhatTheHandAssembledOneDid) {
  struct Run {
    const char* ware;
    DeviceType device;
  };
  for (const Run& run : {Run{"GNA_SW", DeviceType::GNA2}, Run{"DNNL", DeviceType::DNNL}}) {
    SCOPED_TRACE(run.ware);
    auto built = kws::build(run.ware);
    HandAssembly hand(run.ware);
    EXPECT_EQ(built->get_operator_names(), hand.runner().get_operator_names());
    std::vector<float> x, y_built, y_hand;
    for (int step = 0; step < 12; ++step) {
      kws::step(*built, step, run.device, x, y_built);
      kws::step(hand.runner(), step, run.device, x, y_hand);
      // Comparing memory is stricter than comparing floats: 0.0 and -0.0 would count as different
      // here, and identical NaNs as equal.
      ASSERT_EQ(0, std::memcmp(y_built.data(), y_hand.data(), y_hand.size() * sizeof(float))) << "step " << step;
    }
  }
}

}  // namespace
