// The audio front end: files read through libsndfile (mono mix-down,
// resampling), refusals that name the file, and the log-mel extractor,
// whose streaming use gives the whole-file frames bit for bit. The frames'
// values against a float64 numpy reference are checked in the Python suite
// (python/tests/test_audio.py).
#include "support/scratch_dir.h"
#include "audio.h"
#include "audio_frontend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

using host::AudioError;
using host::AudioReader;
using host::LogMel;
using host::LogMelOptions;

constexpr double kPi = 3.14159265358979323846;

std::string scratch_dir() {
  static const ScratchDir dir("quorvex_audio_");
  return dir.path();
}

// Writes interleaved frames with libsndfile.
void write_sound(const std::string& path, int format, int rate, int channels, const std::vector<float>& data) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size() / channels)),
            static_cast<sf_count_t>(data.size() / channels));
  sf_close(f);
}

std::vector<float> sine(double hz, int rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / rate));
  return x;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> x(n);
  for (float& v : x) v = d(gen);
  return x;
}

// Two channels mixed down to their mean, through 16-bit WAV and 24-bit FLAC.
TEST(AudioFile, WavAndFlacMixDownToTheChannelsMean) {
  const std::vector<float> left = sine(440, 16000, 4000), right = sine(1000, 16000, 4000, 0.25);
  std::vector<float> stereo;
  for (std::size_t i = 0; i < left.size(); ++i) stereo.insert(stereo.end(), {left[i], right[i]});
  struct Case {
    const char* file;
    int format;
    double tolerance;  // the format's quantisation
  } cases[] = {{"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 32768},
               {"stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0 / 8388608}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = scratch_dir() + c.file;
    write_sound(path, c.format, 16000, 2, stereo);
    AudioReader reader(path);
    EXPECT_EQ(reader.channels(), 2);
    EXPECT_EQ(reader.file_rate(), 16000);
    EXPECT_EQ(reader.rate(), 16000);
    const std::vector<float> mono = host::read_audio(path, 16000);
    ASSERT_EQ(mono.size(), left.size());
    for (std::size_t i = 0; i < mono.size(); ++i) {
      ASSERT_NEAR(mono[i], 0.5 * (left[i] + right[i]), c.tolerance) << "at " << i;
    }
  }
}

// 48 kHz and 8 kHz files read at 16 kHz: the length scales with the ratio
// and a tone well inside both bands comes out as the same tone.
TEST(AudioFile, ResamplesToTheRateAsked) {
  for (const int rate : {48000, 8000, 22050}) {
    SCOPED_TRACE(rate);
    const std::size_t n = static_cast<std::size_t>(rate);  // one second
    const std::string path = scratch_dir() + "tone" + std::to_string(rate) + ".wav";
    write_sound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 1, sine(700, rate, n));
    int file_rate = 0;
    const std::vector<float> x = host::read_audio(path, 16000, &file_rate);
    EXPECT_EQ(file_rate, rate);
    EXPECT_NEAR(static_cast<double>(x.size()), 16000.0, 2.0);
    // Away from the ends, the samples are the tone at 16 kHz (the converter
    // keeps the phase: no delay).
    const std::vector<float> expected = sine(700, 16000, x.size());
    double worst = 0;
    for (std::size_t i = 1000; i + 1000 < x.size(); ++i) worst = std::max(worst, std::fabs(double(x[i]) - expected[i]));
    EXPECT_LT(worst, 2e-3);
  }
}

// Small reads give the same samples as one whole read.
TEST(AudioFile, BlockReadsJoinToTheWholeFile) {
  const std::string path = scratch_dir() + "blocks.wav";
  write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, noise(30000, 3));
  const std::vector<float> whole = host::read_audio(path, 16000);
  AudioReader reader(path, 16000);
  std::vector<float> joined;
  float block[37];
  for (std::size_t got; (got = reader.read(block, 37)) > 0;) joined.insert(joined.end(), block, block + got);
  EXPECT_EQ(joined, whole);
}

// What cannot be read is refused with the path and the reason, without
// blocking on a pipe.
TEST(AudioFile, RefusesWhatItCannotReadNamingThePath) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "text.wav") << "this is no sound file\n";
  std::ofstream(dir + "empty.wav");
  {
    std::ofstream cut(dir + "cut.wav", std::ios::binary);
    cut.write("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  }
  const std::string fifo = dir + "pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir + "absent.wav", ": No such file or directory"},
      {dir, ": not a regular file"},
      {fifo, ": not a regular file"},
      {dir + "text.wav", ": not an audio file that libsndfile reads ("},
      {dir + "empty.wav", ": not an audio file that libsndfile reads ("},
      {dir + "cut.wav", ": not an audio file that libsndfile reads ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      host::read_audio(c.path, 16000);
      ADD_FAILURE() << "read";
    } catch (const AudioError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.path + c.reason, 0), 0u) << e.what();
    }
  }
}

