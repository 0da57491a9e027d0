/*
 * Turns a stream of samples into normalised log-mel frames, and reads and writes the parameters
 * for this as JSON. Parameters pass one common range check, whether they arrive as a struct or as
 * JSON, and the window, filter bank and FFT plan are then computed once. Each push joins the
 * samples held from earlier calls with the new ones, emits the frames that are complete, and keeps
 * what the next frame still needs. Because frame positions depend only on the stream and not on
 * how it was cut up, whole-signal use is simply one push on a fresh extractor.
 */
#include "audio_frontend.h"

#include <kiss_fftr.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvex {
namespace host {
namespace {

constexpr double kPi = 3.14159265358979323846;

double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

void require(bool condition, const std::string& message) {
  if (!condition) throw std::invalid_argument("log-mel front end: " + message);
}

// Comparisons alone would let an infinite floor or warp through, so the range checks below pair
// them with this.
bool finite(double v) { return std::isfinite(v); }

}  // namespace

// Later code relies on these ranges without testing again: a window no longer than fft fits the
// frame buffer, an even fft suits the real FFT, and a positive std can be divided by.
void check(const LogMelOptions& o) {
  require(o.sample_rate > 0, "sample_rate must be positive");
  require(o.window > 0, "window must be positive");
  require(o.hop > 0, "hop must be positive");
  require(o.fft >= o.window && o.fft % 2 == 0 && o.fft <= (1 << 20),
          "fft must be even, at least the window and at most 2^20");
  require(o.bands > 0 && o.bands <= o.fft / 2, "bands must lie between 1 and fft / 2");
  require(finite(o.low_hz) && finite(o.high_hz) && o.low_hz >= 0 && o.low_hz < o.high_hz &&
              o.high_hz <= o.sample_rate / 2.0,
          "low_hz and high_hz must satisfy 0 <= low_hz < high_hz <= sample_rate / 2");
  // A band can have zero energy, so the logarithm needs a floor above 0; plain energies may use a
  // floor of 0.
  require(finite(o.floor) && (o.log ? o.floor > 0 : o.floor >= 0),
          o.log ? "floor must be positive (the log of 0 is not finite)" : "floor must not be negative");
  require(finite(o.warp) && o.warp > 0, "warp must be positive");
  require(o.mean.size() == o.std.size() && (o.mean.empty() || o.mean.size() == static_cast<std::size_t>(o.bands)),
          "mean and std must both be empty or both have one value per band (" + std::to_string(o.bands) + ")");
  for (std::size_t b = 0; b < o.mean.size(); ++b) {
    require(finite(o.mean[b]), "mean[" + std::to_string(b) + "] is not finite");
    require(finite(o.std[b]) && o.std[b] > 0, "std[" + std::to_string(b) + "] must be positive");
  }
}

nlohmann::json to_json(const LogMelOptions& o) {
  nlohmann::json j;
  j["type"] = "log_mel";
  j["sample_rate"] = o.sample_rate;
  j["window"] = o.window;
  j["window_function"] = "hann";
  j["hop"] = o.hop;
  j["fft"] = o.fft;
  j["bands"] = o.bands;
  j["low_hz"] = o.low_hz;
  j["high_hz"] = o.high_hz;
  j["floor"] = o.floor;
  j["log"] = o.log;
  // Written only when it differs from the default, which is what reading an absent key gives back.
  if (o.warp != 1.0) j["warp"] = o.warp;
  if (!o.mean.empty()) {
    j["mean"] = o.mean;
    j["std"] = o.std;
  }
  return j;
}

LogMelOptions log_mel_from_json(const nlohmann::json& j) {
  require(j.is_object(), "the description must be a JSON object");
  LogMelOptions o;
  const std::string type = j.value("type", std::string("log_mel"));
  require(type == "log_mel", "type '" + type + "' is not one this front end computes (log_mel)");
  const std::string window_function = j.value("window_function", std::string("hann"));
  require(window_function == "hann", "window_function '" + window_function + "' is not supported (hann)");
  // The value is compared as a long long before it is narrowed, so 3000000000 is refused rather
  // than wrapped. A number written as 400.0 is refused too, since JSON holds it as a float.
  auto integer = [&](const char* key, int& field) {
    if (!j.contains(key)) return;
    const auto& v = j[key];
    require(v.is_number_integer() && v.get<long long>() >= std::numeric_limits<int>::min() &&
                v.get<long long>() <= std::numeric_limits<int>::max(),
            std::string(key) + " must be an integer");
    field = v.get<int>();
  };
  auto number = [&](const char* key, double& field) {
    if (!j.contains(key)) return;
    require(j[key].is_number(), std::string(key) + " must be a number");
    field = j[key].get<double>();
  };
  // Values are appended, which amounts to setting the field because the defaults of both lists are
  // empty.
  auto numbers = [&](const char* key, std::vector<double>& field) {
    if (!j.contains(key)) return;
    const auto& v = j[key];
    require(v.is_array(), std::string(key) + " must be a list of numbers");
    for (const auto& x : v) {
      require(x.is_number(), std::string(key) + " must be a list of numbers");
      field.push_back(x.get<double>());
    }
  };
  integer("sample_rate", o.sample_rate);
  integer("window", o.window);
  integer("hop", o.hop);
  integer("fft", o.fft);
  integer("bands", o.bands);
  number("low_hz", o.low_hz);
  number("high_hz", o.high_hz);
  number("floor", o.floor);
  number("warp", o.warp);
  if (j.contains("log")) {
    require(j["log"].is_boolean(), "log must be true or false");
    o.log = j["log"].get<bool>();
  }
  numbers("mean", o.mean);
  numbers("std", o.std);
  // Relations between fields can be judged only once all keys are in: a window of 600 with no fft
  // key fails against the default of 512.
  check(o);
  return o;
}

// The window, plan and filter tables are fixed after construction; buffer and skip carry the
// stream from one push to the next, and at most one of them is non-empty or non-zero between
// calls. The remaining vectors are scratch space for one frame.
struct LogMel::State {
  kiss_fftr_cfg fft = nullptr;
  std::vector<float> window;                   // the Hann weights
  std::vector<std::vector<double>> filters;    // full rows, for filters()
  std::vector<int> first_bin;                  // per band: its first nonzero bin
  std::vector<std::vector<double>> weights;    // per band: the nonzero weights from first_bin
  std::vector<float> buffer;                   // samples not yet behind the next frame's start
  std::size_t skip = 0;                        // samples still to drop (hop > window)
  std::vector<float> frame;                    // fft points
  std::vector<kiss_fft_cpx> spectrum;          // fft / 2 + 1 bins
  std::vector<double> power;

