// A directory of this process's own under the test temp directory (ctest
// runs suites side by side), removed with everything in it when the process
// that made it ends; a forked child that exits leaves it alone.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quorvex {
namespace test {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix)
      : m_owner(::getpid()), m_path(::testing::TempDir() + prefix + std::to_string(::getpid())) {
    ::mkdir(m_path.c_str(), 0755);
  }
  ~ScratchDir() {
    if (::getpid() != m_owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The path with a trailing '/'.
  std::string path() const { return m_path + "/"; }

 private:
  pid_t m_owner;
  std::string m_path;
};

}  // namespace test
}  // namespace quorvex
