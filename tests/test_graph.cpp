// The graph description: what it records, the bytes of its record, and its
// replay into a fresh runtime.
#include "runner/graph.h"
#include "runner/graph_serialize.h"
#include "runner/model_archive.h"
#include "runner/runtime.h"

#include <cereal/archives/binary.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex {
namespace {

using graph::Graph;

// Length of the graph part of the reference file: everything ahead of the GNA2 image, whose 8-byte
// length field starts at byte 330. Two images of 8 + 128 and 8 + 256 bytes follow, which gives the
// 730 bytes that the read test ends on.
constexpr std::size_t kExampleGraphRecordBytes = 330;

// Binary mode keeps the bytes untranslated. A path that cannot be opened gives an empty string
// instead of an error, so a misplaced data directory shows up in the callers as a size mismatch or
// a short read.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string worked_example() { return read_file(std::string(QUORVEX_TEST_DATA_DIR) + "/worked_example.qvm"); }

// The single byte count goes into both raw_bytes and tensor_bytes, and nothing is derived from the
// shape or type. That lets a test declare values that contradict each other, such as shape {-1}
// with -5 bytes at offset 99.
DeviceTensor descriptor(DeviceType device, DataType type, std::vector<std::int32_t> shape,
                        const char* tag, float scale, std::int32_t bytes, std::int32_t offset) {
  DeviceTensor tensor;
  tensor.device_type = device;
  tensor.shape = std::move(shape);
  tensor.data_type = type;
  tensor.layout_tag.assign(tag, tag + std::strlen(tag));
  tensor.scale_factor = scale;
  tensor.raw_bytes = bytes;
  tensor.tensor_bytes = bytes;
  tensor.offset = offset;
  return tensor;
}

// The description of the reference file tests/data/worked_example.qvm.
std::unique_ptr<Graph> example_graph() {
  // The sizes follow from the tensor and the images: 1 * 4 * 1 * 8 = 32 elements take 64 bytes as
  // Int16 and 128 as Float32, inside pools of 128 and 256 bytes.
  auto graph = std::make_unique<Graph>("net", "GNA_SW");
  graph->m_gna2_bytes = 128;
  graph->m_dnnl_bytes = 256;
  graph->add_tensor("in",
                    descriptor(DeviceType::GNA2, DataType::Int16, {1, 4, 1, 8}, "ntfc", 2048.0f, 64, 0),
                    descriptor(DeviceType::DNNL, DataType::Float32, {1, 4, 1, 8}, "ntfc", 2048.0f, 128, 0));
  // add_tensor records the current device as NONE, so the combined mark of both devices has to be
  // set afterwards for the bytes to match the file.
  graph->m_tensors.back()->m_current_device = DeviceType::GNA2 | DeviceType::DNNL;
  // No tensor is declared for "out", "w" or "b". The description accepts that, which makes this
  // graph good for comparing bytes but not for a replay that should succeed.
  graph->add_operator_Conv1D("conv0", 0, "in", "out", "w", "b", "", 1, {2, 0}, Activation{});
  return graph;
}

// The pointer is archived, not the Graph itself: cereal then writes a type id and a presence byte
// first, the 5 bytes that a model file starts with. The inner block ends the archive before the
// text is taken from the stream.
std::string record_bytes(const std::unique_ptr<Graph>& graph) {
  std::ostringstream out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(out);
    archive(graph);
  }
  return out.str();
}

// Reads with ModelInputArchive while record_bytes writes with cereal's own archive, so a round
// trip through the two also checks that the project's reader agrees with cereal's format.
std::unique_ptr<Graph> read_record(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  graph::ModelInputArchive archive(in);
  std::unique_ptr<Graph> graph;
  archive(graph);
  return graph;
}

TEST(GraphDescription, InfoIsOneFixedLine) {
  EXPECT_EQ(Graph().info(), "graph:\n");
  EXPECT_EQ(example_graph()->info(), "graph:\n");
}

