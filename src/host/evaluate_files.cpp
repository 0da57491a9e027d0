/*
 * Reads whole regular files under a byte bound, and works out a .npy file's element type, shape
 * and payload size from its first bytes. read_regular_file opens, checks and reads through one
 * descriptor, pausing after the first bytes to call `look`. peek_npy takes the same three values
 * that `look` receives, so a callback can parse the header and throw before the rest is read. Open
 * and read failures are thrown with the path and the caller's wording, while a header that
 * peek_npy cannot follow just leaves `known` false.
 */
#include "evaluate_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

namespace quorvex {
namespace host {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

// stat follows symbolic links, so a link is judged by its target. The answer holds only for this
// moment; read_regular_file checks its own descriptor again.
std::uint64_t check_regular_file(const std::string& path, const std::string& what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error(path + ": cannot open " + what + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error(path + ": " + what + " is " + kind_of(st.st_mode) + ", not a regular file");
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::string read_regular_file(const std::string& path, std::uint64_t max_bytes, const std::string& what,
                              const std::function<void(const char*, std::size_t, std::uint64_t)>& look) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer; fstat then
  // refuses it, as it refuses a device or a directory, before any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path + ": cannot open " + what + ": " + std::strerror(errno));
  // Declared right after the open so that every throw below, one from `look` included, closes the
  // descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error(path + ": " + what + " is " + kind_of(st.st_mode) + ", not a regular file");
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    throw std::runtime_error(path + ": " + what + " has " + std::to_string(size) + " bytes, more than the " +
                             std::to_string(max_bytes) + " allowed");
  }
  // `end`: the offset at which a short read is taken as the end of the file
  // (its stated size), without another read to see it return nothing.
  std::size_t offset = 0;
  // Loops because read may return fewer bytes than asked. `offset` carries over between calls, so
  // the second call knows its place in the file.
  auto read_into = [&](char* to, std::size_t want, std::size_t end) {
    std::size_t done = 0;
    while (done < want) {
      const ssize_t n = ::read(fd, to + done, want - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(path + ": cannot read " + what + ": " + std::strerror(errno));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
      // For a 100-byte file `want` is 101: read returns 100, which equals `end`, and the loop
      // stops.
      if (done < want && offset + done == end) break;
    }
    offset += done;
    return done;
  };
  // The first bytes go to `look` before memory for the rest is taken.
  char head[4096];
  const std::size_t first =
      read_into(head, static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, sizeof head)), size);
  if (look) look(head, first, size);
  // The size stated, plus one byte to see a file that grew meanwhile.
  std::string text(static_cast<std::size_t>(std::max<std::uint64_t>(size + 1, first)), '\0');
  std::memcpy(&text[0], head, first);
  std::size_t got = first;
  // A head that was not filled means the file has already ended. For 10000 bytes the head takes
  // 4096 and this asks for 5905, one more than should be left.
  if (first == std::min<std::uint64_t>(size + 1, sizeof head)) got += read_into(&text[got], text.size() - got, size);
  if (got > size) throw std::runtime_error(path + ": " + what + " changed while it was read");
  // Drops the spare byte, and the unread tail if the file ended before its stated size.
  text.resize(got);
  return text;
}

// An empty shape gives 1, a zero dimension 0. Shapes from peek_npy cannot overflow here, as it
// bounds the product at each step.
std::uint64_t NpyPeek::elements() const {
  std::uint64_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Early returns may leave dtype or shape partly filled, so the other fields count only when
// `known` is true.
NpyPeek peek_npy(const char* head, std::size_t got, std::uint64_t file_size) {
  NpyPeek peek;
  if (got < 12 || std::memcmp(head, "\x93NUMPY", 6) != 0) return peek;
  const int major = static_cast<unsigned char>(head[6]);
  std::size_t prefix = 0, length = 0;
  if (major == 1) {
    prefix = 10;
    // Little-endian; the unsigned casts keep bytes from 0x80 up from sign-extending.
    length = static_cast<unsigned char>(head[8]) | static_cast<std::size_t>(static_cast<unsigned char>(head[9])) << 8;
  } else if (major == 2 || major == 3) {
    prefix = 12;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::size_t>(static_cast<unsigned char>(head[8 + i])) << (8 * i);
  } else {
    return peek;
  }
  if (prefix + length > got) return peek;  // a header longer than the look-ahead
  const std::string header(head + prefix, length);
  // Returns everything after the key's colon, not just its value, so the tests below must stop at
  // the first comma or parenthesis.
  auto value_after = [&](const std::string& key) -> std::string {
    const std::size_t at = header.find("'" + key + "'");
    if (at == std::string::npos) return {};
    const std::size_t colon = header.find(':', at);
    return colon == std::string::npos ? std::string() : header.substr(colon + 1);
  };
  const std::string descr = value_after("descr"), order = value_after("fortran_order"), shape = value_after("shape");
  std::size_t item = 0;
  if (descr.find("'<f4'") != std::string::npos && descr.find("'<f4'") < descr.find(',')) {
    peek.dtype = "float32", item = 4;
  } else if (descr.find("'<f8'") != std::string::npos && descr.find("'<f8'") < descr.find(',')) {
    // `item` is the width on disk: shape (2, 3) announces 48 payload bytes.
    peek.dtype = "float32", item = 8;
  } else if (descr.find("'<i2'") != std::string::npos && descr.find("'<i2'") < descr.find(',')) {
    peek.dtype = "int16", item = 2;
  } else if (descr.find("'<i4'") != std::string::npos && descr.find("'<i4'") < descr.find(',')) {
    peek.dtype = "int32", item = 4;
  } else {
    return peek;
  }
  if (order.find("False") == std::string::npos || order.find("False") > order.find(',')) return peek;
  const std::size_t open = shape.find('('), close = shape.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return peek;
  std::uint64_t elements = 1;
  const std::string dims = shape.substr(open + 1, close - open - 1);
  std::size_t at = 0;
  while (at < dims.size()) {
    while (at < dims.size() && (dims[at] == ' ' || dims[at] == ',')) ++at;
    if (at >= dims.size()) break;
    std::size_t end = at;
    std::uint64_t d = 0;
    while (end < dims.size() && dims[end] >= '0' && dims[end] <= '9') {
      // Tested before multiplying, so d * 10 + 9 stays far below 64 bits.
      if (d > (std::uint64_t{1} << 40)) return peek;
      d = d * 10 + static_cast<std::uint64_t>(dims[end] - '0');
      ++end;
    }
    if (end == at) return peek;
    // Keeps the product within 2^59, so multiplying by an `item` of at most 8 still fits. Zero is
    // exempt to avoid dividing by it.
    if (d != 0 && elements > (std::uint64_t{1} << 59) / d) return peek;
    elements *= d;
    peek.shape.push_back(static_cast<std::size_t>(d));
    at = end;
  }
  peek.known = true;
  peek.payload_bytes = elements * item;
  // `known` stays true when the two payload sizes differ; comparing them is left to the caller.
  peek.file_payload = file_size > prefix + length ? file_size - prefix - length : 0;
  return peek;
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/c" gives "a/b", "/c" gives "/" and "c" gives ".".
std::string dir_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace host
}  // namespace quorvex
