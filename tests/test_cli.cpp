// End-to-end runs of the quorvex program: exit codes, stdout and stderr.
#include "support/cli_process.h"

#include <gna2sim/gna2sim_control.h>
#include <quorvex/runner.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quorvex::test::CliResult;
using quorvex::test::is_valid_json;
using quorvex::test::is_well_formed_xml;
using quorvex::test::run_cli;

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(CliProgram, HelpAndVersionSucceedOnStdout) {
  const CliResult help = run_cli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: quorvex"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  const CliResult version = run_cli({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // Compares the whole output, so the program may print nothing besides this one line. The version
  // comes from the library linked into the test and needs no update on a release.
  EXPECT_EQ(version.out, "quorvex " + quorvex::info::get_version() + "\n");
  const CliResult sub_help = run_cli({"info", "--help"});
  EXPECT_EQ(sub_help.exit_code, 0);
  EXPECT_NE(sub_help.out.find("--json"), std::string::npos) << sub_help.out;
}

// Pins the contract scripts depend on: a usage error exits with 2, prefixes its message with the
// program's name and keeps stdout empty.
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
    // Adds the arguments to any failure message below, since all the cases share the same
    // assertions.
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
  // The expected counts are asked of the library in this process, so the test holds on machines
  // with different devices and engines.
  EXPECT_NE(text.out.find("accelerator devices: " + std::to_string(quorvex::info::gna2_device_get_count())),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("oneDNN CPU engines: " + std::to_string(quorvex::info::dnnl_engine_get_count())),
            std::string::npos)
      << text.out;
  // The tool runs on this CPU, so its software device picks the same variant.
  const std::string kernels = gna2sim::active_kernel_variant();
  EXPECT_NE(text.out.find("accelerator kernels: " + kernels + "\n"), std::string::npos) << text.out;
  const CliResult json = run_cli({"info", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"version\": \"" + quorvex::info::get_version() + "\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"dnnl_engine_count\": "), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"gna2_kernels\": \"" + kernels + "\""), std::string::npos) << json.out;
  // The searches above would also match in broken output, so the document as a whole is checked
  // too.
  EXPECT_TRUE(is_valid_json(json.out)) << json.out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CliPwl, PrintsTheDesignedSegmentsAndTheirError) {
  // The sign table for an output scale of 100 is fixed: three flat segments.
  const CliResult sign = run_cli({"pwl", "--kind", "sign", "--in-scale", "1", "--out-scale", "100"});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  EXPECT_TRUE(contains(sign.out, "sign table, in-scale 1, out-scale 100: 3 segments\n")) << sign.out;
  // The rows are matched with their exact column spacing and line end, so a change to the table's
  // layout fails here as well as a change to its values.
  for (const char* row : {"    0  -2147483648   0   -2.14748e+09    -100           -1       0            0\n",
                          "    1           -4   0             -4       0            0       0            0\n",
                          "    2            4   0              4     100            1       0            0\n"}) {
    EXPECT_TRUE(contains(sign.out, row)) << "missing: " << row << sign.out;
  }
  // Inputs -4 to -1 give 0 where the sign is -1: the error is a whole unit.
  EXPECT_TRUE(contains(sign.out, "maximum error 1 (100 output units) at input -4\n")) << sign.out;

  // An identity table at equal scales reproduces the 16-bit inputs and
  // saturates beyond them, except just below the top: the last segment's
  // base 32767 loses its two low bits to the slope scale index, so inputs
  // 32764 to 32766 already give 32767.
  const CliResult identity = run_cli({"pwl", "-k", "identity", "--in-scale", "1", "--out-scale", "1"});
  ASSERT_EQ(identity.exit_code, 0) << identity.err;
  // Input 32764 already gives 32767, which is 3 too much; at scales of 1, the error in units and
  // the error in value are the same number.
  EXPECT_TRUE(contains(identity.out, "(all of them)\nmaximum error 3 (3 output units) at input 32764\n"))
      << identity.out;

  // A searched table stays within the design's bound of 1% of the swing.
  const CliResult sigmoid = run_cli({"pwl", "-k", "sigmoid", "--in-scale", "1024", "--out-scale", "16384", "--json"});
  ASSERT_EQ(sigmoid.exit_code, 0) << sigmoid.err;
  EXPECT_TRUE(is_valid_json(sigmoid.out)) << sigmoid.out;
  const std::size_t at = sigmoid.out.find("\"max\": ");
  ASSERT_NE(at, std::string::npos) << sigmoid.out;
  // Skips the 7 characters of the key, its colon and the space; stod then stops at the first
  // character that is not part of the number.
  const double max_error = std::stod(sigmoid.out.substr(at + 7));
  // A sigmoid approximated by straight segments cannot be exact, so an error of 0 would mean that
  // it was not measured.
  EXPECT_GT(max_error, 0.0);
  // The sigmoid swings from 0 to 1, so 1% of the swing is 0.01.
  EXPECT_LT(max_error, 0.01);
  // No --range is given in this run, so this pins the default range for a sigmoid.
  EXPECT_TRUE(contains(sigmoid.out, "\"range\": [-10, 10]")) << sigmoid.out;
}