// The description is a plain log of declarations: an unknown ware, a repeated tensor name, a
// negative shape and names without tensors all go in. Rejecting them is left to the runtime, at
// declaration or at replay.
TEST(GraphDescription, RecordsEveryDeclarationInOrderWithoutChecking) {
  Graph graph("name", "NO_SUCH_WARE");
  graph.add_tensor("x", DeviceTensor{}, DeviceTensor{});
  graph.add_tensor("x", descriptor(DeviceType::DNNL, DataType::Int16, {-1}, "q", 1.0f, -5, 99),
                   DeviceTensor{});
  graph.add_operator_Add("add", -3, "a", "b", "c", "w0", "b0", "w1", "b1", "p");
  graph.add_operator_Pad1D("pad", 7, "s", "d", 't', {1, 2, 3});
  Activation relu{};
  relu.type = Activation::RELU;
  relu.params[0] = 0.25f;
  relu.aux = 0xDEADBEEF;
  graph.add_operator_BatchedConv1D("bconv", 1, "s", "d", "w", "b", "p", "st", "wt", 2, {}, relu);

  EXPECT_EQ(graph.m_gna2_ware, "NO_SUCH_WARE");
  ASSERT_EQ(graph.m_tensors.size(), 2u);
  EXPECT_EQ(graph.m_tensors[1]->m_name, "x");
  EXPECT_EQ(graph.m_tensors[1]->m_gna2_tensor.offset, 99);
  EXPECT_EQ(graph.m_tensors[1]->m_current_device, DeviceType::NONE);
  ASSERT_EQ(graph.m_operators.size(), 3u);
  // A dynamic_cast to a reference throws std::bad_cast on a mismatch, so this line also checks
  // that the operators were stored with the right class and in call order.
  const auto& add = dynamic_cast<const graph::Add&>(*graph.m_operators[0]);
  EXPECT_EQ(add.m_start_step, -3);
  // Joining two neighbouring fields catches a swap between them: exchanged arguments would give
  // "pb1" here.
  EXPECT_EQ(add.m_b1 + add.m_pwl, "b1p");
  const auto& pad = dynamic_cast<const graph::Pad1D&>(*graph.m_operators[1]);
  EXPECT_EQ(pad.m_axis, 't');
  EXPECT_EQ(pad.m_paddings, (std::vector<std::int32_t>{1, 2, 3}));
  const auto& bconv = dynamic_cast<const graph::BatchedConv1D&>(*graph.m_operators[2]);
  EXPECT_EQ(bconv.m_src_transposed + bconv.m_weights_transposed, "stwt");
  EXPECT_EQ(bconv.m_activation.aux, 0xDEADBEEFu);
  EXPECT_EQ(bconv.m_activation.params[0], 0.25f);
}

// The reference file fixes the format. A change in field order, width or type id breaks this test
// even when writer and reader still agree with each other.
TEST(GraphRecord, IsTheWorkedExampleByteForByte) {
  const std::string expected = worked_example().substr(0, kExampleGraphRecordBytes);
  const std::string actual = record_bytes(example_graph());
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Going through unsigned char makes a failure print byte 0x80 as 128, not -128. The first
    // difference ends the test, since after an inserted or dropped byte all later positions would
    // be shifted.
    ASSERT_EQ(static_cast<int>(static_cast<unsigned char>(actual[i])),
              static_cast<int>(static_cast<unsigned char>(expected[i])))
        << "at byte " << i;
  }
}

