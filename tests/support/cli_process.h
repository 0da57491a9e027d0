// Helpers of the quorvex program's end-to-end tests: running the built
// program with captured output, and syntax checks of what it writes.
#pragma once

#include <string>
#include <vector>

namespace quorvex {
namespace test {

struct CliResult {
  int exit_code = -1;  // 128 + signal when the program was killed
  std::string out;
  std::string err;
};

// Runs `binary` with `args`; stdout and stderr go to files, so a large
// output cannot block it.
CliResult run_program(const std::string& binary, const std::vector<std::string>& args);

#ifdef QUORVEX_BINARY_DIR
// The built program, <build>/tools/quorvex.
inline std::string cli_binary() { return std::string(QUORVEX_BINARY_DIR) + "/tools/quorvex"; }
inline CliResult run_cli(const std::vector<std::string>& args) { return run_program(cli_binary(), args); }
#endif

// Whole-document syntax checks: one JSON value; one XML element with
// balanced tags, quoted attributes and known entities.
bool is_valid_json(const std::string& text);
bool is_well_formed_xml(const std::string& text);

}  // namespace test
}  // namespace quorvex
