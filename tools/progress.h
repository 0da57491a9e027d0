// A progress bar on stderr for long runs: shown only when stderr is a
// terminal and the run has lasted a moment, redrawn a few times a second,
// erased when done, so that short runs and redirected output stay clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvex {
namespace cli {

class Progress {
 public:
  Progress(std::string unit, std::uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(std::uint64_t done);

 private:
  std::string m_unit;
  std::uint64_t m_total;
  bool m_terminal;
  bool m_drawn = false;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_last_draw;
};

}  // namespace cli
}  // namespace quorvex