TEST(CliPwl, SvgPlotIsAWellFormedDocument) {
  // The process id keeps test processes running at the same time from writing to each other's
  // plot.
  const std::string path = ::testing::TempDir() + "quorvex_cli_pwl_" + std::to_string(getpid()) + ".svg";
  // Removes a leftover file of the same name, so that the checks below can only pass on a plot
  // written by this run.
  std::remove(path.c_str());
  // Uses the --option=value form where the other tests pass the value separately, and gives
  // --range a value that starts with a dash and must not be taken for an option.
  const CliResult result =
      run_cli({"pwl", "--kind=tanh", "--in-scale=2048", "--out-scale=8192", "--svg", path, "--range", "-3,3"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "plot written to " + path + "\n")) << result.out;
  std::ifstream in(path);
  std::stringstream svg;
  svg << in.rdbuf();
  const std::string text = svg.str();
  // Prints only the first 2000 characters on failure, as a plot's point lists can be long.
  EXPECT_TRUE(is_well_formed_xml(text)) << text.substr(0, 2000);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_TRUE(contains(text, ">function</text>"));
  EXPECT_TRUE(contains(text, ">table output (accelerator arithmetic)</text>"));
  // One line is expected for the function and one for the table's output, told apart by their
  // stroke colours.
  EXPECT_TRUE(contains(text, "<polyline stroke=\"#1f77b4\""));
  EXPECT_TRUE(contains(text, "<polyline stroke=\"#ff7f0e\""));
  EXPECT_TRUE(contains(text, ">-3</text>")) << "x axis ticks follow --range";
  std::remove(path.c_str());
}

// Separates the two failing exit codes: 2 for a request that is wrong in itself, 1 for a valid
// request whose plot cannot be written.
TEST(CliPwl, BadRequestsAreUsageErrorsAndUnwritablePlotsFailures) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // The scale 1e39 is a positive number but exceeds the float maximum of about 3.4e38, so its
  // message differs from the one for 0 and nan. The last row is valid except for a directory that
  // must not exist.
  const Case cases[] = {
      {{"pwl", "--in-scale", "1", "--out-scale", "1"}, 2, "--kind is required"},
      {{"pwl", "-k", "swish", "--in-scale", "1", "--out-scale", "1"}, 2, "--kind: swish not in {sigmoid,"},
      {{"pwl", "-k", "tanh", "--in-scale", "0", "--out-scale", "1"}, 2, "--in-scale: 0 is not a positive number"},
      {{"pwl", "-k", "tanh", "--in-scale", "1", "--out-scale", "nan"}, 2, "--out-scale: nan is not a positive number"},
      {{"pwl", "-k", "tanh", "--in-scale", "1e39", "--out-scale", "1"}, 2, "positive single-precision numbers"},
      {{"pwl", "-k", "tanh", "--in-scale", "1", "--out-scale", "1", "-p", "2"}, 2, "kind tanh takes no parameter"},
      {{"pwl", "-k", "pow", "--in-scale", "1", "--out-scale", "1"}, 2, "pow takes EXPONENT[,SCALE[,OFFSET]]"},
      {{"pwl", "-k", "relu", "--in-scale", "1", "--out-scale", "1", "--range", "1,-1"}, 2, "LOW must be below HIGH"},
      {{"pwl", "-k", "relu", "--in-scale", "1", "--out-scale", "1", "--svg", "/nonexistent/dir/plot.svg"}, 1,
       "/nonexistent/dir/plot.svg: cannot open for writing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult result = run_cli(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_TRUE(starts_with(result.err, "quorvex: ")) << result.err;
    EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    // Holds for the unwritable plot too, so the table must not reach stdout ahead of that failure.
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