  ~State() {
    if (fft != nullptr) kiss_fftr_free(fft);
  }
};

// The State exists before the checks run, so if anything here throws, m_state's destructor still
// frees the FFT plan.
LogMel::LogMel(LogMelOptions options) : m_options(std::move(options)), m_state(std::make_unique<State>()) {
  check(m_options);
  const LogMelOptions& o = m_options;
  State& s = *m_state;
  s.fft = kiss_fftr_alloc(o.fft, 0, nullptr, nullptr);
  if (s.fft == nullptr) throw std::bad_alloc();
  s.window.resize(static_cast<std::size_t>(o.window));
  for (int n = 0; n < o.window; ++n) {
    // Dividing by the window length, not by one less, makes the window periodic: with 400 samples
    // the weight is 0 at n = 0 and 1 at n = 200, and the second zero would fall at n = 400,
    // outside the frame.
    s.window[static_cast<std::size_t>(n)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / o.window));
  }
  const int bins = o.fft / 2 + 1;
  // The edges as numpy's linspace gives them: start + i * step, the last exactly the end.
  const double lo_mel = hz_to_mel(o.low_hz), hi_mel = hz_to_mel(o.high_hz);
  // Neighbouring bands share edges: 40 bands need 42 edges, thus 41 steps. Band b rises from edge
  // b to its peak at edge b + 1 and falls to 0 at edge b + 2.
  const double step = (hi_mel - lo_mel) / (o.bands + 1);
  std::vector<double> edges(static_cast<std::size_t>(o.bands + 2));
  for (int i = 0; i < o.bands + 2; ++i) edges[static_cast<std::size_t>(i)] = mel_to_hz(lo_mel + i * step);
  edges.back() = mel_to_hz(hi_mel);
  s.filters.assign(static_cast<std::size_t>(o.bands), std::vector<double>(static_cast<std::size_t>(bins), 0.0));
  s.first_bin.assign(static_cast<std::size_t>(o.bands), 0);
  s.weights.resize(static_cast<std::size_t>(o.bands));
  for (int b = 0; b < o.bands; ++b) {
    const double lo = edges[static_cast<std::size_t>(b)], mid = edges[static_cast<std::size_t>(b + 1)],
                 hi = edges[static_cast<std::size_t>(b + 2)];
    std::vector<double>& row = s.filters[static_cast<std::size_t>(b)];
    int first = -1, last = -1;
    for (int k = 0; k < bins; ++k) {
      // With 16000 Hz and 512 points the bins lie 31.25 Hz apart, so bin 32 is at 1000 Hz; a warp
      // of 1.1 makes the filters see it at 1100 Hz.
      const double f = static_cast<double>(k) * o.sample_rate / o.fft * o.warp;
      // The smaller of the rising and the falling line is the triangle; outside the band one of
      // them is negative and the weight becomes 0.
      const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      row[static_cast<std::size_t>(k)] = w;
      if (w > 0) {
        if (first < 0) first = k;
        last = k;
      }
    }
    // Keeping one zero weight leaves the band in place with energy 0, so its output is that of the
    // floor alone, about -13.8 before normalisation for a floor of 1e-6.
    if (first < 0) first = last = 0;  // a band between two bins: all zero weights
    s.first_bin[static_cast<std::size_t>(b)] = first;
    s.weights[static_cast<std::size_t>(b)].assign(row.begin() + first, row.begin() + last + 1);
  }
  s.frame.assign(static_cast<std::size_t>(o.fft), 0.0f);
  s.spectrum.resize(static_cast<std::size_t>(bins));
  s.power.resize(static_cast<std::size_t>(bins));
}

