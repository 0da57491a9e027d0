// The subcommands of the quorvex tool. Each add_* registers its options on
// the application and returns the action to run once parsing has succeeded.
// Repeatable options take one value per occurrence (allow_extra_args off),
// so that "--input x=a.npy MODEL" leaves MODEL to the positional argument.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace quorvex {
// The model, .npy and run helpers the tool shares with the Python package
// (src/host) are used here as the tool's own.
namespace host {}
namespace cli {
using namespace host;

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
Command add_import(CLI::App& app);
Command add_evaluate(CLI::App& app);
Command add_spot(CLI::App& app);

// The four ware selectors, for option validation.
const std::vector<std::string>& ware_names();

// The MODEL argument and the --ware,-w option of the model commands.
void add_model_argument(CLI::App& sub, std::string& model);
CLI::Option* add_ware_option(CLI::App& sub, std::string& ware, const std::string& help);

// Accepts numbers greater than 0 (and finite).
const CLI::Validator& positive();

// --threads N: how many CPU threads each oneDNN primitive uses
// (quorvex::set_cpu_threads). 0, when the option is not given, keeps the
// library's choice.
void add_threads_option(CLI::App& sub, int& threads);
void apply_threads(int threads);

}  // namespace cli
}  // namespace quorvex
