// The log-mel front end of a keyword spotter: each hop of samples becomes
// one frame of per-band log energies, normalised per band. Streaming and
// whole-file use compute the same frames bit for bit (the whole-file call
// is the stream fed at once).
//
// Frame t covers samples [t * hop, t * hop + window): a periodic Hann window
// (0.5 - 0.5 cos(2 pi n / window)), zero-padded to `fft` points, the power
// spectrum |X_k|^2 for k = 0 .. fft/2, triangular filters on the mel scale
// (2595 log10(1 + f / 700)) whose `bands` + 2 edges are spaced evenly
// between low_hz and high_hz, evaluated at the bins' frequencies
// k * sample_rate / fft (times `warp`), then log(energy + floor) when `log`
// is set and (value - mean[b]) / std[b] when a normalisation is given.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

struct LogMelOptions {
  int sample_rate = 16000;
  int window = 400;        // samples per frame
  int hop = 160;           // samples between frame starts
  int fft = 512;           // FFT points (even, at least window)
  int bands = 40;
  double low_hz = 20.0;    // the lowest filter's lower edge
  double high_hz = 7600.0; // the highest filter's upper edge (at most sample_rate / 2)
  double floor = 1e-6;     // added to the band energies before the log
  bool log = true;         // natural log of the energies; false: the energies
  double warp = 1.0;       // scales the bins' frequencies (vocal-tract length perturbation)
  // Per-band normalisation, both empty or both `bands` long (std > 0).
  std::vector<double> mean;
  std::vector<double> std;
};

// Throws std::invalid_argument naming the first parameter out of range.
void check(const LogMelOptions& options);

// The front end as a model's metadata keeps it ({"type": "log_mel",
// "sample_rate": ..., "mean": [...], "std": [...]}), and back. Reading
// refuses unknown types and out-of-range values (std::invalid_argument
// naming the key); absent keys keep their defaults.
nlohmann::json to_json(const LogMelOptions& options);
LogMelOptions log_mel_from_json(const nlohmann::json& object);

class LogMel {
 public:
  explicit LogMel(LogMelOptions options);
  ~LogMel();
  LogMel(LogMel&&) noexcept;
  LogMel& operator=(LogMel&&) noexcept;

  const LogMelOptions& options() const { return m_options; }
  int bands() const { return m_options.bands; }

  // Takes `count` samples (floats, full scale 1) and appends every frame they
  // complete to `frames`, `bands` floats each; returns how many.
  std::size_t push(const float* samples, std::size_t count, std::vector<float>& frames);
  // Back to the start of a stream: no samples held.
  void reset();

  // The filter bank, one row of fft / 2 + 1 weights per band (for tests).
  const std::vector<std::vector<double>>& filters() const;

 private:
  struct State;
  LogMelOptions m_options;
  std::unique_ptr<State> m_state;
};

// The frames of a whole signal: (count - window) / hop + 1 of them (none
// when count < window), `bands` floats each.
std::vector<float> log_mel(const LogMelOptions& options, const float* samples, std::size_t count);

}  // namespace host
}  // namespace quorvex
