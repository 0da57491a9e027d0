/*
 * Opens a path for reading only if it is a regular file, and records a problem text otherwise. The
 * constructor stores the descriptor and size once its checks pass; read then draws from that
 * descriptor, and the destructor closes it unless release has handed it over.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvex {
namespace host {
namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

RegularFile::RegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
  // checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    m_problem = "cannot open for reading";
    return;
  }
  struct stat status {};
  // Asking the descriptor, not the path, ensures the file checked is the one later read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    m_problem = "cannot open for reading";
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    m_problem = std::string("not a regular file (") + file_kind(status.st_mode) + ")";
    return;
  }
  // A regular file never blocks; the reads are plain ones.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  m_fd = fd;
  m_size = static_cast<std::uint64_t>(status.st_size);
}

RegularFile::~RegularFile() {
  if (m_fd >= 0) ::close(m_fd);
}

// Loops because one read may return fewer bytes than asked. A count below size means end of file,
// an error or no open descriptor; the caller cannot tell which from the count.
std::size_t RegularFile::read(void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size && m_fd >= 0) {
    const ssize_t got = ::read(m_fd, bytes + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// The caller now owns the descriptor and must close it; later reads here return 0.
int RegularFile::release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

}  // namespace host
}  // namespace quorvex
