// Parallel streams in one runner (ImportOptions::streams): every stream's
// outputs equal a one-stream runner's fed the same frames, and reset of one
// stream restarts it alone.
#include <quorvex/metadata.h>
#include <quorvex/onnx.h>
#include <quorvex/stream.h>
#include <quorvex/tensor_io.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quorvex;

const std::string kData = QUORVEX_TEST_DATA_DIR;

struct Model {
  const char* file;
  const char* why;
  bool clips;  // fed (and calibrated with) the speech clips, else random frames
};

// The speech example's model (40 channels in: widened per stream; long
// kernels split), and small graphs of the other stream paths.
const Model kModels[] = {
    {"/evaluate/kws.onnx", "speech model", true},
    {"/onnx/stream_residual.onnx", "Add of branches of different delays", false},
    {"/onnx/stream_long_kernel.onnx", "kernel above the accelerator's window", false},
    {"/onnx/stream_two_outputs.onnx", "two outputs", false},
};

// A float32 .npy file's values (the fixtures' clips: (98, 1, 40)).
std::vector<float> npy_values(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 10) throw std::runtime_error(path + ": not an npy file");
  const std::size_t header = 10 + static_cast<unsigned char>(bytes[8]) + 256u * static_cast<unsigned char>(bytes[9]);
  std::vector<float> values((bytes.size() - header) / sizeof(float));
  std::memcpy(values.data(), bytes.data() + header, values.size() * sizeof(float));
  return values;
}

const char* const kClips[] = {"clip00_yes", "clip01_no", "clip02_up", "clip03_down", "clip04_left", "clip05_right"};

const std::vector<float>& clip(int k) {
  static std::vector<std::vector<float>> clips;
  if (clips.empty())
    for (const char* name : kClips) clips.push_back(npy_values(kData + "/evaluate/clips/" + name + ".npy"));
  return clips[static_cast<std::size_t>(k) % clips.size()];
}

onnx::ImportResult import(const Model& model, const std::string& ware, int streams) {
  onnx::ImportOptions options;
  options.mode = onnx::Mode::Stream;
  options.ware = ware;
  options.input_range = 4.0f;
  options.streams = streams;
  if (model.clips) {
    options.calibration = clip(0);
    options.calibration.insert(options.calibration.end(), clip(1).begin(), clip(1).end());
    options.calibration_shape = {static_cast<std::int64_t>(options.calibration.size() / 40), 1, 40};
  }
  return onnx::import_file(kData + model.file, options);
}

// Frames of stream b: different for every stream; random ones partly above
// the input range.
std::vector<float> frame_of(const Model& model, int stream, int step, std::size_t channels) {
  if (model.clips) {
    const std::vector<float>& values = clip(stream);
    const std::size_t frames = values.size() / channels;
    const auto at = (static_cast<std::size_t>(step) % frames) * channels;
    return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(at),
                              values.begin() + static_cast<std::ptrdiff_t>(at + channels));
  }
  std::mt19937 random(static_cast<std::uint32_t>(stream * 7919 + step));
  std::uniform_real_distribution<float> value(-5.0f, 5.0f);
  std::vector<float> frame(channels);
  for (float& v : frame) v = value(random);
  return frame;
}

