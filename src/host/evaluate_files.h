// Files an evaluation reads, looked at before they are read: only regular
// files (a directory, a device such as /dev/zero or a FIFO is refused with
// its kind, whatever a symbolic link pointed at), and never more bytes than a
// stated bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

// Throws std::runtime_error("PATH: WHAT is a directory, not a file", ...)
// unless PATH names a regular file; returns its size.
std::uint64_t check_regular_file(const std::string& path, const std::string& what);

// The whole of a regular file of at most `max_bytes` bytes. `look`, when
// set, sees the file's first bytes (up to 4 KiB) and its size before the
// rest is read, and may throw to refuse it unread.
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes, const std::string& what,
                              const std::function<void(const char*, std::size_t, std::uint64_t)>& look = {});

// What a .npy file's header announces, read before its payload: the element
// type as the evaluation reads it ("float32" for '<f4' and '<f8', "int16",
// "int32"), the shape, and whether the payload's size is the file's rest.
// `known` is false when the header is not one this look-ahead understands
// (the full reader then says what is wrong).
struct NpyPeek {
  bool known = false;
  std::string dtype;
  std::vector<std::size_t> shape;
  std::uint64_t payload_bytes = 0;  // announced by the header
  std::uint64_t file_payload = 0;   // what the file holds after the header
  std::uint64_t elements() const;
};
NpyPeek peek_npy(const char* head, std::size_t size, std::uint64_t file_size);

std::string base_name(const std::string& path);
std::string dir_name(const std::string& path);

}  // namespace host
}  // namespace quorvex
