// Opening an input file of the tool and the Python package: a regular file
// only. A FIFO without a writer would block the open, and a device such as
// /dev/zero, or a directory, holds no file to read; each is refused with the
// path before anything is read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvex {
namespace host {

class RegularFile {
 public:
  // Never blocks and never throws: problem() says why the file is not open.
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool is_open() const { return m_fd >= 0; }
  // "" when open; "cannot open for reading", or "not a regular file (a FIFO)"
  // (a directory, a character device, ...).
  const std::string& problem() const { return m_problem; }
  int fd() const { return m_fd; }
  // The file's size when it was opened.
  std::uint64_t size() const { return m_size; }
  // Reads up to `size` bytes at the current position; fewer only at the end
  // of the file or on a read error.
  std::size_t read(void* data, std::size_t size);
  // Hands the descriptor over (the caller closes it).
  int release();

 private:
  int m_fd = -1;
  std::uint64_t m_size = 0;
  std::string m_problem;
};

}  // namespace host
}  // namespace quorvex
