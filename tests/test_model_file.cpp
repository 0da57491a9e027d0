// Model files: the bytes a runner saves, round trips on both wares, and loads
// of truncated, crafted and rejected files, which must leave the runner as it
// was and never reach outside the pools.
#include "runner/graph_serialize.h"
#include "runner/runner_impl.h"

#include <cereal/archives/binary.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex {
namespace {

// Field offsets in tests/data/worked_example.qvm.
constexpr std::size_t kGraphTypeId = 0;
// The offsets follow from cereal's binary layout: a string or vector is an 8-byte length followed
// by its elements. kName, kWare and the count constants point at that length, not at the data. For
// example the name is 5 + 8 + 3 letters of "net" = 16, where the ware starts, and 16 + 8 + 6
// letters of "GNA_SW" = 30, where kGna2Bytes starts. A changed example file needs new offsets.
constexpr std::size_t kGraphPresence = 4;
constexpr std::size_t kName = 5;
constexpr std::size_t kWare = 16;
constexpr std::size_t kGna2Bytes = 30;
constexpr std::size_t kDnnlBytes = 34;
constexpr std::size_t kTensorCount = 38;
constexpr std::size_t kTensorPresence = 46;
constexpr std::size_t kGna2ShapeCount = 58;
constexpr std::size_t kGna2TensorBytes = 103;
constexpr std::size_t kGna2Offset = 107;
constexpr std::size_t kDnnlOffset = 161;
constexpr std::size_t kOperatorCount = 166;
constexpr std::size_t kOperatorTypeId = 174;
// Points at the first letter of the type name; its 8-byte length lies just before, at 178. The 22
// letters of quorvex::graph::Conv1D end at 208, where the presence byte follows.
constexpr std::size_t kOperatorTypeName = 186;
constexpr std::size_t kOperatorPresence = 208;
constexpr std::size_t kGna2Image = 330;
// The GNA image length at 330 is followed by 128 bytes from 338, then the DNNL length at 466 and
// 256 bytes from 474, which ends at 730.
constexpr std::size_t kFileBytes = 730;

RunnerImpl& impl(Runner& runner) { return static_cast<RunnerImpl&>(runner); }

// Stream buffer iterators copy the raw bytes, including those that formatted input would skip as
// white space. A file that cannot be opened gives an empty string.
std::string worked_example() {
  std::ifstream in(std::string(QUORVEX_TEST_DATA_DIR) + "/worked_example.qvm", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The worked example without its operator: a file that loads.
std::string example_without_operator() {
  std::string bytes = worked_example();
  // Keeps the first 166 bytes, writes an operator count of 0 in eight bytes and continues at the
  // GNA image length, so the whole operator record from 174 to 329 drops out.
  return bytes.substr(0, kOperatorCount) + std::string(8, '\0') + bytes.substr(kGna2Image);
}

template <class T>
std::string with_field(std::string bytes, std::size_t offset, T value) {
  // Overwrites sizeof(T) bytes in the host's byte order, so the type of the value decides how much
  // of the file changes; callers spell it out, as in std::uint64_t{1}. The bytes were taken by
  // value, so the caller's copy stays intact. The field must lie inside the string, as there is no
  // check.
  std::memcpy(&bytes[offset], &value, sizeof(value));
  return bytes;
}

std::string save_bytes(const Runner& runner) {
  std::ostringstream out(std::ios::binary);
  runner.save(out);
  return out.str();
}

void load_bytes(Runner& runner, const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  runner.load(in);
}

// What cereal's own binary reader reports for the same bytes: the reference
// for the texts of framing errors.
std::string cereal_reader_error(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  cereal::BinaryInputArchive archive(in);
  std::unique_ptr<graph::Graph> graph;
  std::vector<std::uint8_t> gna2_image;
  std::vector<std::uint8_t> dnnl_image;
  try {
    archive(graph, gna2_image, dnnl_image);
  } catch (const cereal::Exception& e) {
    return e.what();
  }
  return "";
}

// Builds a descriptor whose sizes agree with its shape. Shape and data type have to be set before
// calculate_bytes is called. The raw size is computed with the DNNL rule whichever device is asked
// for, and the tensor size with the rule of the device itself. Int16 with shape (1, 4, 1, 8) has
// 32 elements, so 64 bytes.
DeviceTensor descriptor(DeviceType device, DataType type, std::vector<std::int32_t> shape,
                        std::int32_t offset) {
  DeviceTensor tensor;
  tensor.device_type = device;
  tensor.shape = std::move(shape);
  tensor.data_type = type;
  tensor.layout_tag = {'n', 't', 'f', 'c'};
  tensor.scale_factor = 2048.0f;
  tensor.raw_bytes = tensor.calculate_bytes(DeviceType::DNNL);
  tensor.tensor_bytes = tensor.calculate_bytes(device);
  tensor.offset = offset;
  return tensor;
}

// Gives the two pools different patterns, 1, 4, 7, ... and 255, 254, 253, ..., cut to a byte, so
// swapped, shifted or zeroed images are noticed. A pool of size 0 is left alone.
void fill_pools(Runner& runner) {
  runtime::Runtime& rt = impl(runner).runtime();
  for (std::uint32_t i = 0; i < rt.m_gna2_runtime->mem_size; ++i) {
    rt.m_gna2_runtime->mem_base[i] = static_cast<std::uint8_t>(3 * i + 1);
  }
  for (std::uint32_t i = 0; i < rt.m_dnnl_runtime->mem_size; ++i) {
    rt.m_dnnl_runtime->mem_base[i] = static_cast<std::uint8_t>(255 - i);
  }
}

// Declares the worked example: its Conv1D names tensors that do not exist, so
// the runtime rejects it while the description keeps it.
std::unique_ptr<Runner> example_runner(const std::string& ware) {
  auto runner = Runner::create("net", ware);
  runner->alloc_memory(128, 256);
  runner->add_tensor("in", descriptor(DeviceType::GNA2, DataType::Int16, {1, 4, 1, 8}, 0),
                     descriptor(DeviceType::DNNL, DataType::Float32, {1, 4, 1, 8}, 0));
  // The runtime must refuse this, and the test data relies on it: the operator still lands in the
  // description and from there in the saved bytes.
  EXPECT_ANY_THROW(runner->add_operator_Conv1D("conv0", 0, "in", "out", "w", "b", "", 1, {2, 0},
                                               Activation{}));
  fill_pools(*runner);
  return runner;
}

// A runner with state of its own, to see that failed loads leave it alone.
std::unique_ptr<Runner> busy_runner(const std::string& ware = "GNA_SW") {
  auto runner = Runner::create("busy", ware);
  // The accelerator pool is used to its end: the table takes 64 to 127 and "mine" takes 128 to
  // 191. "mine" also fills the 128 bytes of the DNNL pool, 32 floats.
  runner->alloc_memory(192, 128);
  runner->add_tensor("mine", descriptor(DeviceType::GNA2, DataType::Int16, {1, 2, 1, 16}, 128),
                     descriptor(DeviceType::DNNL, DataType::Float32, {1, 2, 1, 16}, 0));
  runner->add_pwl_tensor("table", 4, 64);
  fill_pools(*runner);
  // Moves the current device to DNNL, so a failed load that reset this mark would show in the
  // saved bytes too.
  runner->set_tensor_current_device("mine", DeviceType::DNNL);
  return runner;
}

// The ware as the file stores it: length, then the letters.
std::string ware_field(const std::string& ware) {
  // Writes the length as a 64-bit little-endian number with a single significant byte, which is
  // enough for short names: "GNA_SW" becomes 6, seven zero bytes and six letters. Searching for
  // length and letters together avoids matching the letters alone.
  return std::string(1, static_cast<char>(ware.size())) + std::string(7, '\0') + ware;
}

std::string error_of(Runner& runner, const std::string& bytes) {
  try {
    load_bytes(runner, bytes);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Returned when nothing was thrown, so that a comparison with an expected message fails with a
  // readable text.
  return "(loaded)";
}

// --- The bytes ---------------------------------------------------------------

TEST(ModelFileBytes, SaveWritesTheWorkedExample) {
  const auto runner = example_runner("GNA_SW");
  EXPECT_EQ(save_bytes(*runner), worked_example());
  EXPECT_EQ(save_bytes(*runner), worked_example()) << "a second save differs";

  // The process id keeps test processes that run at the same time from writing to the same file.
  const std::string path = ::testing::TempDir() + "quorvex_worked_example_" + std::to_string(::getpid()) + ".qvm";
  runner->save(path);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            worked_example());
  std::remove(path.c_str());
}

TEST(ModelFileBytes, ModelSitsBetweenOtherDataInOneStream) {
  const auto source = busy_runner();
  std::ostringstream out(std::ios::binary);
  out << "head";
  source->save(out);
  out << "tail";

  auto runner = Runner::create("reader", "DNNL");
  std::istringstream in(out.str(), std::ios::binary);
  in.ignore(4);
  // The load has to stop exactly after the last image byte. Reading ahead would swallow part of
  // "tail", and stopping short would leave image bytes in front of it.
  runner->load(in);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
}

TEST(ModelFileBytes, RunnerWithoutPoolsSavesEmptyImagesAndLoadsBack) {
  const auto runner = Runner::create("empty", "GNA_SW");
  const std::string bytes = save_bytes(*runner);
  // The 40 bytes are two 32-bit pool sizes (8), the tensor and operator counts (16) and two image
  // lengths (16).
  const std::string tail = bytes.substr(bytes.size() - 40);
  // m_gna2_bytes, m_dnnl_bytes, no tensors, no operators, two empty images.
  EXPECT_EQ(tail, std::string(40, '\0'));
  auto reader = Runner::create("reader", "DNNL");
  load_bytes(*reader, bytes);
  EXPECT_TRUE(reader->get_tensor_names().empty());
  EXPECT_EQ(impl(*reader).graph().m_name, "empty");
}

// What cereal writes for the runner's description and copies of its two pools:
// the model file as a plain cereal archive of (graph, image, image) has it.
std::string cereal_writer_bytes(Runner& runner) {
  RunnerImpl& r = impl(runner);
  const runtime::Runtime& rt = r.runtime();
  // A runner without a pool has a null base, which becomes an empty vector: a length of 0 and no
  // data.
  auto image = [](const std::uint8_t* base, std::uint32_t size) {
    return base == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(base, base + size);
  };
  std::ostringstream out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(out);
    // The graph is passed as an object, so cereal writes no pointer header for it. The id and the
    // presence byte are written by hand to give what cereal puts before a polymorphic pointer
    // whose object has exactly the declared type.
    const std::uint32_t graph_type_id = 0x40000000;
    const std::uint8_t present = 1;
    archive(graph_type_id, present, r.graph(), image(rt.m_gna2_runtime->mem_base, rt.m_gna2_runtime->mem_size),
            image(rt.m_dnnl_runtime->mem_base, rt.m_dnnl_runtime->mem_size));
  }
  return out.str();
}

// Pools from a few hundred bytes up to several MiB (the stand-in maps blocks
// of 4 MiB and more on their own): the pools go to the file straight, the
// bytes are cereal's for the same description and pool copies, through a
// stream and through a path, and a load from either gives a runner that
// saves the same bytes again.
TEST(ModelFileBytes, PoolsOfEverySizeSaveCerealsBytesAndLoadBackBitIdentical) {
  struct Case {
    const char* ware;
    std::uint32_t gna2_bytes;
    std::uint32_t dnnl_bytes;
  };
  // The rows cover small pools, one pool just below 4 MiB next to one of exactly 4 MiB, pools
  // above that size, and both wares as the saving side. The size (6 << 20) + 4 is no multiple of
  // 64, so an image length rounded on the way would be noticed.
  const Case cases[] = {
      {"GNA_SW", 192, 320},
      {"GNA_SW", (4u << 20) - 4096, 4u << 20},
      {"GNA_SW", (5u << 20) + 64, (6u << 20) + 4},
      {"DNNL", (5u << 20) + 64, 1u << 20},
  };
  const std::string path = ::testing::TempDir() + "quorvex_large_pools_" + std::to_string(::getpid()) + ".qvm";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ware) + " pools " + std::to_string(c.gna2_bytes) + " / " +
                 std::to_string(c.dnnl_bytes));
    auto runner = Runner::create("pools", c.ware);
    runner->alloc_memory(c.gna2_bytes, c.dnnl_bytes);
    runner->add_tensor("head", descriptor(DeviceType::GNA2, DataType::Int16, {1, 2, 1, 16}, 64),
                       descriptor(DeviceType::DNNL, DataType::Float32, {1, 2, 1, 16}, 128));
    fill_pools(*runner);
    runner->set_tensor_current_device("head", DeviceType::DNNL);
    const std::string bytes = save_bytes(*runner);
    ASSERT_EQ(bytes, cereal_writer_bytes(*runner));
    runner->save(path);
    {
      std::ifstream in(path, std::ios::binary);
      ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
    }
    for (const char* ware : {"GNA_SW", "DNNL"}) {
      SCOPED_TRACE(std::string("loaded on ") + ware);
      auto from_stream = Runner::create("reader", ware);
      load_bytes(*from_stream, bytes);
      EXPECT_EQ(from_stream->get_tensor_current_device("head"), DeviceType::DNNL);
      auto from_path = Runner::create("reader", ware);
      from_path->load(path);
      for (Runner* loaded : {from_stream.get(), from_path.get()}) {
        const std::string again = save_bytes(*loaded);
        // The ware is the loading runner's; everything else is as saved.
        EXPECT_EQ(again.size(), bytes.size() - std::strlen(c.ware) + std::strlen(ware));
        // Compares from the end of the file, since a different ware shifts everything after it.
        // The tail is both images plus their two 8-byte lengths: for pools of 192 and 320 bytes
        // the last 528 bytes.
        EXPECT_TRUE(again.substr(again.size() - c.gna2_bytes - c.dnnl_bytes - 16) ==
                    bytes.substr(bytes.size() - c.gna2_bytes - c.dnnl_bytes - 16))
            << "the pool images differ";
        EXPECT_EQ(again, cereal_writer_bytes(*loaded));
      }
    }
  }
  std::remove(path.c_str());
}