LogMel::~LogMel() = default;
// The moved-from object is left without a State: it may be destroyed or assigned to, but push(),
// reset() and filters() would dereference null.
LogMel::LogMel(LogMel&&) noexcept = default;
LogMel& LogMel::operator=(LogMel&&) noexcept = default;

const std::vector<std::vector<double>>& LogMel::filters() const { return m_state->filters; }

void LogMel::reset() {
  m_state->buffer.clear();
  m_state->skip = 0;
}

// With window 400 and hop 160, a first push of 1000 samples gives frames at 0, 160, 320 and 480;
// the one at 640 would need 1040, so 360 samples are held. A second push of 40 completes it.
// Frames are appended, so what the caller already has in the vector stays.
std::size_t LogMel::push(const float* samples, std::size_t count, std::vector<float>& frames) {
  const LogMelOptions& o = m_options;
  State& s = *m_state;
  const std::size_t window = static_cast<std::size_t>(o.window), hop = static_cast<std::size_t>(o.hop);
  const std::size_t bands = static_cast<std::size_t>(o.bands);
  if (s.skip > 0) {
    const std::size_t drop = std::min(s.skip, count);
    samples += drop;
    count -= drop;
    s.skip -= drop;
    if (s.skip > 0) return 0;  // every sample given lies before the next frame
  }
  std::size_t made = 0;
  std::size_t start = 0;  // of the next frame, in buffer + samples taken as one sequence
  const std::size_t held = s.buffer.size();
  // Reads across the seam between held and new samples, which avoids copying the new ones into the
  // buffer first.
  auto at = [&](std::size_t i) { return i < held ? s.buffer[i] : samples[i - held]; };
  const std::size_t total = held + count;
  while (start + window <= total) {
    for (std::size_t n = 0; n < window; ++n) s.frame[n] = at(start + n) * s.window[n];
    kiss_fftr(s.fft, s.frame.data(), s.spectrum.data());
    for (std::size_t k = 0; k < s.spectrum.size(); ++k) {
      const double re = s.spectrum[k].r, im = s.spectrum[k].i;
      s.power[k] = re * re + im * im;
    }
    const std::size_t base = frames.size();
    frames.resize(base + bands);
    for (std::size_t b = 0; b < bands; ++b) {
      const std::vector<double>& w = s.weights[b];
      // Only the band's nonzero stretch is summed; the weights start at first_bin, so the power
      // pointer must start there as well.
      const double* p = s.power.data() + s.first_bin[b];
      double energy = 0.0;
      for (std::size_t k = 0; k < w.size(); ++k) energy += w[k] * p[k];
      double v = o.log ? std::log(energy + o.floor) : energy + o.floor;
      if (!o.mean.empty()) v = (v - o.mean[b]) / o.std[b];
      frames[base + b] = static_cast<float>(v);
    }
    ++made;
    start += hop;
  }
  // Keep the samples from the next frame's start on.
  if (start >= total) {
    // Reached when the hop exceeds the window: window 400, hop 500 and 450 samples give one frame
    // and leave 50 samples to drop from later pushes.
    s.skip = start - total;
    s.buffer.clear();
  } else if (start >= held) {
    s.buffer.assign(samples + (start - held), samples + count);
  } else {
    // The next frame starts among the samples held before this call, so their remainder is kept
    // and all new samples follow it.
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(start));
    s.buffer.insert(s.buffer.end(), samples, samples + count);
  }
  // The frame's tail beyond the window stays zero (set once).
  return made;
}

// Samples after the last complete frame go away with the extractor; the end is not padded to make
// another frame.
std::vector<float> log_mel(const LogMelOptions& options, const float* samples, std::size_t count) {
  LogMel extractor(options);
  std::vector<float> frames;
  extractor.push(samples, count, frames);
  return frames;
}

}  // namespace host
}  // namespace quorvex
