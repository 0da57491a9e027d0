// Tensor declarations are outside input (a model file carries them, a host
// may take them from a configuration). Random descriptors go into add_tensor;
// every tensor it accepts then has random data written through its data
// pointers and is converted back and forth between the devices. Every call
// must end in success or a std::exception, with no sanitizer report and no
// byte written outside the accepted tensors' regions of the pools.
#include "pool_guard.h"

#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using quorvex::DataType;
using quorvex::DeviceTensor;
using quorvex::DeviceType;
using quorvex::Runner;

// Bounds both the random pool sizes and the near-range offsets of raw descriptors, so those
// offsets land in or close to a pool.
constexpr std::uint32_t kMaxPoolBytes = 1u << 14;
constexpr int kMaxTensors = 6;
constexpr int kMaxActions = 24;
constexpr char kLetters[] = "ntfcoi";

// Swallows std::exception only; anything else thrown escapes to the fuzzer as a crash. A throw
// also skips the rest of the action, which the registration of tensors below relies on.
template <class Action>
void attempt(Action action) {
  try {
    action();
  } catch (const std::exception&) {
  }
}

std::int32_t dimension(FuzzedDataProvider& in, bool sane) {
  if (sane) return in.ConsumeIntegralInRange<std::int32_t>(1, 8);
  // Edge values for size arithmetic: for example, 1 << 15 times 1 << 16 is 2^31, one more than an
  // int32 can hold, and 1 << 16 squared is 2^32, which wraps to 0 in 32 bits.
  const std::int32_t interesting[] = {0, -1, 1, 2, 3, 64, 1 << 15, 1 << 16, 1 << 30,
                                      std::numeric_limits<std::int32_t>::max(),
                                      std::numeric_limits<std::int32_t>::min()};
  return in.ConsumeBool() ? in.PickValueInArray(interesting) : in.ConsumeIntegral<std::int32_t>();
}

// A descriptor for `device`: well formed and inside the pool, well formed
// with one field off, or any bytes at all.
DeviceTensor descriptor(FuzzedDataProvider& in, DeviceType device, std::uint32_t pool_bytes) {
  enum Mode : int { kSane, kOneFieldOff, kRaw, kAbsent };
  const int mode = in.ConsumeIntegralInRange(0, 3);
  DeviceTensor t;
  if (mode == kAbsent) return t;
  const bool sane = mode != kRaw;
  t.device_type = sane ? device : static_cast<DeviceType>(in.ConsumeIntegral<std::uint8_t>());
  // A sane rank starts at 1 because the one-field-off cases below index into the shape and pop a
  // letter, and neither works on an empty vector.
  const int rank = in.ConsumeIntegralInRange(sane ? 1 : 0, 5);
  for (int i = 0; i < rank; ++i) t.shape.push_back(dimension(in, sane));
  if (sane) {
    const DataType types[] = {DataType::Int16, DataType::Int32, DataType::Float32,
                              DataType::PwlSegment};
    t.data_type = device == DeviceType::DNNL ? DataType::Float32 : in.PickValueInArray(types);
    // Consecutive positions modulo 6 give at most five letters, so none repeats, and the starting
    // letter moves with the rank: rank 2 gives "fc", rank 4 gives "oint".
    for (int i = 0; i < rank; ++i) t.layout_tag.push_back(kLetters[(i + rank) % 6]);
    const float scales[] = {1.0f, 0.5f, 4096.0f, 16384.0f};
    t.scale_factor = in.PickValueInArray(scales);
    try {
      t.tensor_bytes = t.calculate_bytes(device);
      t.raw_bytes = t.calculate_bytes(DeviceType::DNNL);
    } catch (const std::exception&) {
    }
    // Highest offset at which the tensor still ends inside the pool: 1000 pool bytes and a
    // 600-byte tensor leave 400. A tensor as large as the pool or larger leaves 0. Clamping
    // negative sizes to 0 keeps the unsigned conversion from turning them into huge ones.
    const std::uint32_t room =
        pool_bytes > static_cast<std::uint32_t>(std::max(t.tensor_bytes, 0))
            ? pool_bytes - static_cast<std::uint32_t>(std::max(t.tensor_bytes, 0))
            : 0;
    // Clearing the low bit makes the offset even and can only lower it, so it stays within the
    // room: 333 becomes 332.
    t.offset = static_cast<std::int32_t>(in.ConsumeIntegralInRange<std::uint32_t>(0, room) & ~1u);
  } else {
    t.data_type = static_cast<DataType>(in.ConsumeIntegral<std::uint8_t>());
    // The tag's length is drawn independently of the rank, so the two can disagree.
    const std::string tag = in.ConsumeRandomLengthString(6);
    t.layout_tag.assign(tag.begin(), tag.end());
    t.scale_factor = in.ConsumeFloatingPoint<float>();
    t.tensor_bytes = in.ConsumeIntegral<std::int32_t>();
    t.raw_bytes = in.ConsumeIntegral<std::int32_t>();
    t.offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(-2, kMaxPoolBytes)
                                : in.ConsumeIntegral<std::int32_t>();
  }
  // Starts from the sane descriptor and disturbs a single field, to get past the earlier checks
  // and reach the one for that field. A redrawn value can equal the old one, so the result may
  // still be valid.
  if (mode == kOneFieldOff) {
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0: t.tensor_bytes -= in.ConsumeIntegralInRange(1, 64); break;
      case 1: t.offset += in.ConsumeIntegralInRange(1, 64); break;
      case 2: t.shape[in.ConsumeIntegralInRange<std::size_t>(0, t.shape.size() - 1)] =
                  dimension(in, false); break;
      case 3: t.layout_tag.pop_back(); break;
      case 4: t.data_type = static_cast<DataType>(in.ConsumeIntegral<std::uint8_t>()); break;
      case 5: t.device_type = static_cast<DeviceType>(in.ConsumeIntegral<std::uint8_t>()); break;
      default: t.scale_factor = in.ConsumeFloatingPoint<float>(); break;
    }
  }
  return t;
}

DeviceType any_device(FuzzedDataProvider& in) {
  const DeviceType devices[] = {DeviceType::GNA2, DeviceType::DNNL, DeviceType::GNA2,
                                DeviceType::DNNL, static_cast<DeviceType>(3), DeviceType::NONE};
  return in.ConsumeIntegralInRange(0, 15) == 0
             ? static_cast<DeviceType>(in.ConsumeIntegral<std::uint8_t>())
             : in.PickValueInArray(devices);
}

// Fills a tensor's copy on `device` with input bytes (floats on the CPU may
// be anything: NaN, infinities, values far beyond 16 bits) and makes that
// copy the current one.
void write_data(Runner& runner, FuzzedDataProvider& in, const std::string& name,
                DeviceType device) {
  std::uint8_t* data = runner.get_tensor_data_ptr(name, device);
  const int bytes = runner.get_tensor_tensor_bytes(name, device);
  if (data == nullptr || bytes <= 0) return;
  // ConsumeBytes returns fewer bytes once the input runs low. The copy is therefore sized by what
  // came back, and the rest of the tensor keeps its earlier contents.
  const std::vector<std::uint8_t> values =
      in.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(bytes));
  if (!values.empty()) std::memcpy(data, values.data(), values.size());
  runner.set_tensor_current_device(name, device);
}

void fuzz_one(FuzzedDataProvider& in) {
  const char* ware = in.ConsumeBool() ? "GNA_SW" : "DNNL";
  // Created outside any try block, so an exception here counts as a crash, unlike a refused pool
  // allocation below.
  auto runner = Runner::create("fuzz", ware);
  const std::uint32_t gna2_bytes = in.ConsumeIntegralInRange<std::uint32_t>(0, kMaxPoolBytes);
  const std::uint32_t dnnl_bytes = in.ConsumeIntegralInRange<std::uint32_t>(0, kMaxPoolBytes);
  try {
    runner->alloc_memory(gna2_bytes, dnnl_bytes);
  } catch (const std::exception&) {
    return;
  }
  // Has to come after alloc_memory, since it keeps the pools' addresses and sizes, and before the
  // first add_tensor, since its fill overwrites both pools entirely.
  fuzzing::PoolGuard guard(*runner);

  std::vector<std::string> names;
  const int count = in.ConsumeIntegralInRange(1, kMaxTensors);
  for (int i = 0; i < count; ++i) {
    // Names cycle through t0 to t3, so a fifth and sixth tensor ask for t0 and t1 again and
    // exercise duplicate names.
    const std::string name =
        in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeRandomLengthString(4) : "t" + std::to_string(i % 4);
    const DeviceTensor on_gna2 = descriptor(in, DeviceType::GNA2, gna2_bytes);
    const DeviceTensor on_cpu = descriptor(in, DeviceType::DNNL, dnnl_bytes);
    // The order matters: a region is marked only after add_tensor has returned, so a rejected
    // tensor's bytes stay under guard, and only names that got through both calls are used later.
    attempt([&] {
      runner->add_tensor(name, on_gna2, on_cpu);
      guard.cover(*runner, name);
      names.push_back(name);
    });
  }
  if (in.ConsumeBool()) attempt([&] { runner->add_pwl_tensor("pwl", in.ConsumeIntegral<int>(),
                                                              in.ConsumeIntegral<int>()); });

  // Stops when the input is used up, because further draws would only return fixed values.
  for (int action = 0; action < kMaxActions && in.remaining_bytes() > 0; ++action) {
    const std::string name = names.empty() || in.ConsumeIntegralInRange(0, 15) == 0
                                 ? in.ConsumeRandomLengthString(4)
                                 : in.PickValueInArray<std::string>({names.front(), names.back(),
                                                                     names[names.size() / 2]});
    const DeviceType device = any_device(in);
    attempt([&] {
      switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: write_data(*runner, in, name, device); break;
        case 1: runner->tensor_on_device(name, device); break;
        // Changes which copy counts as current without writing any data, so a later conversion may
        // start from whatever bytes that copy holds.
        case 2: runner->set_tensor_current_device(name, device); break;
        case 3: (void)runner->get_tensor_device_tensor(name, device); break;
        default:
          (void)runner->get_tensor_raw_bytes(name, device);
          (void)runner->get_tensor_current_device(name);
          break;
      }
    });
  }
  // Both copies made current in turn: every conversion path runs once more.
  for (const std::string& name : names) {
    // Separate attempts, so a failed move to one device does not skip the move to the other.
    attempt([&] { runner->tensor_on_device(name, DeviceType::GNA2); });
    attempt([&] { runner->tensor_on_device(name, DeviceType::DNNL); });
  }
  // Runs last, while the runner is still alive, because the guard reads the pools through the
  // pointers it saved.
  guard.check("fuzz_tensor");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Keeps the accelerator worker running between inputs.
  static const std::unique_ptr<Runner> keeper = Runner::create("keeper", "GNA_SW");
  FuzzedDataProvider in(data, size);
  fuzz_one(in);
  return 0;
}