// --- Round trips ---------------------------------------------------------------

TEST(ModelFileRoundTrip, RestoresPoolsAndCurrentDevicesOnBothWares) {
  const char* wares[] = {"GNA_SW", "DNNL"};
  for (const char* saved_on : wares) {
    for (const char* loaded_on : wares) {
      SCOPED_TRACE(std::string(saved_on) + " -> " + loaded_on);
      auto source = busy_runner(saved_on);
      source->set_tensor_current_device("mine", DeviceType::GNA2);
      // NONE differs from the GNA2 that a new table starts with, so the value checked after the
      // load can only have come from the file.
      source->set_tensor_current_device("table", DeviceType::NONE);
      const std::string bytes = save_bytes(*source);

      auto loaded = Runner::create("other", loaded_on);
      load_bytes(*loaded, bytes);
      // The pools come back byte for byte: nothing was converted on the way.
      runtime::Runtime& src = impl(*source).runtime();
      runtime::Runtime& dst = impl(*loaded).runtime();
      ASSERT_EQ(dst.m_gna2_runtime->mem_size, 192u);
      ASSERT_EQ(dst.m_dnnl_runtime->mem_size, 128u);
      EXPECT_EQ(std::memcmp(dst.m_gna2_runtime->mem_base, src.m_gna2_runtime->mem_base, 192), 0);
      EXPECT_EQ(std::memcmp(dst.m_dnnl_runtime->mem_base, src.m_dnnl_runtime->mem_base, 128), 0);
      EXPECT_EQ(loaded->get_tensor_current_device("mine"), DeviceType::GNA2);
      EXPECT_EQ(loaded->get_tensor_current_device("table"), DeviceType::NONE);
      // The pointer must lead into the loading runner's own pool, at the offset 64 where the table
      // was declared.
      EXPECT_EQ(loaded->get_tensor_data_ptr("table", DeviceType::GNA2), dst.m_gna2_runtime->mem_base + 64);
      EXPECT_EQ(dst.m_gna2_ware, loaded_on);
      EXPECT_EQ(impl(*loaded).graph().m_gna2_ware, loaded_on);

      // Saved again, only the ware differs.
      std::string expected = bytes;
      // Replaces the first match, which is the ware in the graph header. With the same ware on
      // both sides nothing changes, and the saved bytes must be identical.
      expected.replace(expected.find(ware_field(saved_on)), ware_field(saved_on).size(),
                       ware_field(loaded_on));
      EXPECT_EQ(save_bytes(*loaded), expected);
    }
  }
}