TEST(GraphRecord, ReadsTheWorkedExample) {
  std::istringstream in(worked_example(), std::ios::binary);
  graph::ModelInputArchive archive(in);
  std::unique_ptr<Graph> graph;
  std::vector<std::uint8_t> gna2_image;
  std::vector<std::uint8_t> dnnl_image;
  // The three values are read in one call because the file is one archive: graph first, then the
  // GNA2 image, then the DNNL image.
  archive(graph, gna2_image, dnnl_image);

  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->m_name, "net");
  EXPECT_EQ(graph->m_gna2_ware, "GNA_SW");
  EXPECT_EQ(graph->m_gna2_bytes, 128u);
  EXPECT_EQ(graph->m_dnnl_bytes, 256u);
  ASSERT_EQ(graph->m_tensors.size(), 1u);
  const graph::Tensor& tensor = *graph->m_tensors[0];
  EXPECT_EQ(tensor.m_current_device, DeviceType::GNA2 | DeviceType::DNNL);
  EXPECT_EQ(tensor.m_dnnl_tensor.data_type, DataType::Float32);
  EXPECT_EQ(tensor.m_dnnl_tensor.layout_tag, (std::vector<char>{'n', 't', 'f', 'c'}));
  EXPECT_EQ(tensor.m_gna2_tensor.scale_factor, 2048.0f);
  ASSERT_EQ(graph->m_operators.size(), 1u);
  const auto& conv = dynamic_cast<const graph::Conv1D&>(*graph->m_operators[0]);
  EXPECT_EQ(conv.m_name, "conv0");
  EXPECT_EQ(conv.m_dst, "out");
  EXPECT_EQ(conv.m_pwl, "");
  EXPECT_EQ(conv.m_paddings, (std::vector<std::int32_t>{2, 0}));
  ASSERT_EQ(gna2_image.size(), 128u);
  // The images hold a pattern: byte i is 3 * i + 1 modulo 256 on the GNA2 side, so byte 127 is 382
  // - 256 = 126, and 255 - i on the DNNL side, so byte 0 is 255.
  EXPECT_EQ(gna2_image[127], (3 * 127 + 1) & 0xFF);
  ASSERT_EQ(dnnl_image.size(), 256u);
  EXPECT_EQ(dnnl_image[0], 255);
  // 330 + 8 + 128 + 8 + 256 = 730: the reader stops right behind the second image and leaves
  // nothing over.
  EXPECT_EQ(in.tellg(), 730);
}

// An operator class is named once per archive. Its first record carries a new id with bit 31 set
// and the class name; later ones carry the bare id. The late "conv_d" shows that id 1 still means
// Conv1D after Add has taken id 2.
TEST(GraphRecord, TypeIdsNumberClassesInOrderOfFirstUse) {
  auto graph = std::make_unique<Graph>("g", "DNNL");
  graph->add_operator_Conv1D("conv_a", 0, "s", "d", "w", "b", "", 1, {}, Activation{});
  graph->add_operator_Conv1D("conv_b", 0, "s", "d", "w", "b", "", 1, {}, Activation{});
  graph->add_operator_Add("add_c", 0, "a", "b", "c", "", "", "", "", "");
  graph->add_operator_Conv1D("conv_d", 0, "s", "d", "w", "b", "", 1, {}, Activation{});
  const std::string bytes = record_bytes(graph);

  // Each operator record: type id, the type name only with bit 31, presence
  // byte, then the operator's name with its length.
  struct Case {
    const char* name;
    std::string head;
  };
  const std::string no_name = std::string("\x01\x00\x00\x00\x01", 5);
  // The ids are little-endian, so 01 00 00 80 is 0x80000001. The next eight bytes are the length
  // of the class name: 0x16 = 22 letters for Conv1D and 0x13 = 19 for Add.
  const Case cases[] = {
      {"conv_a", std::string("\x01\x00\x00\x80\x16\0\0\0\0\0\0\0", 12) + "quorvex::graph::Conv1D" + "\x01"},
      {"conv_b", no_name},
      {"add_c", std::string("\x02\x00\x00\x80\x13\0\0\0\0\0\0\0", 12) + "quorvex::graph::Add" + "\x01"},
      {"conv_d", no_name},
  };
  for (const Case& c : cases) {
    const std::string name_field = std::string(1, static_cast<char>(std::strlen(c.name))) +
                                   std::string(7, '\0') + c.name;
    // The operator's name together with its length field is unique in the record, so it serves as
    // an anchor, and the bytes just ahead of it are the head to compare.
    const std::size_t at = bytes.find(name_field);
    ASSERT_NE(at, std::string::npos) << c.name;
    ASSERT_GE(at, c.head.size());
    EXPECT_EQ(bytes.substr(at - c.head.size(), c.head.size()), c.head) << c.name;
  }
}