LogMelOptions small_options() {
  LogMelOptions o;
  o.mean.assign(40, -3.0);
  o.std.assign(40, 2.5);
  return o;
}

// Frames of a signal fed in pieces of every size are the whole signal's,
// bit for bit, also when the hop is longer than the window and after reset.
TEST(AudioFrontEnd, StreamingGivesTheWholeFileFramesBitForBit) {
  const std::vector<float> x = noise(16000 + 123, 11);
  LogMelOptions sparse;
  sparse.window = 200;
  sparse.hop = 300;
  sparse.fft = 256;
  sparse.bands = 20;
  for (const LogMelOptions& options : {small_options(), sparse}) {
    const std::vector<float> whole = host::log_mel(options, x.data(), x.size());
    ASSERT_EQ(whole.size(), static_cast<std::size_t>((x.size() - options.window) / options.hop + 1) * options.bands);
    LogMel stream(options);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{159}, std::size_t{160},
                                    std::size_t{161}, std::size_t{400}, std::size_t{4096}, x.size()}) {
      SCOPED_TRACE(chunk);
      stream.reset();
      std::vector<float> frames;
      for (std::size_t at = 0; at < x.size(); at += chunk) {
        stream.push(x.data() + at, std::min(chunk, x.size() - at), frames);
      }
      ASSERT_EQ(frames.size(), whole.size());
      EXPECT_EQ(std::memcmp(frames.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
  }
  EXPECT_TRUE(host::log_mel(small_options(), x.data(), 399).empty());
}

// A tone lands in the band whose filter peaks nearest its frequency; the
// normalisation is (log energy - mean) / std per band.
TEST(AudioFrontEnd, ToneFallsInItsBandAndNormalisationApplies) {
  LogMelOptions plain;
  const std::vector<float> x = sine(1000, 16000, 4000);
  LogMel extractor(plain);
  std::vector<float> frames;
  extractor.push(x.data(), x.size(), frames);
  int best = 0;
  for (int b = 1; b < 40; ++b) best = frames[b] > frames[best] ? b : best;
  const auto& filters = extractor.filters();
  const int bin = 1000 * 512 / 16000;  // 32
  int expected = 0;
  for (int b = 1; b < 40; ++b) expected = filters[b][bin] > filters[expected][bin] ? b : expected;
  EXPECT_EQ(best, expected);

  LogMelOptions normalised = plain;
  normalised.mean.assign(40, 0.0);
  normalised.std.assign(40, 1.0);
  for (int b = 0; b < 40; ++b) {
    normalised.mean[b] = 0.1 * b;
    normalised.std[b] = 1.0 + 0.05 * b;
  }
  const std::vector<float> scaled = host::log_mel(normalised, x.data(), x.size());
  ASSERT_EQ(scaled.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int b = static_cast<int>(i % 40);
    ASSERT_NEAR(scaled[i], (frames[i] - normalised.mean[b]) / normalised.std[b], 1e-5);
  }
}

// The metadata form goes there and back; bad parameters are refused by name.
TEST(AudioFrontEnd, JsonRoundTripAndRefusals) {
  const LogMelOptions o = small_options();
  const LogMelOptions back = host::log_mel_from_json(host::to_json(o));
  EXPECT_EQ(host::to_json(back), host::to_json(o));
  EXPECT_EQ(back.mean, o.mean);
  const struct {
    const char* json;
    const char* names;
  } bad[] = {
      {R"({"type": "mfcc"})", "type 'mfcc'"},
      {R"({"window": 600})", "fft must be even, at least the window"},
      {R"({"hop": 0})", "hop must be positive"},
      {R"({"hop": 1.5})", "hop must be an integer"},
      {R"({"high_hz": 9000})", "high_hz <= sample_rate / 2"},
      {R"({"floor": 0})", "floor must be positive"},
      {R"({"bands": 2, "mean": [0, 0], "std": [1, 0]})", "std[1] must be positive"},
      {R"({"bands": 2, "mean": [0], "std": [1]})", "one value per band (2)"},
      {R"({"window_function": "hamming"})", "window_function 'hamming'"},
      {R"([1, 2])", "must be a JSON object"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    try {
      host::log_mel_from_json(nlohmann::json::parse(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvex
