// quorvex spot end to end: a stream model whose class scores are a known
// function of the log-mel frames (a 1 x 1 convolution reading two bands),
// audio with tones in those bands at known times, and the detections the
// tool prints for a WAV file, a resampled one and raw PCM on stdin.
#include "support/scratch_dir.h"
#include "support/cli_process.h"

#include <quorvex/builder.h>
#include <quorvex/metadata.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

constexpr double kPi = 3.14159265358979323846;
// These band numbers index both the front end's 40 outputs and the convolution's input channels,
// so the tones and the weights have to use the same pair. By band_centre they lie at about 531 Hz
// and 3358 Hz, far enough apart that one word's tone does not drive the other's score.
constexpr int kLowBand = 8, kHighBand = 28;

// The function-local static gives the whole process one directory, created at the first call.
// Callers append their file name with no separator, and each test picks its own names so that the
// files do not collide.
std::string scratch_dir() {
  static const ScratchDir dir("quorvex_cli_spot_");
  return dir.path();
}

// The centre frequency of a band of the default front end (40 bands, 20 to
// 7600 Hz on the mel scale).
double band_centre(int band) {
  // 40 bands need 42 evenly spaced mel points, hence 41 steps, and band b is centred on point b +
  // 1. Band 8: 31.7 + 9 * 67.2 = 636.6 mel, about 531 Hz. The limits must agree with low_hz,
  // high_hz and bands in kSpotMetadata, or the tones miss the bands that the model reads.
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  const double lo = mel(20.0), step = (mel(7600.0) - lo) / 41;
  return 700.0 * (std::pow(10.0, (lo + (band + 1) * step) / 2595.0) - 1.0);
}

struct Word {
  const char* keyword;
  double start, end;  // seconds
};
// Kept in order of time, since expect_words compares detections by index. "low" comes twice, so
// the keyword has to fire again after its first detection.
const std::vector<Word> kWords = {{"low", 1.0, 1.4}, {"high", 3.0, 3.3}, {"low", 4.5, 4.9}};
constexpr double kSeconds = 6.0;

// Quiet noise with a tone in the keyword's band during each word.
std::vector<std::int16_t> signal(int rate) {
  // The fixed seed makes every call with the same rate return the same samples, so the WAV and the
  // raw file at 16000 Hz carry identical audio.
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 0.003);
  std::vector<std::int16_t> x(static_cast<std::size_t>(kSeconds * rate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Time comes from the sample index and the rate, so the words fall at the same seconds at
    // 16000 Hz (96000 samples) and at 48000 Hz (288000).
    const double t = static_cast<double>(i) / rate;
    double v = noise(gen);
    for (const Word& w : kWords) {
      const double hz = band_centre(std::string(w.keyword) == "low" ? kLowBand : kHighBand);
      if (t >= w.start && t < w.end) v += 0.3 * std::sin(2 * kPi * hz * t);
    }
    // Clamped before scaling, so that the rounded value stays within +-32767 and fits 16 bits.
    x[i] = static_cast<std::int16_t>(std::lround(std::max(-1.0, std::min(1.0, v)) * 32767));
  }
  return x;
}

// Writes the low `bytes` bytes of v, least significant first, as WAV and the raw PCM need whatever
// the host's byte order: 0x0102 in 2 bytes goes out as 02 01.
void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) out.put(static_cast<char>(v >> (8 * b) & 0xff));
}