// Runs B streams in one runner and each stream in a runner of its own for
// `steps` steps; `restart` (stream, step): that stream is reset before the
// step, in both. Compares every output of every stream at every step:
// exactly, or within `tolerance` of the output's magnitude.
void compare(const Model& model, const std::string& ware, int streams, int steps,
             std::vector<std::pair<int, int>> restart, double tolerance) {
  onnx::ImportResult many = import(model, ware, streams);
  std::vector<onnx::ImportResult> single;
  for (int b = 0; b < streams; ++b) single.push_back(import(model, ware, 1));
  std::size_t nonzero = 0;
  const auto channels = static_cast<std::size_t>(many.input.shape.at(1));
  ASSERT_EQ(many.input.shape.at(0), streams);
  ASSERT_EQ(quorvex::streams(*many.runner), streams);
  const DeviceType device = ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
  for (int step = 0; step < steps; ++step) {
    std::vector<float> all;
    for (int b = 0; b < streams; ++b) {
      for (const auto& r : restart) {
        if (r.first == b && r.second == step) {
          reset(*many.runner, b);
          reset(*single[static_cast<std::size_t>(b)].runner);
        }
      }
      const std::vector<float> frame = frame_of(model, b, step, channels);
      all.insert(all.end(), frame.begin(), frame.end());
      write_tensor(*single[static_cast<std::size_t>(b)].runner, single[0].input.name, frame);
      single[static_cast<std::size_t>(b)].runner->execute(step, device);
    }
    write_streams(*many.runner, many.input.name, all);
    many.runner->execute(step, device);
    for (const onnx::IoTensor& out : many.outputs) {
      const std::vector<float> got = read_streams(*many.runner, out.name);
      const auto width = static_cast<std::size_t>(out.shape.at(1));
      ASSERT_EQ(got.size(), width * static_cast<std::size_t>(streams));
      for (int b = 0; b < streams; ++b) {
        const std::vector<float> want = read_tensor(*single[static_cast<std::size_t>(b)].runner, out.name);
        ASSERT_EQ(want.size(), width);
        for (std::size_t c = 0; c < width; ++c) {
          const float g = got[static_cast<std::size_t>(b) * width + c];
          nonzero += want[c] != 0.0f ? 1 : 0;
          if (tolerance == 0.0) {
            ASSERT_EQ(g, want[c]) << out.name << " stream " << b << " step " << step << " channel " << c;
          } else {
            ASSERT_NEAR(g, want[c], tolerance * (1.0 + std::fabs(want[c])))
                << out.name << " stream " << b << " step " << step << " channel " << c;
          }
        }
      }
    }
  }
  EXPECT_GT(nonzero, 0u) << "outputs all zero: nothing compared";
}

TEST(ParallelStreams, EveryStreamEqualsItsOwnRunnerBitForBitOnTheAccelerator) {
  for (const Model& model : kModels) {
    SCOPED_TRACE(model.why);
    compare(model, "GNA_SW", 5, 60, {{1, 13}, {4, 30}}, 0.0);
  }
}

// oneDNN chooses its kernels by shape: B positions may sum in another order
// than one, so the CPU ware is compared within a float's rounding.
TEST(ParallelStreams, EveryStreamEqualsItsOwnRunnerOnTheCpu) {
  for (const Model& model : kModels) {
    SCOPED_TRACE(model.why);
    compare(model, "DNNL", 3, 40, {{2, 11}}, 1e-5);
  }
}

TEST(ParallelStreams, MetadataShapesAndRefusals) {
  onnx::ImportResult many = import(kModels[0], "GNA_SW", 4);
  EXPECT_NE(many.metadata.find("\"streams\":4"), std::string::npos) << many.metadata;
  EXPECT_EQ(model_streams(metadata(*many.runner)), 4);
  for (const onnx::IoTensor& out : many.outputs) EXPECT_EQ(out.shape.at(0), 4) << out.name;
  EXPECT_THROW(reset(*many.runner, 4), std::invalid_argument);
  EXPECT_THROW(reset(*many.runner, -1), std::invalid_argument);
  onnx::ImportResult one = import(kModels[0], "GNA_SW", 1);
  EXPECT_EQ(one.metadata.find("\"streams\""), std::string::npos);
  EXPECT_EQ(quorvex::streams(*one.runner), 1);
  EXPECT_NO_THROW(reset(*one.runner, 0));
  EXPECT_THROW(reset(*one.runner, 1), std::invalid_argument);

  onnx::ImportOptions options;
  options.streams = 2;  // frame mode
  EXPECT_THROW(onnx::import_file(kData + "/onnx/conv_relu.onnx", options), onnx::ImportError);
  options.mode = onnx::Mode::Stream;
  for (int bad : {0, -3, onnx::kMaxStreams + 1}) {
    options.streams = bad;
    EXPECT_THROW(onnx::import_file(kData + "/evaluate/kws.onnx", options), onnx::ImportError) << bad;
  }
}

}  // namespace

// The import measures stream 0 of a model of parallel streams: its SQNR is
// the one-stream model's, whatever B.
TEST(ParallelStreams, ImportReportsTheOneStreamSqnr) {
  const Model& model = kModels[0];
  const onnx::ImportResult one = import(model, "GNA_SW", 1);
  ASSERT_FALSE(one.report.outputs.empty());
  for (int streams : {2, 5}) {
    const onnx::ImportResult many = import(model, "GNA_SW", streams);
    ASSERT_EQ(many.report.outputs.size(), one.report.outputs.size());
    for (std::size_t o = 0; o < one.report.outputs.size(); ++o) {
      EXPECT_GT(one.report.outputs[o].sqnr_db, 30.0);
      EXPECT_DOUBLE_EQ(many.report.outputs[o].sqnr_db, one.report.outputs[o].sqnr_db) << streams << " streams";
    }
  }
}