// A small streaming model: a time history (its state lives in the pools) and
// a pointwise convolution with a 32-bit output.
class StreamingModel {
 public:
  // A power of two, so small integers divided by it are exact floats. The convolution multiplies x
  // by w, so the bias and the output carry kScale * kScale = 256; another scale on either would no
  // longer match the products.
  static constexpr float kScale = 16.0f;

  static void declare(Runner& runner) {
    runner.alloc_memory(4096, 4096);
    Placer place{runner};
    place("frame", {1, 1, 2, 16}, "ntfc", DataType::Int16, {1, 1, 2, 16}, "ntfc", 64.0f);
    place("history", {1, 3, 2, 16}, "ntfc", DataType::Int16, {1, 3, 2, 16}, "ntfc", 64.0f);
    place("x", {1, 1, 4, 32}, "ntfc", DataType::Int16, {1, 32, 1, 4}, "nctf", kScale);
    place("w", {4, 1, 1, 32}, "ntfc", DataType::Int16, {4, 32, 1, 1}, "nctf", kScale);
    place("b", {4}, "c", DataType::Int32, {4}, "c", kScale * kScale);
    place("y", {1, 1, 4, 4}, "ntfc", DataType::Int32, {1, 4, 1, 4}, "nctf", kScale * kScale);
    // Pads the time axis by two in front of the single new frame, which gives the three frames of
    // "history". What was there before takes part in the next step, so this state has to survive
    // saving.
    runner.add_operator_Pad1D("keep", 0, "frame", "history", 't', {2, 0});
    runner.add_operator_Conv1D("mix", 0, "x", "y", "w", "b", "", 1, {0, 0}, Activation{});
    // The weights and the bias are written here and not in step, so a runner that was loaded
    // rather than declared has them only from the file.
    write(runner, "w", 128, 7);
    write(runner, "b", 4, 8);
  }

  // One step of input, run on the ware's own device.
  static void step(Runner& runner, const std::string& ware, int seed) {
    write(runner, "frame", 32, seed);
    write(runner, "x", 128, seed + 100);
    runner.execute(ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2);
  }

  static std::vector<float> read(Runner& runner, const std::string& name, std::size_t count) {
    // Brings the values to the DNNL side before the pointer is read as floats; after a run on the
    // accelerator that copy would otherwise be out of date. count is in elements and must not
    // exceed the tensor's.
    runner.tensor_on_device(name, DeviceType::DNNL);
    const auto* data = reinterpret_cast<const float*>(runner.get_tensor_data_ptr(name, DeviceType::DNNL));
    return std::vector<float>(data, data + count);
  }

 private:
  // Lays tensors one after another in both pools, keeping the next free offset of each. The order
  // of the calls in declare therefore fixes the placement, and the sums must stay within the 4096
  // bytes allocated there.
  struct Placer {
    Runner& runner;
    std::int32_t gna2_next = 0;
    std::int32_t dnnl_next = 0;
    void operator()(const std::string& name, std::vector<std::int32_t> gna2_shape, const char* gna2_tag,
                    DataType gna2_type, std::vector<std::int32_t> dnnl_shape, const char* dnnl_tag,
                    float scale) {
      DeviceTensor gna2 = descriptor(DeviceType::GNA2, gna2_type, std::move(gna2_shape), gna2_next);
      DeviceTensor dnnl = descriptor(DeviceType::DNNL, DataType::Float32, std::move(dnnl_shape), dnnl_next);
      gna2.layout_tag.assign(gna2_tag, gna2_tag + std::strlen(gna2_tag));
      dnnl.layout_tag.assign(dnnl_tag, dnnl_tag + std::strlen(dnnl_tag));
      gna2.scale_factor = dnnl.scale_factor = scale;
      gna2_next += gna2.tensor_bytes;
      // Rounds the DNNL offset up to a multiple of 64: the four floats of "b" take 16 bytes but
      // advance it by 64. The accelerator side needs no such step, as its tensor_bytes is already
      // padded.
      dnnl_next += (dnnl.tensor_bytes + 63) / 64 * 64;
      runner.add_tensor(name, gna2, dnnl);
    }
  };

  // Small integers over the tensor's scale: exact on both devices.
  static void write(Runner& runner, const std::string& name, std::size_t count, int seed) {
    const float scale = runner.get_tensor_device_tensor(name, DeviceType::DNNL).scale_factor;
    auto* data = reinterpret_cast<float*>(runner.get_tensor_data_ptr(name, DeviceType::DNNL));
    for (std::size_t i = 0; i < count; ++i) {
      // The remainder lies in 0 to 16, so the integers lie in -8 to 8. The cast to int comes
      // before the subtraction because the remainder is unsigned and would wrap below zero. For
      // "w", with seed 7 and i = 0: 77 % 17 = 9, minus 8 is 1, divided by 16 is 0.0625.
      data[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 17) - 8) / scale;
    }
    // Marks the DNNL copy as the current one after writing through the raw pointer, so that the
    // next run takes its input from these values.
    runner.set_tensor_current_device(name, DeviceType::DNNL);
  }
};

TEST(ModelFileRoundTrip, LoadedModelRunsOnLikeTheOriginal) {
  for (const char* saved_on : {"GNA_SW", "DNNL"}) {
    for (const char* loaded_on : {"GNA_SW", "DNNL"}) {
      SCOPED_TRACE(std::string(saved_on) + " -> " + loaded_on);
      auto original = Runner::create("stream", saved_on);
      // The reference is made on the ware that loads, not on the one that saves. It goes through
      // the same three steps without a file in between, so a difference at the end points to the
      // save and load.
      auto reference = Runner::create("stream", loaded_on);
      StreamingModel::declare(*original);
      StreamingModel::declare(*reference);
      for (int seed = 1; seed <= 2; ++seed) {
        StreamingModel::step(*original, saved_on, seed);
        StreamingModel::step(*reference, loaded_on, seed);
      }
      auto loaded = Runner::create("fresh", loaded_on);
      load_bytes(*loaded, save_bytes(*original));
      EXPECT_EQ(loaded->get_operator_names(), (std::vector<std::string>{"keep", "mix"}));

      // The third step needs the frames of steps 1 and 2 in "history". A load that lost the pool
      // contents would still run, but the history would differ from the reference.
      StreamingModel::step(*loaded, loaded_on, 3);
      StreamingModel::step(*reference, loaded_on, 3);
      EXPECT_EQ(StreamingModel::read(*loaded, "history", 96),
                StreamingModel::read(*reference, "history", 96));
      EXPECT_EQ(StreamingModel::read(*loaded, "y", 16), StreamingModel::read(*reference, "y", 16));
    }
  }
}

TEST(ModelFileRoundTrip, LoadReplacesEverythingTheRunnerHad) {
  auto runner = busy_runner();
  // The file has one tensor and smaller accelerator memory, 128 bytes instead of 192, so leftovers
  // of "mine", "table" or the old pool would be seen.
  load_bytes(*runner, example_without_operator());
  EXPECT_EQ(runner->get_tensor_names(), std::vector<std::string>{"in"});
  EXPECT_EQ(impl(*runner).graph().m_tensors.size(), 1u);
  EXPECT_EQ(impl(*runner).runtime().m_gna2_runtime->mem_size, 128u);
  EXPECT_EQ(impl(*runner).m_name, "busy") << "the runner keeps its own creation name";
  EXPECT_EQ(impl(*runner).graph().m_name, "net");
}

TEST(ModelFileRoundTrip, TheWareInTheFileIsIgnored) {
  for (const char* stored : {"GNA_HW", "XYZ123"}) {
    std::string bytes = example_without_operator();
    // Both replacements have six letters like "GNA_SW", so the stored length stays right and no
    // later field moves. "XYZ123" names no ware, and the load has to succeed all the same.
    bytes.replace(kWare + 8, 6, stored);
    auto runner = Runner::create("r", "GNA_SW");
    load_bytes(*runner, bytes);
    EXPECT_EQ(impl(*runner).runtime().m_gna2_ware, "GNA_SW");
    EXPECT_EQ(save_bytes(*runner), example_without_operator());
  }
}

// --- Declarations that the runtime rejected ----------------------------------

TEST(ModelFileRejections, RejectedOperatorIsSavedAndFailsTheLoadWithTheSameError) {
  auto source = Runner::create("net", "GNA_SW");
  std::string declared_error;
  try {
    source->add_operator_Pad1D("pad", 0, "nowhere", "nothing", 't', {1, 0});
  } catch (const std::exception& e) {
    declared_error = e.what();
  }
  ASSERT_FALSE(declared_error.empty());
  // The operator is missing from the runtime's names but is part of the description, and the
  // description is what gets saved. Loading declares it again and meets the same error.
  EXPECT_TRUE(source->get_operator_names().empty());

  auto runner = busy_runner();
  const std::string before = save_bytes(*runner);
  EXPECT_EQ(error_of(*runner, save_bytes(*source)), declared_error);
  EXPECT_EQ(save_bytes(*runner), before);
}

TEST(ModelFileRejections, TensorUnknownToTheRuntimeFailsTheSaveBeforeAnyByte) {
  auto runner = Runner::create("net", "GNA_SW");
  runner->alloc_memory(64, 0);
  // 64 Int16 elements need 128 bytes and the pool has 64, so the runtime refuses a tensor that the
  // description has already recorded. Saving needs the runtime's view of each recorded tensor, and
  // must find out that this one is absent before writing the header.
  EXPECT_ANY_THROW(runner->add_tensor("lost", descriptor(DeviceType::GNA2, DataType::Int16, {1, 1, 1, 64}, 0),
                                      DeviceTensor{}));
  std::ostringstream out;
  try {
    runner->save(out);
    ADD_FAILURE() << "saved";
  } catch (const RuntimeException& e) {
    EXPECT_STREQ(e.what(), "tensor [lost]: not exists\nrunner/runtime:320");
  }
  EXPECT_TRUE(out.str().empty());
}