// The values sit at the edges of their fields: a full 32-bit pool size, an activation type of 200
// that a signed byte would turn negative, negative paddings and an empty list. Pad1D comes twice,
// so the reader also has to resolve an id without a name.
TEST(GraphRecord, EveryOperatorClassReadsBackToTheSameBytes) {
  auto graph = std::make_unique<Graph>("all", "GNA_HW");
  graph->m_gna2_bytes = 7;
  graph->m_dnnl_bytes = 0xFFFFFFFF;
  graph->add_tensor("t", descriptor(DeviceType::GNA2, DataType::Int32, {3, 5}, "tc", 0.5f, 60, 64),
                    DeviceTensor{});
  Activation activation{};
  activation.type = 200;
  for (int i = 0; i < 8; ++i) {
    activation.params[i] = static_cast<float>(i) - 3.5f;
  }
  activation.aux = 0x01020304;
  graph->add_operator_Pad1D("pad", 2, "s", "d", 't', {4, 0});
  graph->add_operator_BatchedConv1D("bconv", 1, "s", "d", "w", "b", "p", "st", "wt", 3, {1}, activation);
  graph->add_operator_Add("add", 0, "a", "b", "c", "w0", "b0", "w1", "b1", "p");
  graph->add_operator_Conv1D("conv", 5, "s", "d", "w", "b", "p", -1, {-2, 7}, activation);
  graph->add_operator_Pad1D("pad2", 3, "s", "d", '\xff', {});
  const std::string bytes = record_bytes(graph);

  const std::unique_ptr<Graph> loaded = read_record(bytes);
  // Comparing the bytes written again covers every stored field at once; the checks below it only
  // pin down a few values in readable form.
  EXPECT_EQ(record_bytes(loaded), bytes);
  const auto& conv = dynamic_cast<const graph::Conv1D&>(*loaded->m_operators[3]);
  EXPECT_EQ(conv.m_activation.type, 200);
  EXPECT_EQ(conv.m_activation.params[7], 3.5f);
  EXPECT_EQ(conv.m_activation.aux, 0x01020304u);
  EXPECT_EQ(dynamic_cast<const graph::Pad1D&>(*loaded->m_operators[4]).m_axis, '\xff');
}

// Replaying into a runtime.

class GraphRebuild : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>("rebuild", "GNA_SW");
};

