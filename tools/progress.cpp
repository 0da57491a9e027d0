/*
 * Turns running counts into a single stderr line that each redraw overwrites in place. The start
 * time and the terminal check are fixed at construction; update() throttles itself by the steady
 * clock, so callers can report as often as they like, and the destructor wipes the line if one was
 * drawn.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorvex {
namespace cli {
namespace {

constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

}  // namespace

Progress::Progress(std::string unit, std::uint64_t total)
    : m_unit(std::move(unit)),
      m_total(total),
      m_terminal(isatty(STDERR_FILENO) == 1),
      m_start(std::chrono::steady_clock::now()),
      m_last_draw(m_start) {}

Progress::~Progress() {
  if (m_drawn) std::fputs("\r\033[K", stderr);
}

void Progress::update(std::uint64_t done) {
  if (!m_terminal || m_total == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // The last update (done == m_total) skips the redraw interval but not the quiet start.
  if (now - m_start < kQuietStart || (m_drawn && now - m_last_draw < kRedraw && done < m_total)) return;
  m_last_draw = now;
  m_drawn = true;
  // Needs done <= m_total: 45 of 60 gives 30 * 45 / 60 = 22 filled cells and 8 blanks.
  const int filled = static_cast<int>(kBarWidth * done / m_total);
  const double seconds = std::chrono::duration<double>(now - m_start).count();
  const double remaining = done > 0 ? seconds * static_cast<double>(m_total - done) / static_cast<double>(done) : 0;
  const std::string bar = std::string(filled, '=') + std::string(kBarWidth - filled, ' ');
  std::fprintf(stderr, "\r\033[Kquorvex: [%s] %s %llu/%llu, %.0f s left", bar.c_str(), m_unit.c_str(),
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(m_total), remaining);
  std::fflush(stderr);
}

}  // namespace cli
}  // namespace quorvex