TEST(ModelFileRejections, RepeatedTensorIsSavedTwiceAndFailsTheLoad) {
  auto source = busy_runner();
  // The refused repeat is still added to the description, so the file holds two records named
  // "table" and the load fails on the second one.
  EXPECT_THROW(source->add_pwl_tensor("table", 4, 0), std::invalid_argument);
  auto runner = busy_runner();
  const std::string before = save_bytes(*runner);
  EXPECT_EQ(error_of(*runner, save_bytes(*source)), "tensor [table]:  already exists");
  EXPECT_EQ(save_bytes(*runner), before);
}

// --- Failed loads leave the runner as it was ----------------------------------

TEST(ModelFileLoad, EveryTruncationFailsLikeCerealsReaderAndChangesNothing) {
  const std::string file = worked_example();
  auto runner = busy_runner();
  const std::string before = save_bytes(*runner);
  // Stops one byte short of the full file, so cuts of 0 to 729 bytes are tried. The complete
  // example also fails to load, but because of its operator and not because of a short read.
  for (std::size_t cut = 0; cut < file.size(); ++cut) {
    const std::string prefix = file.substr(0, cut);
    const std::string expected = cereal_reader_error(prefix);
    // Checks that the reference really stopped in a short read, so that two equal but unrelated
    // messages do not pass.
    ASSERT_EQ(expected.rfind("Failed to read ", 0), 0u) << "cut at " << cut << ": " << expected;
    ASSERT_EQ(error_of(*runner, prefix), expected) << "cut at " << cut;
  }
  EXPECT_EQ(save_bytes(*runner), before);
}

TEST(ModelFileLoad, ShortReadsReportTheWholeFieldAndTheBytesThatArrived) {
  struct Case {
    std::size_t cut;
    const char* what;
  };
  // The counts follow from the offsets. A cut at 20 leaves 4 of the 8 bytes of the length at 16. A
  // cut at 400 leaves 400 - 338 = 62 bytes of the GNA image, and one at 729 leaves 729 - 474 = 255
  // of the DNNL image. The message gives the size of the whole field even if only part of it
  // arrived.
  const Case cases[] = {
      {0, "Failed to read 4 bytes from input stream! Read 0"},
      {20, "Failed to read 8 bytes from input stream! Read 4"},          // ware length
      // The eight activation params are written as one block but read one
      // by one, as cereal's reader does.
      {300, "Failed to read 4 bytes from input stream! Read 2"},
      {400, "Failed to read 128 bytes from input stream! Read 62"},      // GNA image
      {729, "Failed to read 256 bytes from input stream! Read 255"},     // DNNL image
  };
  auto runner = busy_runner();
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(*runner, worked_example().substr(0, c.cut)), c.what) << "cut at " << c.cut;
  }
  EXPECT_EQ(error_of(*runner, ""), "Failed to read 4 bytes from input stream! Read 0");
}

TEST(ModelFileLoad, ImageLargerThanOneReadPieceIsReportedWhole) {
  auto source = Runner::create("big", "DNNL");
  source->alloc_memory(0, 1 << 20);
  const std::string file = save_bytes(*source);
  auto runner = busy_runner();
  // The DNNL image is the last thing in the file, so the missing bytes all come from it: 1048575,
  // 748576 and 5 bytes arrive. A loader that reads in pieces must add them up and report 1048576
  // as the wanted size, not the size of one piece.
  for (std::size_t missing : {std::size_t{1}, std::size_t{300000}, std::size_t{(1 << 20) - 5}}) {
    const std::string prefix = file.substr(0, file.size() - missing);
    EXPECT_EQ(error_of(*runner, prefix), cereal_reader_error(prefix));
    EXPECT_EQ(error_of(*runner, prefix), "Failed to read 1048576 bytes from input stream! Read " +
                                             std::to_string((1 << 20) - missing));
  }
}

// A crafted Conv1D whose stride times channels does not fit 32 bits: the
// lowering computes the accelerator's stride without a signed overflow, and
// the load ends in an exception on both wares.
TEST(ModelFileLoad, OversizedConvolutionStrideIsAnErrorNotAnOverflow) {
  for (const char* ware : {"GNA_SW", "DNNL"}) {
    auto runner = Runner::create("crafted", ware);
    EXPECT_ANY_THROW(runner->load(std::string(QUORVEX_TEST_DATA_DIR) +
                                  "/crafted_conv_stride_overflow.qvm"))
        << ware;
    // The failed load must not leave the crafted operator behind in a runner that had none.
    EXPECT_TRUE(runner->get_operator_names().empty()) << ware;
  }
}

TEST(ModelFileLoad, MissingFileFailsOnTheFirstRead) {
  auto runner = busy_runner();
  const std::string before = save_bytes(*runner);
  try {
    runner->load(std::string("/nonexistent-dir/model.qvm"));
    ADD_FAILURE() << "loaded";
  } catch (const cereal::Exception& e) {
    // A path that cannot be opened is reported like an empty stream, with the error of the first
    // 4-byte field, and not with a message about opening.
    EXPECT_STREQ(e.what(), "Failed to read 4 bytes from input stream! Read 0");
  }
  EXPECT_EQ(save_bytes(*runner), before);
}

// Hostile files given by path: what is not a regular file is refused with
// the path at once (a FIFO without a writer does not block, /dev/zero is
// not read without end); counts beyond what the file holds are refused
// without reading on; a shape whose product of dimensions wraps around, or
// that has negative dimensions, is refused with the tensor and the limit.
// The runner stays as it was.
TEST(ModelFileLoad, HostileFilesAreRefusedBeforeTheyAreRead) {
  const std::string dir = ::testing::TempDir() + "qvm_hostile_" + std::to_string(getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const auto write = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed on.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  const std::string fifo = dir + "/fifo.qvm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero_link = dir + "/zero.qvm";
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  const std::string file = worked_example();
  const std::string cut = file.substr(0, 100);
  std::string wrapping = file;
  // The dimensions start after the 8-byte count, at 66, and take four bytes each. Four times 65536
  // multiplies to 2 to the power 64, which is 0 in 64-bit arithmetic, so a check of the wrapped
  // product would let the shape through.
  for (int dim = 0; dim < 4; ++dim) wrapping = with_field(wrapping, kGna2ShapeCount + 8 + 4 * dim, std::int32_t{65536});
  // The two negative dimensions cancel out: -1 * -4 * 1 * 8 is 32, the same product as the
  // original shape (1, 4, 1, 8). The signs therefore have to be checked dimension by dimension.
  std::string negative = with_field(file, kGna2ShapeCount + 8, std::int32_t{-1});
  negative = with_field(negative, kGna2ShapeCount + 12, std::int32_t{-4});

  struct Case {
    std::string what;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"a FIFO without a writer", fifo, "model file: " + fifo + ": not a regular file (a FIFO)"},
      {"/dev/zero", "/dev/zero", "model file: /dev/zero: not a regular file (a character device)"},
      {"a link to /dev/zero", zero_link, "model file: " + zero_link + ": not a regular file (a character device)"},
      {"a directory", dir, "model file: " + dir + ": not a regular file (a directory)"},
      {"a missing file", dir + "/missing.qvm", "Failed to read 4 bytes from input stream! Read 0"},
      {"a truncated file", write("cut.qvm", cut), cereal_reader_error(cut)},
      {"a name longer than the file", write("name.qvm", with_field(file, kName, std::uint64_t{1} << 40)),
       "Failed to read 1099511627776 bytes from input stream! Read " + std::to_string(kFileBytes - kName - 8)},
      {"a shape whose product wraps around", write("wrap.qvm", wrapping),
       "tensor [in]: model file: GNA2 shape (65536, 65536, 65536, 65536) holds more than 4294967295 bytes, the "
       "most a pool can hold"},
      {"negative dimensions", write("negative.qvm", negative),
       "tensor [in]: model file: GNA2 shape (-1, -4, 1, 8) has a negative dimension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new runner, so its result does not depend on the cases before it.
    auto runner = busy_runner();
    const std::string before = save_bytes(*runner);
    try {
      runner->load(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(save_bytes(*runner), before);
  }
  // rmdir removes only an empty directory, so a file added to the cases has to be added to this
  // list as well. missing.qvm is not in it because it is never created.
  for (const char* name : {"fifo.qvm", "zero.qvm", "cut.qvm", "name.qvm", "wrap.qvm", "negative.qvm"}) {
    std::remove((dir + "/" + name).c_str());
  }
  ::rmdir(dir.c_str());
}

TEST(ModelFileLoad, CraftedFilesAreRejectedAndChangeNothing) {
  const std::string file = worked_example();
  const std::string loadable = example_without_operator();
  // A graph pointer that announces another class. The high bit of the id tells cereal that a type
  // name follows; 0x13 is 19, the length of quorvex::graph::Add. After the presence byte come 76
  // zero bytes as the body. The explicit length 8 keeps the zero bytes that a plain C string would
  // lose.
  const std::string add_as_graph = with_field(std::string(4, '\0'), 0, std::uint32_t{0x80000001}) +
                                   std::string("\x13\0\0\0\0\0\0\0", 8) + "quorvex::graph::Add" + "\x01" +
                                   std::string(8 * 9 + 4, '\0');
  const std::string unregistered_advice =
      ").\nMake sure your type is registered with CEREAL_REGISTER_TYPE and that the archive you are "
      "using was included (and registered with CEREAL_REGISTER_ARCHIVE) prior to calling "
      "CEREAL_REGISTER_TYPE.\nIf your type is already registered and you still see this error, you "
      "may need to use CEREAL_REGISTER_DYNAMIC_INIT.";
  std::string renamed = file;
  // Letter 21 of the name is its last, so Conv1D becomes Conv1X: the length still fits, but the
  // name is not registered.
  renamed.replace(kOperatorTypeName + 21, 1, "X");
  struct Case {
    const char* label;
    std::string bytes;
    std::string what;
  };
  // The numbers come from where the parser ends up. A shape count of 2^62 + 1 times 4 bytes is
  // 2^64 + 4, which must be reported without wrapping to 4; 730 - 66 = 664 bytes are left. With
  // the operator count raised, a second record is sought at 330, where the GNA image length 128 is
  // taken for a type id. Offset 65 plus 64 tensor bytes is 129, one past the 128-byte pool, while
  // 64 would still fit.
  const Case cases[] = {
      // Counts that the stream cannot satisfy end in a short read, without
      // allocating what they announce.
      {"name length 2^62", with_field(file, kName, std::uint64_t{1} << 62),
       "Failed to read 4611686018427387904 bytes from input stream! Read 717"},
      {"shape count 2^62 + 1", with_field(file, kGna2ShapeCount, (std::uint64_t{1} << 62) + 1),
       "Failed to read 18446744073709551620 bytes from input stream! Read 664"},
      {"GNA image length 2^63", with_field(file, kGna2Image, std::uint64_t{1} << 63),
       "Failed to read 9223372036854775808 bytes from input stream! Read 392"},
      // The second tensor record starts in the operator count: its name
      // length is 2^56.
      {"tensor count 2^60", with_field(file, kTensorCount, std::uint64_t{1} << 60),
       "Failed to read 72057594037927936 bytes from input stream! Read 555"},
      {"operator count 2^40", with_field(file, kOperatorCount, std::uint64_t{1} << 40),
       "Error while trying to deserialize a polymorphic pointer. Could not find type id 128"},
      // Type ids.
      {"operator id with bit 30", with_field(file, kOperatorTypeId, std::uint32_t{0x40000001}),
       "Cannot load a polymorphic type that is not default constructable and does not have a "
       "load_and_construct function"},
      {"operator id never named", with_field(file, kOperatorTypeId, std::uint32_t{5}),
       "Error while trying to deserialize a polymorphic pointer. Could not find type id 5"},
      {"unknown type name", renamed,
       "Trying to load an unregistered polymorphic type (quorvex::graph::Conv1X" + unregistered_advice},
      {"graph id 1", with_field(file, kGraphTypeId, std::uint32_t{1}),
       "Error while trying to deserialize a polymorphic pointer. Could not find type id 1"},
      {"graph record of an operator class", add_as_graph,
       "Trying to load a registered polymorphic type with an unregistered polymorphic cast.\n"
       "Could not find a path to a base class (quorvex::graph::Graph) for type: quorvex::graph::Add\n"
       "Make sure you either serialize the base class at some point via cereal::base_class or "
       "cereal::virtual_base_class.\n"
       "Alternatively, manually register the association with CEREAL_REGISTER_POLYMORPHIC_RELATION."},
      // Absent elements.
      {"graph id 0", with_field(file, kGraphTypeId, std::uint32_t{0}),
       "model file: absent graph record (type id 0 or presence byte 0)"},
      {"graph presence 0", with_field(file, kGraphPresence, std::uint8_t{0}),
       "model file: absent graph record (type id 0 or presence byte 0)"},
      {"tensor presence 0", with_field(file, kTensorPresence, std::uint8_t{0}),
       "model file: absent tensor record (presence byte 0)"},
      {"operator id 0", with_field(file, kOperatorTypeId, std::uint32_t{0}),
       "model file: absent operator record (type id 0 or presence byte 0)"},
      {"operator presence 0", with_field(file, kOperatorPresence, std::uint8_t{0}),
       "model file: absent operator record (type id 0 or presence byte 0)"},
      // Images against the recorded pool sizes.
      {"GNA pool size", with_field(file, kGna2Bytes, std::uint32_t{64}),
       "graph: m_gna2_bytes not matched\nrunner/graph:263"},
      {"DNNL pool size", with_field(file, kDnnlBytes, std::uint32_t{257}),
       "graph: m_dnnl_bytes not matched\nrunner/graph:266"},
      // Placements outside the pools.
      {"GNA offset past the pool", with_field(loadable, kGna2Offset, std::int32_t{65}),
       "tensor [in]: gna2_tensor.offset overflow"},
      {"DNNL offset at the end of int", with_field(loadable, kDnnlOffset, std::int32_t{0x7FFFFFFF}),
       "tensor [in]: dnnl_tensor.offset overflow"},
      {"tensor_bytes short of the shape", with_field(loadable, kGna2TensorBytes, std::int32_t{2}),
       "tensor [in]: gna2_tensor.tensor_bytes too small"},
  };
  // One runner serves the whole table and is compared after each case, so damage is reported with
  // the label of the case that caused it.
  auto runner = busy_runner();
  const std::string before = save_bytes(*runner);
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(*runner, c.bytes), c.what) << c.label;
    EXPECT_EQ(save_bytes(*runner), before) << c.label;
  }
}

// Files whose operators would make the accelerator reach past the pool: the
// operators' own checks or the accelerator's model checks stop them.
std::string model_file(const std::unique_ptr<graph::Graph>& graph) {
  std::ostringstream out(std::ios::binary);
  cereal::BinaryOutputArchive archive(out);
  // The images get exactly the recorded pool sizes, since the load refuses other lengths before it
  // looks at the operators.
  archive(graph, std::vector<std::uint8_t>(graph->m_gna2_bytes, 1),
          std::vector<std::uint8_t>(graph->m_dnnl_bytes));
  return out.str();
}

// A one-dimensional tensor for weights, biases and segment tables. The tag is replaced by a single
// letter to match the single dimension.
DeviceTensor flat(DeviceType device, DataType type, std::int32_t elements, std::int32_t offset) {
  DeviceTensor tensor = descriptor(device, type, {elements}, offset);
  tensor.layout_tag = {'c'};
  return tensor;
}

TEST(ModelFileLoad, AcceleratorRunsOfCraftedModelsStayInsideThePool) {
  const auto on_both = [](std::int32_t gna2_offset, std::int32_t dnnl_offset) {
    return std::make_pair(descriptor(DeviceType::GNA2, DataType::Int16, {1, 1, 1, 64}, gna2_offset),
                          descriptor(DeviceType::DNNL, DataType::Float32, {1, 1, 1, 64}, dnnl_offset));
  };
  // Add: its 32-bit intermediate lives in b1, whose shape is never compared
  // with the element count; here b1 is one element in the pool's last bytes.
  auto add = std::make_unique<graph::Graph>("add", "GNA_SW");
  add->m_gna2_bytes = 1024;
  add->m_dnnl_bytes = 768;
  for (auto [name, at] : {std::make_pair("s0", 0), std::make_pair("s1", 1), std::make_pair("sum", 2)}) {
    // Each side holds 64 elements, which is 128 bytes as Int16 and 256 bytes as Float32, so these
    // steps place the three tensors without a gap: up to 384 in the accelerator pool and up to 768
    // in the DNNL pool.
    const auto sides = on_both(128 * at, 256 * at);
    add->add_tensor(name, sides.first, sides.second);
  }
  add->add_tensor("w0", flat(DeviceType::GNA2, DataType::Int16, 64, 384), DeviceTensor{});
  add->add_tensor("b0", flat(DeviceType::GNA2, DataType::Int32, 64, 512), DeviceTensor{});
  add->add_tensor("w1", flat(DeviceType::GNA2, DataType::Int16, 64, 768), DeviceTensor{});
  add->add_tensor("pwl", flat(DeviceType::GNA2, DataType::PwlSegment, 3, 896), DeviceTensor{});
  add->add_tensor("b1", flat(DeviceType::GNA2, DataType::Int32, 1, 960), DeviceTensor{});
  // 64 sums of 32 bits need 256 bytes in b1. From offset 960 they would run to 1216, past the
  // pool's 1024, although each tensor taken alone lies inside it.
  add->add_operator_Add("add", 0, "s0", "s1", "sum", "w0", "b0", "w1", "b1", "pwl");

  // Conv1D: four output positions of sixteen filters into a destination that
  // holds one.
  auto conv = std::make_unique<graph::Graph>("conv", "GNA_SW");
  conv->m_gna2_bytes = 2048;
  conv->add_tensor("x", descriptor(DeviceType::GNA2, DataType::Int16, {1, 1, 4, 32}, 0), DeviceTensor{});
  conv->add_tensor("w", descriptor(DeviceType::GNA2, DataType::Int16, {16, 1, 1, 32}, 256), DeviceTensor{});
  conv->add_tensor("b", flat(DeviceType::GNA2, DataType::Int32, 16, 1280), DeviceTensor{});
  conv->add_tensor("y", descriptor(DeviceType::GNA2, DataType::Int32, {1, 1, 1, 16}, 1984), DeviceTensor{});
  // Four positions of sixteen 32-bit results take 256 bytes. Starting at 1984 they would end at
  // 2240 in a pool of 2048, while the declared "y" with its 64 bytes ends exactly at 2048 and
  // passes the placement check.
  conv->add_operator_Conv1D("conv", 0, "x", "y", "w", "b", "", 1, {0, 0}, Activation{});

  // The Add is refused by its own check when the file is loaded.
  auto runner = busy_runner();
  const std::string before = save_bytes(*runner);
  EXPECT_EQ(error_of(*runner, model_file(add)), "operator [add]: b1 region cannot hold src0 elems of int32");
  EXPECT_EQ(save_bytes(*runner), before);
  // The Conv1D loads, and is refused when its accelerator model is created,
  // before any request runs.
  load_bytes(*runner, model_file(conv));
  try {
    runner->execute(DeviceType::GNA2);
    ADD_FAILURE() << "ran";
  } catch (const pwl::RuntimeException& e) {
    EXPECT_NE(std::string(e.what()).find("Model configuration is invalid"), std::string::npos) << e.what();
  }
}

// --- Writing ---------------------------------------------------------------------

// Accepts a fixed number of bytes, then refuses every further one.
class ShortSink : public std::streambuf {
 public:
  // No put area is set, so each character reaches overflow and the limit holds to the byte. A
  // buffer would accept more than room before the refusal showed.
  explicit ShortSink(std::size_t room) : m_room(room) {}

 protected:
  int_type overflow(int_type ch) override {
    // An eof argument carries no character, so it must not use up room. Returning eof for a real
    // character makes the stream's write come back short, which is the count that the error
    // message reports.
    if (m_room == 0 || traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::eof();
    }
    --m_room;
    return ch;
  }

 private:
  std::size_t m_room;
};

TEST(ModelFileSave, ShortWritesAndUnopenablePathsReportTheWrite) {
  const auto runner = example_runner("GNA_SW");
  struct Case {
    std::size_t room;
    const char* what;
  };
  // The last two rows stop inside a field: at 100 one byte of the four at 99 fits, and at 400
  // there is room for 400 - 338 = 62 bytes of the GNA image.
  const Case cases[] = {
      {0, "Failed to write 4 bytes to output stream! Wrote 0"},
      {100, "Failed to write 4 bytes to output stream! Wrote 1"},     // raw_bytes at 99
      {400, "Failed to write 128 bytes to output stream! Wrote 62"},  // GNA image
  };
  for (const Case& c : cases) {
    ShortSink sink(c.room);
    std::ostream out(&sink);
    try {
      runner->save(out);
      ADD_FAILURE() << "saved into " << c.room << " bytes";
    } catch (const cereal::Exception& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
  try {
    runner->save(std::string("/nonexistent-dir/model.qvm"));
    ADD_FAILURE() << "saved";
  } catch (const cereal::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to write 4 bytes to output stream! Wrote 0");
  }
  // The whole model fits in the file buffer, so the device's refusal only
  // shows when the file is closed.
  try {
    runner->save(std::string("/dev/full"));
    ADD_FAILURE() << "saved";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "model file: writing failed when closing /dev/full");
  }
}

// --- PWL tensors -------------------------------------------------------------------

TEST(PwlTensor, DeclaresAnAcceleratorOnlySegmentTable) {
  struct Case {
    int segments;
    int raw_bytes;
    int tensor_bytes;
  };
  // A segment takes 8 bytes, and the accelerator size is rounded up to a multiple of 64: 3
  // segments are 24 and 64, 8 are 64 and 64, 9 are 72 and 128. Zero segments stay at 0 and are
  // still accepted. At offset 128 the largest case ends exactly at the pool's 256 bytes.
  const Case cases[] = {{3, 24, 64}, {8, 64, 64}, {9, 72, 128}, {0, 0, 0}};
  for (const Case& c : cases) {
    auto runner = Runner::create("pwl", "GNA_SW");
    runner->alloc_memory(256, 0);
    runner->add_pwl_tensor("table", c.segments, 128);
    const DeviceTensor& gna2 = runner->get_tensor_device_tensor("table", DeviceType::GNA2);
    EXPECT_EQ(gna2.device_type, DeviceType::GNA2);
    EXPECT_EQ(gna2.shape, std::vector<std::int32_t>{c.segments});
    EXPECT_EQ(gna2.data_type, DataType::PwlSegment);
    EXPECT_EQ(gna2.layout_tag, std::vector<char>{'p'});
    EXPECT_EQ(gna2.scale_factor, 0.0f);
    EXPECT_EQ(gna2.raw_bytes, c.raw_bytes);
    EXPECT_EQ(gna2.tensor_bytes, c.tensor_bytes);
    EXPECT_EQ(runner->get_tensor_data_ptr("table", DeviceType::GNA2),
              impl(*runner).runtime().m_gna2_runtime->mem_base + 128);
    // The table exists on the accelerator alone, so the DNNL side has no address and the offset
    // -1, and the tensor starts out current on GNA2.
    EXPECT_EQ(runner->get_tensor_data_ptr("table", DeviceType::DNNL), nullptr);
    EXPECT_EQ(runner->get_tensor_device_tensor("table", DeviceType::DNNL).offset, -1);
    EXPECT_EQ(runner->get_tensor_current_device("table"), DeviceType::GNA2);
    // Stored as an ordinary tensor.
    const graph::Tensor& recorded = *impl(*runner).graph().m_tensors.at(0);
    EXPECT_EQ(recorded.m_gna2_tensor.tensor_bytes, c.tensor_bytes);
    EXPECT_EQ(recorded.m_dnnl_tensor.device_type, DeviceType::NONE);
  }
}

TEST(PwlTensor, RejectionsFollowTheSizeRulesAndThePool) {
  auto runner = Runner::create("pwl", "GNA_SW");
  runner->alloc_memory(128, 0);
  // An overflowing size records nothing.
  try {
    runner->add_pwl_tensor("negative", -1, 0);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("device tensor: raw_bytes overflow", 0), 0u) << e.what();
  }
  // The size is checked before the description is touched, so unlike the two rejections below this
  // one would not show up in a saved file.
  EXPECT_TRUE(impl(*runner).graph().m_tensors.empty());
  // The runtime's rejections come after the description recorded the tensor.
  try {
    // Three segments occupy 64 bytes, so offset 64 would be the last that fits in 128; 65 goes one
    // byte past the end.
    runner->add_pwl_tensor("past_end", 3, 65);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tensor [past_end]: gna2_tensor.offset overflow");
  }
  try {
    // An offset of -1 means not placed on that device. A table has no DNNL side to fall back on,
    // so the tensor is on no device at all and is refused for that, not for its offset.
    runner->add_pwl_tensor("unplaced", 3, -1);
    ADD_FAILURE() << "accepted";
  } catch (const RuntimeException& e) {
    EXPECT_STREQ(e.what(), "tensor [unplaced]: empty tensor on devices\nrunner/tensor:35");
  }
  // The description holds the two refused tensors while the runtime lists none, the same split
  // that makes a later save fail.
  EXPECT_EQ(impl(*runner).graph().m_tensors.size(), 2u);
  EXPECT_TRUE(runner->get_tensor_names().empty());
}

}  // namespace
}  // namespace quorvex
