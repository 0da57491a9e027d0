// Reading an ONNX file: its type and size are looked at before its bytes.
#include "ir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// Closes a descriptor on every path out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes of an ONNX file, looked at before they are read: a regular file
// (a FIFO, device or directory is refused by its path, and opening does not
// wait for a FIFO's writer) of at most kMaxModelFileBytes, read no further
// than the size it had when it was opened.
}  // namespace

std::string read_model_file(const std::string& path) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) throw ImportError(path + ": cannot be opened: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw ImportError(path + ": cannot be read: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode) ? "a directory" : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISSOCK(st.st_mode) ? "a socket" : "not a file";
    throw ImportError(path + ": " + kind + ", not a regular file; an ONNX model file is needed");
  }
  if (st.st_size > kMaxModelFileBytes) {
    throw ImportError(path + ": " + std::to_string(st.st_size) + " bytes; ONNX files of at most " +
                      std::to_string(kMaxModelFileBytes) + " bytes are supported");
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(file.fd, &bytes[have], bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ImportError(path + ": read error: " + std::strerror(errno));
    if (n == 0) break;  // shortened while read: what is there is parsed (and refused if cut)
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