// A size mismatch has to be found before the runtime changes. The null pool pointers and the empty
// tensor list after each case prove it, and they allow one runtime to serve all three cases.
TEST_F(GraphRebuild, ImageSizesAreCheckedBeforeAnyPoolIsAllocated) {
  struct Case {
    std::size_t gna2_image;
    std::size_t dnnl_image;
    const char* what;
  };
  // The second case has both sizes wrong and expects the GNA2 message, which fixes the order of
  // the two checks.
  const Case cases[] = {
      {127, 256, "graph: m_gna2_bytes not matched\nrunner/graph:263"},
      {129, 0, "graph: m_gna2_bytes not matched\nrunner/graph:263"},
      {128, 255, "graph: m_dnnl_bytes not matched\nrunner/graph:266"},
  };
  const auto graph = example_graph();
  for (const Case& c : cases) {
    try {
      graph->rebuild(runtime, std::vector<std::uint8_t>(c.gna2_image),
                     std::vector<std::uint8_t>(c.dnnl_image));
      ADD_FAILURE() << "accepted images of " << c.gna2_image << " and " << c.dnnl_image << " bytes";
    } catch (const RuntimeException& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_EQ(runtime->m_gna2_runtime->mem_base, nullptr);
    EXPECT_EQ(runtime->m_dnnl_runtime->mem_base, nullptr);
    EXPECT_TRUE(runtime->m_tensors.empty());
  }
}

TEST_F(GraphRebuild, EmptyDescriptionRebuildsFromEmptyImages) {
  Graph().rebuild(runtime, {}, {});
  EXPECT_EQ(runtime->m_gna2_runtime->mem_size, 0u);
  EXPECT_EQ(runtime->m_dnnl_runtime->mem_size, 0u);
  EXPECT_TRUE(runtime->m_tensors.empty());
  EXPECT_TRUE(runtime->m_operators.empty());
}

// The two sides of "gna_side" hold unrelated bytes. Any conversion during the replay would
// overwrite one of them, so equal pools show that the images were copied in and the current
// devices only marked.
TEST_F(GraphRebuild, RestoresPoolsAndCurrentDevicesWithoutConverting) {
  auto graph = std::make_unique<Graph>("net", "GNA_SW");
  graph->m_gna2_bytes = 128;
  graph->m_dnnl_bytes = 256;
  graph->add_tensor("gna_side",
                    descriptor(DeviceType::GNA2, DataType::Int16, {1, 4, 1, 8}, "ntfc", 2.0f, 64, 64),
                    descriptor(DeviceType::DNNL, DataType::Float32, {1, 4, 1, 8}, "ntfc", 2.0f, 128, 0));
  graph->m_tensors.back()->m_current_device = DeviceType::GNA2;
  graph->add_tensor("cleared", descriptor(DeviceType::GNA2, DataType::Int16, {8}, "c", 1.0f, 16, 0),
                    DeviceTensor{});
  // NONE has to survive as well: a replay that left the mark add_tensor gives a placed tensor
  // would report GNA2 for "cleared".
  graph->m_tensors.back()->m_current_device = DeviceType::NONE;
  std::vector<std::uint8_t> gna2_image(128);
  std::vector<std::uint8_t> dnnl_image(256);
  for (std::size_t i = 0; i < gna2_image.size(); ++i) gna2_image[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < dnnl_image.size(); ++i) dnnl_image[i] = static_cast<std::uint8_t>(7 * i);

  graph->rebuild(runtime, gna2_image, dnnl_image);

  ASSERT_EQ(runtime->m_gna2_runtime->mem_size, 128u);
  ASSERT_EQ(runtime->m_dnnl_runtime->mem_size, 256u);
  EXPECT_EQ(std::memcmp(runtime->m_gna2_runtime->mem_base, gna2_image.data(), 128), 0);
  EXPECT_EQ(std::memcmp(runtime->m_dnnl_runtime->mem_base, dnnl_image.data(), 256), 0);
  EXPECT_EQ(runtime->get_tensor_current_device("gna_side"), DeviceType::GNA2);
  EXPECT_EQ(runtime->get_tensor_current_device("cleared"), DeviceType::NONE);
}

// The description keeps both declarations, so the duplicate is only noticed when the runtime sees
// the second one. The 4-byte pool fits the one float, which leaves the repeated name as the only
// cause of failure.
TEST_F(GraphRebuild, ReplaysARepeatedTensorNameIntoTheRuntimesRejection) {
  auto graph = std::make_unique<Graph>("net", "GNA_SW");
  const DeviceTensor on_cpu = descriptor(DeviceType::DNNL, DataType::Float32, {1}, "c", 1.0f, 4, 0);
  graph->add_tensor("twice", DeviceTensor{}, on_cpu);
  graph->add_tensor("twice", DeviceTensor{}, on_cpu);
  graph->m_dnnl_bytes = 4;
  EXPECT_THROW(
      {
        try {
          // The inner handler checks the text and rethrows, because EXPECT_THROW itself checks
          // only the type of the exception.
          graph->rebuild(runtime, {}, std::vector<std::uint8_t>(4));
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "tensor [twice]:  already exists");
          throw;
        }
      },
      std::invalid_argument);
}

}  // namespace
}  // namespace quorvex