std::string write_wav(const std::string& name, int rate) {
  const std::vector<std::int16_t> x = signal(rate);
  const std::string path = scratch_dir() + name;
  std::ofstream out(path, std::ios::binary);
  const std::uint32_t data = static_cast<std::uint32_t>(x.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of
  // the data chunk's header, then the samples. Six seconds at 16000 Hz are 192000 bytes of data,
  // so 192036.
  put(out, 36 + data, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);  // PCM
  put(out, 1, 2);  // mono
  put(out, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second, then the 2 bytes of one mono frame and the 16 bits of a sample; the three
  // must agree with each other.
  put(out, static_cast<std::uint32_t>(rate * 2), 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, data, 4);
  for (std::int16_t v : x) put(out, static_cast<std::uint16_t>(v), 2);
  return path;
}

std::string write_raw(const std::string& name) {
  // Without a header the stream cannot state its rate, so the samples are made at the sample_rate
  // of the model's front end.
  const std::vector<std::int16_t> x = signal(16000);
  const std::string path = scratch_dir() + name;
  std::ofstream out(path, std::ios::binary);
  for (std::int16_t v : x) put(out, static_cast<std::uint16_t>(v), 2);
  return path;
}

// Scores: low and high follow their band's log energy, _unknown_ is always
// unlikely, _silence_ a constant that wins over quiet noise.
std::string write_model(const std::string& name, const std::string& metadata_json) {
  using namespace builder;
  GraphBuilder b("spot_fixture");
  Tensor x = b.input("x", {1, 1, 40}, Scale::for_range(16.0f));
  Conv c;
  c.out_channels = 4;
  c.kernel = 1;
  c.weights.assign(4 * 40, 0.0f);
  // Weights are laid out as output * 40 + input, with outputs in the order of "classes" in
  // kSpotMetadata. A log energy of 4 in band 8 scores low 2, against 0 for _silence_ and -5 for
  // _unknown_; a negative one leaves _silence_ ahead.
  c.weights[0 * 40 + kLowBand] = 0.5f;
  c.weights[1 * 40 + kHighBand] = 0.5f;
  c.bias = {0.0f, 0.0f, -5.0f, 0.0f};
  c.out_scale = 1024.0f;
  b.conv1d("y", x, c);
  std::unique_ptr<Runner> runner = b.build("GNA_SW");
  // An empty string leaves the model without a front end, which the refusal test relies on.
  if (!metadata_json.empty()) set_metadata(*runner, metadata_json);
  const std::string path = scratch_dir() + name;
  runner->save(path);
  return path;
}

// The class order has to match the rows of the convolution in write_model. One operating point has
// a single threshold for both keywords, the other a threshold for each, so both forms are read.
const char* kSpotMetadata =
    R"({"classes": ["low", "high", "_unknown_", "_silence_"], "keywords": ["low", "high"],)"
    R"( "frontend": {"type": "log_mel", "sample_rate": 16000, "window": 400, "hop": 160, "fft": 512,)"
    R"( "bands": 40, "low_hz": 20, "high_hz": 7600, "floor": 1e-6, "log": true},)"
    R"( "operating_points": [{"fa_per_hour": 0.5, "threshold": 0.9, "smooth": 3},)"
    R"( {"fa_per_hour": 2, "threshold": {"low": 0.5, "high": 0.6}, "smooth": 1}]})";

struct Found {
  double time;
  std::string keyword;
};

// The detection lines of the text output: "FILE TIME s KEYWORD SCORE".
std::vector<Found> detections(const std::string& out) {
  std::vector<Found> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string file, unit, keyword;
    double time = 0, score = 0;
    // The summary line also starts with a file, a number and "s", but its fifth word, "audio,",
    // does not parse as a score, so it is dropped. Splitting at blanks means that the file's path
    // must not contain any.
    if (words >> file >> time >> unit >> keyword >> score && unit == "s") found.push_back({time, keyword});
  }
  return found;
}

// Every word detected once, as its keyword, within 0.3 s of it; nothing else.
void expect_words(const std::vector<Found>& found, const std::vector<std::string>& keywords) {
  std::vector<Word> expected;
  for (const Word& w : kWords) {
    for (const std::string& k : keywords) {
      if (k == w.keyword) expected.push_back(w);
    }
  }
  // A fatal assertion, because the loop below indexes both vectors by the same i. It leaves only
  // this function; the calling test goes on.
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].keyword, expected[i].keyword) << "detection " << i;
    EXPECT_GE(found[i].time, expected[i].start) << "detection " << i;
    // The slack is on the end alone: the word from 1.0 to 1.4 s may be reported from 1.0 to 1.7 s,
    // never before it starts.
    EXPECT_LE(found[i].time, expected[i].end + 0.3) << "detection " << i;
  }
}

