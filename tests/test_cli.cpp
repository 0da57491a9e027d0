// End-to-end runs of the quorvex program: exit codes, stdout and stderr.
#include "support/cli_process.h"

#include <quorvex/runner.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvex::test::CliResult;
using quorvex::test::is_valid_json;
using quorvex::test::run_cli;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(CliProgram, HelpAndVersionSucceedOnStdout) {
  const CliResult help = run_cli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: quorvex"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  const CliResult version = run_cli({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "quorvex " + quorvex::info::get_version() + "\n");
  const CliResult sub_help = run_cli({"info", "--help"});
  EXPECT_EQ(sub_help.exit_code, 0);
  EXPECT_NE(sub_help.out.find("--json"), std::string::npos) << sub_help.out;
}

TEST(CliProgram, UsageErrorsExitWithTwoAndExplainOnStderr) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "A subcommand is required"},
      {{"frob"}, "unknown command 'frob'"},
      {{"info", "--bogus"}, "--bogus"},
      {{"--bogus"}, "--bogus"},
  };
  for (const Case& c : cases) {
    const CliResult result = run_cli(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(starts_with(result.err, "quorvex: ")) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(CliProgram, InfoReportsTheLibraryAndItsDevices) {
  const CliResult text = run_cli({"info"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(starts_with(text.out, "quorvex " + quorvex::info::get_version() + "\n")) << text.out;
  EXPECT_NE(text.out.find("accelerator devices: " + std::to_string(quorvex::info::gna2_device_get_count())),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("oneDNN CPU engines: " + std::to_string(quorvex::info::dnnl_engine_get_count())),
            std::string::npos)
      << text.out;
  const CliResult json = run_cli({"info", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"version\": \"" + quorvex::info::get_version() + "\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"dnnl_engine_count\": "), std::string::npos) << json.out;
  EXPECT_TRUE(is_valid_json(json.out)) << json.out;
}

}  // namespace
