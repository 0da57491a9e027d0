// quorvex spot: audio files (or raw 16-bit PCM on stdin) through the model's
// own front end and the stream model, a line per detection as it happens,
// the real-time factor at the end.
#include "audio.h"
#include "audio_spot.h"
#include "commands.h"
#include "json.h"
#include "model.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

namespace quorvex {
namespace cli {
namespace {

// Streams audio through a host::Spotter and prints detections as they are found, then a summary
// for each audio argument. run_spot builds one Spotter and reuses it for all arguments, resetting
// it before each. spot_stdin and spot_file differ only in how they fill blocks of float samples;
// both hand them to feed, which times the spotter, prints what it found and adds to the argument's
// FileRun. An AudioError skips to the next argument but makes the command fail at the end.
struct SpotCliOptions {
  std::string model;
  std::vector<std::string> audio;
  std::string ware = "GNA_SW";
  std::string threshold;
  double target_fa_per_hour = 0.0;
  int smooth = 0;
  bool json = false;
  int threads = 0;
};

constexpr std::size_t kBlockSamples = 1600;  // 0.1 s at 16 kHz: detections come out promptly

using Clock = std::chrono::steady_clock;

// feed accumulates detections and processing block by block, while seconds is set once from the
// spotter when the audio has ended. run_spot uses a second instance for the totals.
struct FileRun {
  std::int64_t detections = 0;
  double seconds = 0;     // of audio
  double processing = 0;  // seconds spent in the front end and the model
};

void print_detection(const SpotCliOptions& options, const std::string& file, const host::SpotDetection& d) {
  if (options.json) {
    // fixed and setprecision stay in force on std::cout, so each number sets its own precision
    // first. A time of 1.5 prints as 1.500 and a score of 0.9 as 0.9000.
    std::cout << "{\"type\": \"detection\", \"file\": \"" << host::JsonWriter::escape(file)
              << "\", \"time\": " << std::fixed << std::setprecision(3) << d.time << ", \"keyword\": \""
              << host::JsonWriter::escape(d.keyword) << "\", \"score\": " << std::setprecision(4) << d.score
              << ", \"step\": " << d.step << "}\n";
  } else {
    std::cout << host::printable(file) << ' ' << std::fixed << std::setprecision(2) << d.time << " s "
              << host::printable(d.keyword) << ' ' << std::setprecision(3) << d.score << '\n';
  }
  // Output to a pipe is otherwise held in a buffer, and a reader would see detections late.
  std::cout.flush();
}

void feed(host::Spotter& spotter, const SpotCliOptions& options, const std::string& file, const float* samples,
          std::size_t count, FileRun& run) {
  // Only the spotter's own call lies between the two clock readings, so reading, decoding and
  // printing do not count towards the real-time factor.
  const Clock::time_point start = Clock::now();
  const std::vector<host::SpotDetection> found = spotter.feed(samples, count);
  run.processing += std::chrono::duration<double>(Clock::now() - start).count();
  for (const host::SpotDetection& d : found) print_detection(options, file, d);
  run.detections += static_cast<std::int64_t>(found.size());
}

// Raw 16-bit little-endian mono PCM at the model's rate, as it arrives.
void spot_stdin(host::Spotter& spotter, const SpotCliOptions& options, FileRun& run) {
  std::vector<unsigned char> bytes(2 * kBlockSamples + 1);
  std::vector<float> samples(kBlockSamples);
  std::size_t held = 0;  // a byte of a sample split between reads
  for (;;) {
    // The request is capped at 3200 bytes including a held one, so count never exceeds the 1600
    // elements of samples. With one byte held, at most 3199 are read behind it. A read may return
    // less, and what arrived is processed at once.
    const ssize_t got = ::read(STDIN_FILENO, bytes.data() + held, bytes.size() - 1 - held);
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      // This is not an AudioError, so run_spot does not catch it and the whole command ends,
      // unlike with an unreadable file.
      throw std::runtime_error(std::string("-: read error: ") + std::strerror(errno));
    }
    // End of input. A held byte is half a sample and is dropped.
    if (got == 0) break;
    const std::size_t total = held + static_cast<std::size_t>(got), count = total / 2;
    for (std::size_t i = 0; i < count; ++i) {
      // The low byte comes first whatever the host's byte order. Bytes 00 80 form 0x8000, which is
      // -32768 as a signed value and becomes -1.0; the largest value, 32767, stays just below 1.
      const auto v = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
      samples[i] = static_cast<float>(v) / 32768.0f;
    }
    held = total % 2;
    // The odd byte moves to the front after the samples have been converted, and the next read
    // lands behind it. Five bytes give two samples, and bytes[4] becomes bytes[0].
    if (held) bytes[0] = bytes[total - 1];
    feed(spotter, options, "-", samples.data(), count, run);
  }
}

void spot_file(host::Spotter& spotter, const SpotCliOptions& options, const std::string& path, FileRun& run) {
  // The reader is given the model's rate, since the spotter takes bare samples with no rate
  // attached.
  host::AudioReader reader(path, spotter.sample_rate());
  // 6400 samples, or 0.4 s at 16 kHz, go into each timed call.
  std::vector<float> block(kBlockSamples * 4);
  for (std::size_t got; (got = reader.read(block.data(), block.size())) > 0;) {
    feed(spotter, options, path, block.data(), got, run);
  }
}

// An empty file name marks the total: JSON then leaves out the file member, and text prints
// "total" in its place.
void print_summary(const SpotCliOptions& options, const std::string& file, const FileRun& run, const char* type) {
  // Values below 1 are faster than real time: 0.5 s of processing for 10 s of audio gives 0.05.
  // Empty audio yields 0 instead of a division by zero.
  const double rtf = run.seconds > 0 ? run.processing / run.seconds : 0.0;
  if (options.json) {
    std::cout << "{\"type\": \"" << type << "\", ";
    if (file.size()) std::cout << "\"file\": \"" << host::JsonWriter::escape(file) << "\", ";
    std::cout << std::setprecision(3) << std::fixed << "\"seconds\": " << run.seconds
              << ", \"detections\": " << run.detections << ", \"processing_seconds\": " << run.processing
              << std::setprecision(5) << ", \"real_time_factor\": " << rtf << "}\n";
  } else {
    std::cout << (file.empty() ? std::string("total") : host::printable(file)) << ": " << std::fixed
              << std::setprecision(1) << run.seconds << " s of audio, " << run.detections << " detection"
              << (run.detections == 1 ? "" : "s") << ", real-time factor " << std::setprecision(4) << rtf
              << " (" << std::setprecision(3) << run.processing << " s of processing)\n";
  }
  std::cout.flush();
}

void run_spot(const SpotCliOptions& options) {
  host::SpotOptions spot;
  spot.threshold = options.threshold;
  spot.target_fa_per_hour = options.target_fa_per_hour;
  spot.smooth = options.smooth;
  int from_stdin = 0;
  // Standard input can be consumed only once, so a second '-' would find nothing to read. The
  // count is checked before the model is loaded.
  for (const std::string& a : options.audio) from_stdin += a == "-";
  if (from_stdin > 1) throw UsageError("'-' (standard input) can be given once");
  apply_threads(options.threads);
  LoadedModel model = load_model(options.model, options.ware);
  std::unique_ptr<host::Spotter> made;
  try {
    // A bad threshold or smoothing value may only be found against the model's own data.
    // Rethrowing it as UsageError gives it the exit code of a command-line mistake.
    made = std::make_unique<host::Spotter>(*model.runner, device_of_ware(options.ware), spot);
  } catch (const host::SpotOptionError& e) {
    throw UsageError(e.what());
  }
  host::Spotter& spotter = *made;
  // These settings go to stderr, so stdout carries nothing but detections and summaries.
  if (!options.json) {
    std::cerr << "spot: " << spotter.sample_rate() << " Hz, smoothing " << spotter.smooth() << " steps, thresholds";
    for (std::size_t c = 0; c < spotter.classes().size(); ++c) {
      if (spotter.thresholds()[c] > 0) {
        std::cerr << ' ' << host::printable(spotter.classes()[c]) << '=' << spotter.thresholds()[c];
      }
    }
    std::cerr << '\n';
  }
  FileRun total;
  bool failed = false;
  for (const std::string& path : options.audio) {
    FileRun run;
    // Clears what the previous argument left behind, so that seconds() below covers this one
    // alone.
    spotter.reset();
    try {
      if (path == "-") {
        spot_stdin(spotter, options, run);
      } else {
        spot_file(spotter, options, path, run);
      }
    } catch (const host::AudioError& e) {
      // Detections already printed for this argument stay, but it gets no summary and adds nothing
      // to the total.
      std::cerr << "quorvex: " << host::printable(e.what()) << '\n';
      failed = true;
      continue;
    }
    run.seconds = spotter.seconds();
    print_summary(options, path, run, "file");
    total.detections += run.detections;
    total.seconds += run.seconds;
    total.processing += run.processing;
  }
  if (options.audio.size() > 1) print_summary(options, "", total, "total");
  // Thrown only after every argument has had its turn, so one bad file does not cost the results
  // of the others.
  if (failed) throw std::runtime_error("some audio could not be read");
}

}  // namespace

Command add_spot(CLI::App& app) {
  auto options = std::make_shared<SpotCliOptions>();
  CLI::App* sub = app.add_subcommand(
      "spot", "Spot keywords in audio files (or raw 16-bit PCM on stdin, '-') with a stream model");
  add_model_argument(*sub, options->model);
  sub->add_option("AUDIO", options->audio,
                  "WAV, FLAC or other files libsndfile reads (resampled to the model's rate), or '-': raw "
                  "16-bit little-endian mono PCM at the model's rate on stdin")
      ->required();
  // Unlike in run, the option is not required, because the field starts out as GNA_SW.
  add_ware_option(*sub, options->ware, "GNA_SW (default), GNA_HW, AUTO or DNNL");
  auto* threshold = sub->add_option(
      "--threshold", options->threshold,
      "T for every keyword, or KEYWORD=T,... (default: the stored operating point for --target-fa-per-hour)");
  // It excludes --threshold because both decide the thresholds. positive() refuses 0, so the
  // field's initial 0 can only mean that the option is absent.
  sub->add_option("--target-fa-per-hour", options->target_fa_per_hour,
                  "Pick the stored operating point with the most false alarms per hour not above X (default 1)")
      ->check(positive())
      ->excludes(threshold);
  // The range starts at 1, which likewise keeps 0 free to mean that no value was given.
  sub->add_option("--smooth", options->smooth, "Steps of the posteriors' moving average (default: the operating "
                                               "point's, else 1)")
      ->check(CLI::Range(1, 10000));
  sub->add_flag("--json", options->json, "One JSON object per line: each detection, then each file's summary");
  add_threads_option(*sub, options->threads);
  return {sub, [options] { run_spot(*options); }};
}

}  // namespace cli
}  // namespace quorvex
