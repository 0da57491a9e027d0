// Operator declarations are outside input (a model file carries them). An
// input picks an operator kind, the sizes of its tensors (consistent, as a
// host would declare them, or with one size, letter, type or copy off), a
// stride, paddings, an activation and a PWL table, declares it, writes
// random data and executes it on both devices. Every call must end in
// success or a std::exception, with no sanitizer report and no byte written
// outside the declared tensors' regions of the pools.
#include "pool_guard.h"

#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using quorvex::Activation;
using quorvex::DataType;
using quorvex::DeviceTensor;
using quorvex::DeviceType;
using quorvex::Runner;
using Shape = std::vector<std::int32_t>;

constexpr std::uint32_t kAlign = 64;
// Gap after every tensor, kept at the canary: a spill shows there.
constexpr std::uint32_t kGap = 64;
constexpr std::uint32_t kMaxTensorBytes = 1u << 16;
constexpr int kPwlSegmentBytes = 8;

template <class Action>
void attempt(Action action) {
  try {
    action();
  } catch (const std::exception&) {
  }
}

struct Planned {
  std::string name;
  DeviceTensor gna2, dnnl;  // an empty shape: no copy on that device
  int pwl_segments = 0;     // a PWL table when not 0
};

// Tensors as a host lays them out: accelerator shape and layout, the CPU
// copy in another order of the same letters; each placed after the previous
// one with a gap, the pools sized to fit.
class Plan {
 public:
  explicit Plan(FuzzedDataProvider& in) : m_in(in) {}

  void tensor(const std::string& name, Shape shape, const std::string& gna2_layout,
              const std::string& cpu_layout, DataType type = DataType::Int16) {
    Planned t;
    t.name = name;
    const float scales[] = {1.0f, 256.0f, 4096.0f, 16384.0f, 1.0f / 64};
    const float scale = m_in.PickValueInArray(scales);
    Shape cpu_shape;
    for (char letter : cpu_layout) {
      const auto at = gna2_layout.find(letter);
      cpu_shape.push_back(at == std::string::npos ? 1 : shape[at]);
    }
    // A size made negative by a padding leaves that copy out.
    if (!gna2_layout.empty()) t.gna2 = describe(DeviceType::GNA2, shape, gna2_layout, type, scale);
    if (!cpu_layout.empty()) {
      t.dnnl = describe(DeviceType::DNNL, cpu_shape, cpu_layout, DataType::Float32, scale);
    }
    jitter(t);
    t.gna2.offset = place(t.gna2, m_gna2_bytes);
    t.dnnl.offset = place(t.dnnl, m_dnnl_bytes);
    m_tensors.push_back(std::move(t));
  }

  void pwl(const std::string& name) {
    Planned t;
    t.name = name;
    t.pwl_segments = m_in.ConsumeIntegralInRange(1, 8);
    if (m_in.ConsumeIntegralInRange(0, 15) == 0) t.pwl_segments = m_in.ConsumeIntegral<int>();
    t.gna2.offset = static_cast<std::int32_t>(m_gna2_bytes);
    m_gna2_bytes += kGap + round_up(static_cast<std::uint32_t>(8 * kPwlSegmentBytes));
    m_tensors.push_back(std::move(t));
  }

  // Declares every tensor that the runtime accepts, with random data, and
  // returns the guard of their regions; null when the pools could not be had.
  std::unique_ptr<fuzzing::PoolGuard> declare(Runner& runner) {
    try {
      runner.alloc_memory(m_gna2_bytes, m_dnnl_bytes);
    } catch (const std::exception&) {
      return nullptr;
    }
    auto guard = std::make_unique<fuzzing::PoolGuard>(runner);
    for (const Planned& t : m_tensors) {
      attempt([&] {
        if (t.pwl_segments != 0) {
          runner.add_pwl_tensor(t.name, t.pwl_segments, t.gna2.offset);
        } else {
          runner.add_tensor(t.name, t.gna2, t.dnnl);
        }
        guard->cover(runner, t.name);
        fill(runner, t);
      });
    }
    return guard;
  }

 private:
  static std::uint32_t round_up(std::uint32_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

  static DeviceTensor describe(DeviceType device, const Shape& shape, const std::string& layout,
                               DataType type, float scale) {
    DeviceTensor t;
    t.device_type = device;
    t.shape = shape;
    t.data_type = type;
    t.layout_tag.assign(layout.begin(), layout.end());
    t.scale_factor = scale;
    try {
      t.raw_bytes = t.calculate_bytes(device);
      t.tensor_bytes = t.calculate_bytes(device);
    } catch (const std::exception&) {
      return DeviceTensor{};
    }
    return t;
  }

  // Now and then one thing off: a size, a letter, a type, a copy.
  void jitter(Planned& t) {
    if (m_in.ConsumeIntegralInRange(0, 11) != 0) return;
    DeviceTensor& side = m_in.ConsumeBool() || t.dnnl.shape.empty() ? t.gna2 : t.dnnl;
    if (side.shape.empty()) return;
    const DeviceType device = &side == &t.gna2 ? DeviceType::GNA2 : DeviceType::DNNL;
    switch (m_in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        side.shape[m_in.ConsumeIntegralInRange<std::size_t>(0, side.shape.size() - 1)] =
            m_in.ConsumeIntegralInRange<std::int32_t>(-1, 40);
        break;
      case 1:
        std::swap(side.layout_tag.front(), side.layout_tag.back());
        break;
      case 2: {
        const DataType types[] = {DataType::Int16, DataType::Int32, DataType::Float32,
                                  DataType::PwlSegment, DataType::NONE};
        side.data_type = m_in.PickValueInArray(types);
        break;
      }
      case 3:
        side = DeviceTensor{};
        return;
      default:
        side.shape.push_back(1);
        side.layout_tag.push_back('x');
        break;
    }
    try {
      side.raw_bytes = side.calculate_bytes(device);
      side.tensor_bytes = side.calculate_bytes(device);
    } catch (const std::exception&) {
      side = DeviceTensor{};
    }
  }

  static std::int32_t place(DeviceTensor& t, std::uint32_t& next) {
    if (t.shape.empty() || t.tensor_bytes < 0 ||
        static_cast<std::uint32_t>(t.tensor_bytes) > kMaxTensorBytes) {
      t = DeviceTensor{};
      return -1;
    }
    const std::uint32_t offset = next;
    next += round_up(static_cast<std::uint32_t>(t.tensor_bytes)) + kGap;
    return static_cast<std::int32_t>(offset);
  }

  void fill(Runner& runner, const Planned& t) {
    if (t.pwl_segments != 0) {
      std::uint8_t* table = runner.get_tensor_data_ptr(t.name, DeviceType::GNA2);
      const int bytes = runner.get_tensor_tensor_bytes(t.name, DeviceType::GNA2);
      const auto values = m_in.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(bytes));
      if (table != nullptr && !values.empty()) std::memcpy(table, values.data(), values.size());
      return;
    }
    if (std::uint8_t* data = runner.get_tensor_data_ptr(t.name, DeviceType::DNNL)) {
      // Values a host would write, and now and then any float at all.
      const bool any = m_in.ConsumeIntegralInRange(0, 7) == 0;
      const float seed = m_in.ConsumeFloatingPointInRange(-2.0f, 2.0f);
      const int count = runner.get_tensor_tensor_bytes(t.name, DeviceType::DNNL) / 4;
      for (int i = 0; i < count; ++i) {
        const float value = any ? m_in.ConsumeFloatingPoint<float>()
                                : seed * static_cast<float>((i * 37) % 17 - 8) / 8.0f;
        std::memcpy(data + 4 * i, &value, sizeof value);
      }
      runner.set_tensor_current_device(t.name, DeviceType::DNNL);
    }
  }

  FuzzedDataProvider& m_in;
  std::vector<Planned> m_tensors;
  std::uint32_t m_gna2_bytes = 0;
  std::uint32_t m_dnnl_bytes = 0;
};

std::vector<int> paddings(FuzzedDataProvider& in) {
  std::vector<int> values;
  const int count = in.ConsumeIntegralInRange(0, 11) == 0 ? in.ConsumeIntegralInRange(0, 3) : 2;
  for (int i = 0; i < count; ++i) {
    values.push_back(in.ConsumeIntegralInRange(0, 5) == 0 ? in.ConsumeIntegralInRange(-2, 6) : 0);
  }
  return values;
}

int stride(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 5) == 0 ? in.ConsumeIntegralInRange(-1, 4) : 1;
}

Activation activation(FuzzedDataProvider& in) {
  Activation act;
  const std::uint8_t kinds[] = {Activation::RELU,     Activation::IDENTITY, Activation::NONE,
                                Activation::SIGMOID,  Activation::TANH,     Activation::CLIP,
                                Activation::SOFTSIGN, Activation::HARD_SIGMOID};
  act.type = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<std::uint8_t>()
                                                    : in.PickValueInArray(kinds);
  if (in.ConsumeBool()) act.params[0] = in.ConsumeFloatingPointInRange(-1.0f, 1.0f);
  if (in.ConsumeBool()) act.params[1] = in.ConsumeFloatingPointInRange(-1.0f, 1.0f);
  return act;
}

// A tensor name an argument takes: the intended one, or now and then another
// declared tensor, an empty name or an unknown one.
std::string name_of(FuzzedDataProvider& in, const std::string& intended) {
  if (in.ConsumeIntegralInRange(0, 23) != 0) return intended;
  const char* names[] = {"", "missing", "x", "y", "w", "b", "pwl"};
  return in.PickValueInArray(names);
}

DataType destination_type(FuzzedDataProvider& in, const Activation& act) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeBool() ? DataType::Int16 : DataType::Int32;
  return act.type == Activation::NONE ? DataType::Int32 : DataType::Int16;
}

void fuzz_one(FuzzedDataProvider& in) {
  const char* ware = in.ConsumeIntegralInRange(0, 3) == 0 ? "DNNL" : "GNA_SW";
  auto runner = Runner::create("fuzz", ware);
  Plan plan(in);
  const int kind = in.ConsumeIntegralInRange(0, 3);
  const std::int32_t f = in.ConsumeIntegralInRange(1, 12);
  const std::int32_t channel_choices[] = {32, 64, 16, 8, 4, 3};
  const std::int32_t c = in.PickValueInArray(channel_choices);
  const std::int32_t out_choices[] = {4, 8, 32, 6, 2};
  const std::int32_t c_out = in.PickValueInArray(out_choices);
  const Activation act = activation(in);
  const int step_stride = stride(in);
  const std::vector<int> pads = paddings(in);
  const int start_step = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(-1, 2) : 0;

  std::function<void()> declare_operator;
  switch (kind) {
    case 0: {  // Conv1D along frequency
      const std::int32_t k = in.ConsumeIntegralInRange(1, 4);
      const std::int32_t kt = in.ConsumeIntegralInRange(0, 7) == 0 ? 2 : 1;
      const std::int32_t f_out = step_stride > 0 && f >= k ? (f - k) / step_stride + 1 : 1;
      plan.tensor("x", {1, 1, f, c}, "ntfc", "ncft");
      plan.tensor("y", {1, 1, f_out, c_out}, "ntfc", "ncft", destination_type(in, act));
      plan.tensor("w", {c_out, kt, k, c}, "otfi", "oift");
      plan.tensor("b", {c_out}, "c", "c", DataType::Int32);
      plan.pwl("pwl");
      declare_operator = [&, start_step, step_stride, pads, act] {
        runner->add_operator_Conv1D("conv", start_step, name_of(in, "x"), name_of(in, "y"),
                                    name_of(in, "w"), name_of(in, "b"), name_of(in, "pwl"),
                                    step_stride, pads, act);
      };
      break;
    }
    case 1: {  // BatchedConv1D over a time window
      const std::int32_t t = in.ConsumeIntegralInRange(1, 10);
      const std::int32_t kt = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange(1, 10) : t;
      plan.tensor("x", {1, t, f, c}, "ntfc", "ncft");
      plan.tensor("y", {1, 1, f, c_out}, "ntfc", "ncft", destination_type(in, act));
      plan.tensor("w", {c_out, kt, 1, c}, "otfi", "oift");
      plan.tensor("wt", {c_out, 1, c, kt}, "ofit", "oift");
      plan.tensor("b", {c_out}, "c", "c", DataType::Int32);
      plan.tensor("xt", {1, f, c, t}, "nfct", "");
      plan.pwl("pwl");
      declare_operator = [&, start_step, step_stride, pads, act] {
        runner->add_operator_BatchedConv1D("window", start_step, name_of(in, "x"),
                                           name_of(in, "y"), name_of(in, "w"), name_of(in, "b"),
                                           name_of(in, "pwl"), name_of(in, "xt"),
                                           name_of(in, "wt"), step_stride, pads, act);
      };
      break;
    }
    case 2: {  // Pad1D on one axis (t: the streaming history)
      const char axes[] = {'t', 'f', 'c', 'n'};
      const char axis = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<char>()
                                                                : in.PickValueInArray(axes);
      const std::int32_t before = pads.size() > 0 ? pads[0] : 0;
      const std::int32_t after = pads.size() > 1 ? pads[1] : 0;
      Shape src = {1, 1, f, c};
      Shape dst = src;
      const std::string layout = "ntfc";
      const auto at = layout.find(axis);
      if (at != std::string::npos) dst[at] += before + after;
      if (axis == 't' && before == 0) dst[1] += in.ConsumeIntegralInRange(0, 4);
      std::vector<int> used = pads;
      if (axis == 't' && used.size() == 2 && used[0] == 0) used[0] = dst[1] - 1;
      plan.tensor("x", src, layout, "ncft");
      plan.tensor("y", dst, layout, "ncft");
      declare_operator = [&, start_step, axis, used] {
        runner->add_operator_Pad1D("pad", start_step, name_of(in, "x"), name_of(in, "y"), axis,
                                   used);
      };
      break;
    }
    default: {  // Add with the accelerator's weights, biases and identity table
      const std::int32_t n = f * c;
      plan.tensor("x", {1, 1, f, c}, "ntfc", "ncft");
      plan.tensor("x1", {1, 1, f, c}, "ntfc", "ncft");
      plan.tensor("y", {1, 1, f, c}, "ntfc", "ncft", destination_type(in, act));
      plan.tensor("w", {n}, "c", "c");
      plan.tensor("b", {n}, "c", "c", DataType::Int32);
      plan.tensor("w1", {n}, "c", "c");
      plan.tensor("b1", {n}, "c", "", DataType::Int32);
      plan.pwl("pwl");
      declare_operator = [&, start_step] {
        runner->add_operator_Add("add", start_step, name_of(in, "x"), name_of(in, "x1"),
                                 name_of(in, "y"), name_of(in, "w"), name_of(in, "b"),
                                 name_of(in, "w1"), name_of(in, "b1"), name_of(in, "pwl"));
      };
      break;
    }
  }

  const std::unique_ptr<fuzzing::PoolGuard> guard = plan.declare(*runner);
  if (!guard) return;
  attempt(declare_operator);
  // Devices as a host passes them, and now and then a value that is none.
  const DeviceType devices[] = {DeviceType::GNA2, DeviceType::DNNL, DeviceType::GNA2,
                                DeviceType::DNNL, static_cast<DeviceType>(3), DeviceType::NONE};
  const int runs = in.ConsumeIntegralInRange(2, 5);
  for (int run = 0; run < runs; ++run) {
    const DeviceType device = run < 2 ? devices[run] : in.PickValueInArray(devices);
    attempt([&] {
      if (in.ConsumeBool()) {
        runner->execute(device);
      } else {
        runner->execute(in.ConsumeIntegralInRange(-1, 3), device);
      }
    });
    attempt([&] { runner->tensor_on_device("y", DeviceType::DNNL); });
    attempt([&] { runner->tensor_on_device("y", DeviceType::GNA2); });
  }
  guard->check("fuzz_operator");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Keeps the accelerator worker running between inputs.
  static const std::unique_ptr<Runner> keeper = Runner::create("keeper", "GNA_SW");
  FuzzedDataProvider in(data, size);
  fuzz_one(in);
  return 0;
}
