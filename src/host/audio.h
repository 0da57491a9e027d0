// Audio in: files that libsndfile reads (WAV, FLAC, ...) brought to one
// channel and to the rate a model was trained at (libsamplerate), block by
// block so that an hour of audio never sits in memory at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct SRC_STATE_tag;
struct sf_private_tag;

namespace quorvex {
namespace host {

// A file that cannot be opened or read as audio, a rate that cannot be
// reached: what() names the path.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioReader {
 public:
  // Opens `path`, a regular file (not a directory, pipe or device, which
  // could block or never end) in a format libsndfile reads. `rate` is the
  // rate read() delivers (resampled when the file's differs); 0 keeps the
  // file's own.
  explicit AudioReader(const std::string& path, int rate = 0);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  const std::string& path() const { return m_path; }
  int file_rate() const { return m_file_rate; }
  int channels() const { return m_channels; }
  int rate() const { return m_rate; }
  // Frames (samples per channel) in the file at its own rate.
  std::int64_t file_frames() const { return m_file_frames; }

  // Up to `max` mono samples at rate(), floats in [-1, 1] (the channels'
  // mean); 0 at the end of the file. Throws AudioError on a read error.
  std::size_t read(float* out, std::size_t max);

 private:
  // Mono samples at the file's rate into m_mono; false at the end.
  bool fill();

  std::string m_path;
  int m_fd = -1;
  sf_private_tag* m_file = nullptr;
  SRC_STATE_tag* m_resampler = nullptr;
  int m_file_rate = 0;
  int m_channels = 0;
  int m_rate = 0;
  std::int64_t m_file_frames = 0;
  bool m_file_done = false;     // the file gave its last frame
  bool m_flushed = false;       // the resampler gave its last sample
  std::vector<float> m_interleaved;
  std::vector<float> m_mono;    // at the file's rate, not yet resampled
  std::size_t m_mono_used = 0;  // of m_mono, taken by the resampler
};

// The whole file as mono samples at `rate` (0: the file's own rate);
// `file_rate`, when given, receives the file's rate.
std::vector<float> read_audio(const std::string& path, int rate = 0, int* file_rate = nullptr);

}  // namespace host
}  // namespace quorvex
