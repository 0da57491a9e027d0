// The subcommands of the quorvex tool. Each add_* registers its options on
// the application and returns the action to run once parsing has succeeded.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace quorvex {
namespace cli {

struct Command {
  CLI::App* app = nullptr;
  std::function<void()> run;
};

// A bad combination of options found after parsing: exit code 2, like the
// errors CLI11 reports itself.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Command add_info(CLI::App& app);
Command add_inspect(CLI::App& app);
Command add_run(CLI::App& app);
Command add_bench(CLI::App& app);
Command add_pwl(CLI::App& app);
Command add_demo(CLI::App& app);

// The four ware selectors, for option validation.
const std::vector<std::string>& ware_names();

}  // namespace cli
}  // namespace quorvex