TEST(CliSpot, DetectsTheWordsOfFilesAndStdinOnBothWares) {
  const std::string model = write_model("spot.qvm", kSpotMetadata);
  const std::string wav = write_wav("words.wav", 16000), wav48 = write_wav("words48.wav", 48000);
  const std::string raw = write_raw("words.raw");
  for (const char* ware : {"GNA_SW", "DNNL"}) {
    SCOPED_TRACE(ware);
    for (const std::string& audio : {wav, wav48}) {
      SCOPED_TRACE(audio);
      const CliResult r = run_cli({"spot", model, audio, "--ware", ware, "--threshold", "0.8", "--smooth", "3"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      expect_words(detections(r.out), {"low", "high"});
      EXPECT_NE(r.out.find(": 6.0 s of audio, 3 detections, real-time factor "), std::string::npos) << r.out;
    }
    // Run through a shell because the redirection supplies standard input, which the audio
    // argument "-" selects.
    const CliResult piped = run_program(
        "/bin/sh", {"-c", cli_binary() + " spot '" + model + "' - --ware " + ware + " --threshold 0.8 --smooth 3 < '" +
                              raw + "'"});
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    expect_words(detections(piped.out), {"low", "high"});
  }
}

TEST(CliSpot, ThresholdsPerKeywordAndStoredOperatingPoints) {
  const std::string model = write_model("points.qvm", kSpotMetadata);
  const std::string wav = write_wav("points.wav", 16000);
  // A threshold of 1 is never reached, a keyword without one never fires:
  // only "low" does.
  CliResult r;
  // The second form gives a bare number as the default for every keyword and overrides it for
  // "low".
  for (const char* thresholds : {"low=0.8,high=1", "1,low=0.8", "low=0.8"}) {
    SCOPED_TRACE(thresholds);
    r = run_cli({"spot", model, wav, "--threshold", thresholds, "--smooth", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_words(detections(r.out), {"low"});
  }
  // The default target, 1 false alarm per hour, takes the 0.5 point.
  r = run_cli({"spot", model, wav});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("smoothing 3 steps, thresholds low=0.9 high=0.9"), std::string::npos) << r.err;
  expect_words(detections(r.out), {"low", "high"});
  // Both stored points lie below 5 false alarms per hour. With --json each output line must be a
  // JSON document of its own, and the three words must still give three detections.
  r = run_cli({"spot", model, wav, "--target-fa-per-hour", "5", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  int detection_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(is_valid_json(line)) << line;
    detection_lines += line.find("\"type\": \"detection\"") != std::string::npos;
  }
  EXPECT_EQ(detection_lines, 3);
  EXPECT_NE(r.out.find("\"real_time_factor\": "), std::string::npos);
  // The strictest stored point has 0.5, so a target of 0.1 cannot be met and the tool must refuse
  // rather than take the nearest.
  r = run_cli({"spot", model, wav, "--target-fa-per-hour", "0.1"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("no stored operating point has at most 0.1"), std::string::npos) << r.err;
}

TEST(CliSpot, RefusalsNameTheProblem) {
  const std::string plain = write_model("plain.qvm", "");
  const std::string model = write_model("refusals.qvm", kSpotMetadata);
  const std::string wav = write_wav("refusals.wav", 16000);
  // Exit code 1 goes with a model or audio file that cannot be used, 2 with a bad command line.
  // "maybe" and "_silence_" need different messages: the first is no class at all, the second a
  // class that is not listed under "keywords".
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"spot", plain, wav, "--threshold", "0.5"}, 1, "the model carries no front end (import it with --frontend)"},
      {{"spot", model, scratch_dir() + "absent.wav", "--threshold", "0.5"}, 1,
       scratch_dir() + "absent.wav: No such file or directory"},
      {{"spot", model, scratch_dir(), "--threshold", "0.5"}, 1, scratch_dir() + ": not a regular file"},
      {{"spot", model, wav, "--threshold", "maybe=0.5"}, 2, "'maybe' is no class of the model (keywords: low, high)"},
      {{"spot", model, wav, "--threshold", "_silence_=0.5"}, 2, "'_silence_' is not a keyword"},
      {{"spot", model, wav, "--threshold", "1.5"}, 2, "--threshold: 1.5 is outside (0, 1]"},
      {{"spot", model, "-", "-", "--threshold", "0.5"}, 2, "'-' (standard input) can be given once"},
  };
  for (const auto& c : cases) {
    // The trace names the audio argument and the last one, so every row needs at least three
    // arguments.
    SCOPED_TRACE(c.args[2] + " " + c.args.back());
    const CliResult r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvex
