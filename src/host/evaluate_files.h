// Files an evaluation reads, looked at before they are read: only regular
// files (a directory, a device such as /dev/zero or a FIFO is refused with
// its kind, whatever a symbolic link pointed at), and never more bytes than a
// stated bound.
#pragma once

#include <cstdint>
#include <string>

namespace quorvex {
namespace host {

// Throws std::runtime_error("PATH: WHAT is a directory, not a file", ...)
// unless PATH names a regular file; returns its size.
std::uint64_t check_regular_file(const std::string& path, const std::string& what);

// The whole of a regular file of at most `max_bytes` bytes.
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes, const std::string& what);

std::string base_name(const std::string& path);
std::string dir_name(const std::string& path);

}  // namespace host
}  // namespace quorvex
