// quorvex: inspect, run, time and debug quorvex model files, and design PWL
// tables. Exit codes: 0 success, 1 failure, 2 usage error. Errors go to
// stderr, prefixed "quorvex: "; results go to stdout.
#include "commands.h"
#include "model.h"

#include <quorvex/runner.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <iostream>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kPrefix = "quorvex: ";
constexpr const char* kHelpHint = "Run 'quorvex --help' for more information.";

}  // namespace

namespace quorvex {
namespace cli {

const std::vector<std::string>& ware_names() {
  static const std::vector<std::string> names{"GNA_SW", "GNA_HW", "AUTO", "DNNL"};
  return names;
}

void add_model_argument(CLI::App& sub, std::string& model) {
  sub.add_option("MODEL", model, "Model file saved by Runner::save")->required();
}

CLI::Option* add_ware_option(CLI::App& sub, std::string& ware, const std::string& help) {
  return sub.add_option("--ware,-w", ware, help)->transform(CLI::IsMember(ware_names(), CLI::ignore_case));
}

const CLI::Validator& positive() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0) {
          return text + " is not a positive number";
        }
        return {};
      },
      "POSITIVE");
  return validator;
}

void add_threads_option(CLI::App& sub, int& threads) {
  sub.add_option("--threads", threads,
                 "CPU threads for each oneDNN primitive (default: the library's choice, one "
                 "thread for primitives of streaming size)")
      ->check(positive());
}

void apply_threads(int threads) {
  if (threads > 0) quorvex::set_cpu_threads(threads);
}

}  // namespace cli
}  // namespace quorvex

int main(int argc, char** argv) {
  using namespace quorvex::cli;
  CLI::App app{"Inspect, run, time and debug quorvex model files; design PWL activation tables.",
               "quorvex"};
  app.set_version_flag("--version", "quorvex " + quorvex::info::get_version());
  app.require_subcommand(1);
  app.fallthrough(false);

  const std::vector<Command> commands{add_info(app), add_inspect(app), add_run(app), add_bench(app),
                                      add_pwl(app),  add_demo(app), add_import(app),
                                      add_evaluate(app), add_spot(app)};
  // CLI11 reports a mistyped command as a missing one; name it instead.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const Command& command : commands) known = known || command.app->check_name(argv[1]);
    if (!known) {
      std::cerr << kPrefix << "unknown command '" << argv[1] << "'\n" << kHelpHint << '\n';
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e);  // --help, --version
    }
    // A stray argument before the command is reported as the missing command;
    // name the argument instead.
    const std::vector<std::string> stray = app.remaining();
    if (!stray.empty() && app.get_subcommands().empty()) {
      std::cerr << kPrefix << "unexpected argument '" << stray.front() << "'\n" << kHelpHint << '\n';
    } else {
      std::cerr << kPrefix << e.what() << '\n' << kHelpHint << '\n';
    }
    return kExitUsage;
  }

  for (const Command& command : commands) {
    if (!command.app->parsed()) continue;
    try {
      command.run();
      return 0;
    } catch (const UsageError& e) {
      std::cerr << kPrefix << e.what() << '\n' << kHelpHint << '\n';
      return kExitUsage;
    } catch (const std::exception& e) {
      // Library errors quote names from the model file.
      std::cerr << kPrefix << quorvex::host::printable(e.what(), /*keep_newlines=*/true) << '\n';
      return kExitFailure;
    } catch (...) {
      std::cerr << kPrefix << "unknown error\n";
      return kExitFailure;
    }
  }
  return kExitUsage;  // unreachable: a subcommand is required
}
