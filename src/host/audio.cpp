/*
 * Decodes a sound file into mono float samples at the wanted rate, pulled by the caller in pieces.
 * Blocks go from libsndfile into an interleaved buffer, are mixed down into a mono buffer, and
 * leave it either by a plain copy or through the resampler. A position in the mono buffer marks
 * what has been consumed; refilling drops that part and appends the next block. The end comes in
 * two stages, the file running out and then the resampler being drained, and only after both does
 * a read come back short.
 */
#include "audio.h"

#include <samplerate.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvex {
namespace host {
namespace {

// File frames read per block; the resampler's output block is sized from it.
constexpr std::size_t kBlockFrames = 4096;
// libsamplerate's own bounds on the conversion ratio.
constexpr double kMaxRatio = 256.0;

}  // namespace

// A destructor does not run for an object whose constructor threw, so each throw after the open
// first closes by hand what was acquired, the sound file before its descriptor. A new check added
// below must do the same.
AudioReader::AudioReader(const std::string& path, int rate) : m_path(path) {
  if (rate < 0) throw AudioError(path + ": the rate to read at must be positive, not " + std::to_string(rate));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw AudioError(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw AudioError(path + ": not a regular file");
  // O_NONBLOCK keeps the open from hanging should the path have become a pipe without a writer
  // since the stat.
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (m_fd < 0) throw AudioError(path + ": " + std::strerror(errno));
  // The file checked is the file opened: a swap between stat and open is seen.
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(m_fd);
    throw AudioError(path + ": not a regular file");
  }
  SF_INFO info{};
  // SF_FALSE leaves the descriptor ours: sf_close does not close it, hence the separate close
  // beside it here and in the destructor.
  m_file = sf_open_fd(m_fd, SFM_READ, &info, SF_FALSE);
  if (m_file == nullptr) {
    const std::string reason = sf_strerror(nullptr);
    ::close(m_fd);
    throw AudioError(path + ": not an audio file that libsndfile reads (" + reason + ")");
  }
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(m_file);
    ::close(m_fd);
    throw AudioError(path + ": no channels or no sample rate in the file");
  }
  m_file_rate = info.samplerate;
  m_channels = info.channels;
  m_file_frames = info.frames;
  m_rate = rate == 0 ? m_file_rate : rate;
  // Output rate over input rate: a 44100 Hz file read at 16000 Hz gives about 0.363, an 8000 Hz
  // file gives 2.
  const double ratio = static_cast<double>(m_rate) / m_file_rate;
  if (ratio > kMaxRatio || ratio < 1.0 / kMaxRatio) {
    sf_close(m_file);
    ::close(m_fd);
    throw AudioError(path + ": cannot resample from " + std::to_string(m_file_rate) + " Hz to " +
                     std::to_string(m_rate) + " Hz (a ratio beyond 256)");
  }
  // Integer samples read as floats in [-1, 1] (libsndfile's default); a
  // float file's values pass as they are.
  if (m_rate != m_file_rate) {
    int error = 0;
    // One channel is enough because fill() mixes down first. A null m_resampler tells read() to
    // copy straight through.
    m_resampler = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    if (m_resampler == nullptr) {
      sf_close(m_file);
      ::close(m_fd);
      throw AudioError(path + ": resampler: " + src_strerror(error));
    }
  }
}

AudioReader::~AudioReader() {
  if (m_resampler != nullptr) src_delete(m_resampler);
  if (m_file != nullptr) sf_close(m_file);
  if (m_fd >= 0) ::close(m_fd);
}

bool AudioReader::fill() {
  if (m_file_done) return false;
  m_interleaved.resize(kBlockFrames * static_cast<std::size_t>(m_channels));
  const sf_count_t got = sf_readf_float(m_file, m_interleaved.data(), static_cast<sf_count_t>(kBlockFrames));
  // No frames can mean the end or a failure; only sf_error tells them apart.
  if (got <= 0) {
    if (sf_error(m_file) != SF_ERR_NO_ERROR) throw AudioError(m_path + ": read error: " + sf_strerror(m_file));
    m_file_done = true;
    return false;
  }
  // Keep what the resampler has not taken yet, then append the new block.
  m_mono.erase(m_mono.begin(), m_mono.begin() + static_cast<std::ptrdiff_t>(m_mono_used));
  m_mono_used = 0;
  const std::size_t frames = static_cast<std::size_t>(got), old = m_mono.size();
  m_mono.resize(old + frames);
  const float* in = m_interleaved.data();
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (int c = 0; c < m_channels; ++c) sum += *in++;
    m_mono[old + f] = m_channels == 1 ? sum : sum / static_cast<float>(m_channels);
  }
  return true;
}

std::size_t AudioReader::read(float* out, std::size_t max) {
  std::size_t written = 0;
  while (written < max) {
    // With a resampler, the end of the file does not end the loop: src_process is still called
    // with end_of_input set until the samples its filter holds back are out.
    if (m_mono_used == m_mono.size() && !fill()) {
      if (m_resampler == nullptr || m_flushed) break;
    }
    const std::size_t available = m_mono.size() - m_mono_used;
    if (m_resampler == nullptr) {
      const std::size_t take = std::min(available, max - written);
      std::copy_n(m_mono.data() + m_mono_used, take, out + written);
      m_mono_used += take;
      written += take;
      continue;
    }
    SRC_DATA data{};
    data.data_in = m_mono.data() + m_mono_used;
    data.input_frames = static_cast<long>(available);
    data.data_out = out + written;
    data.output_frames = static_cast<long>(max - written);
    data.end_of_input = m_file_done ? 1 : 0;
    data.src_ratio = static_cast<double>(m_rate) / m_file_rate;
    const int error = src_process(m_resampler, &data);
    if (error != 0) throw AudioError(m_path + ": resampler: " + src_strerror(error));
    // The resampler may take less than it was offered; the rest stays in m_mono for the next pass.
    m_mono_used += static_cast<std::size_t>(data.input_frames_used);
    written += static_cast<std::size_t>(data.output_frames_gen);
    if (m_file_done && data.output_frames_gen == 0 && m_mono_used == m_mono.size()) m_flushed = true;
    // Nothing taken and nothing given: the resampler wants more input.
    if (data.input_frames_used == 0 && data.output_frames_gen == 0 && !m_file_done) fill();
  }
  return written;
}

std::vector<float> read_audio(const std::string& path, int rate, int* file_rate) {
  AudioReader reader(path, rate);
  if (file_rate != nullptr) *file_rate = reader.file_rate();
  std::vector<float> samples;
  std::vector<float> block(kBlockFrames);
  // The last block is usually partial, so only `got` samples are appended; a count of 0 alone ends
  // the loop.
  for (std::size_t got; (got = reader.read(block.data(), block.size())) > 0;) {
    samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return samples;
}

}  // namespace host
}  // namespace quorvex
