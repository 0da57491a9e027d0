// quorvex evaluate with class names and keywords from the model's metadata
// (the keyword-spotting fixture saved again with them), no label file's
// classes line needed; models of parallel streams.
#include "support/cli_process.h"

#include "npy.h"

#include <quorvex/metadata.h>
#include <quorvex/runner.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

const std::string kData = std::string(QUORVEX_TEST_DATA_DIR) + "/evaluate";

std::string temp_path(const std::string& name) {
  return "/tmp/quorvex_test_cli_evaluate_" + std::to_string(::getpid()) + "_" + name;
}

TEST(CliEvaluate, ClassesAndKeywordsComeFromTheModelsMetadata) {
  const std::string model = temp_path("kws.qvm");
  {
    auto runner = Runner::create("kws", "GNA_SW");
    runner->load(kData + "/kws.qvm");
    set_metadata(*runner,
                 R"({"classes": ["yes", "no", "up", "down", "left", "right", "on", "off", "stop", "go",)"
                 R"( "_unknown_", "_silence_"], "keywords": ["yes", "no"]})");
    runner->save(model);
  }
  const std::string labels = temp_path("labels.txt");
  std::ofstream(labels) << "clip00_yes.npy yes\nclip01_no.npy no\nclip05_right.npy right\n";
  const CliResult r = run_cli({"evaluate", model, kData + "/clips", "--labels", labels, "--threshold", "0.05",
                               "--smooth", "3", "--json", "-j", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["classes"].size(), 12u);
  EXPECT_EQ(report["classes"][9], "go");
  std::set<std::string> fired;
  for (const auto& file : report["files"]) {
    for (const auto& output : file["outputs"]) {
      for (const auto& d : output["detections"]) fired.insert(d["keyword"].get<std::string>());
    }
  }
  // At a threshold this low every clip fires; only the model's keywords may.
  EXPECT_FALSE(fired.empty());
  for (const std::string& k : fired) EXPECT_TRUE(k == "yes" || k == "no") << k;
  const auto& ware = report["totals"]["outputs"][0];
  EXPECT_EQ(ware["labelled"], 3);
  EXPECT_EQ(ware["keyword_clips"], 2);  // "right" is no keyword of this model
  EXPECT_EQ(ware["class_counts"]["right"], 1);
  std::remove(model.c_str());
  std::remove(labels.c_str());
}

// A model whose metadata claims parallel streams its tensors do not have:
// every file says so, instead of failing on a shape.
TEST(CliEvaluate, StreamsTheModelDoesNotHaveAreNamed) {
  const std::string model = temp_path("streams.qvm");
  {
    auto runner = Runner::create("kws", "GNA_SW");
    runner->load(kData + "/kws.qvm");
    set_metadata(*runner, R"({"streams": 4})");
    runner->save(model);
  }
  const CliResult r = run_cli({"evaluate", model, kData + "/clips", "-j", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("the model advances 4 parallel streams, but 'x' is not 4 rows of a CPU copy"),
            std::string::npos)
      << r.out;
  std::remove(model.c_str());
}

// The first `steps` steps of a (T, ...) array.
npy::Array first_steps(const npy::Array& a, std::size_t steps) {
  npy::Array out = a;
  out.shape[0] = steps;
  out.data.resize(a.data.size() / a.shape[0] * steps);
  return out;
}

npy::Array joined(const std::vector<npy::Array>& parts) {
  npy::Array out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out.shape[0] += parts[i].shape[0];
    out.data.insert(out.data.end(), parts[i].data.begin(), parts[i].data.end());
  }
  return out;
}

// The report without the model's path, with numbers within `tolerance` of
// the expected ones (relative) or, at 0, exactly.
void expect_same_report(const nlohmann::json& got, const nlohmann::json& want, double tolerance,
                        const std::string& where = "report") {
  if (want.is_number() && got.is_number()) {
    const double g = got.get<double>(), w = want.get<double>();
    if (tolerance == 0.0) {
      EXPECT_EQ(g, w) << where;
    } else {
      EXPECT_NEAR(g, w, tolerance * std::max(1.0, std::fabs(w))) << where;
    }
    return;
  }
  ASSERT_EQ(got.type(), want.type()) << where;
  if (want.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << where << ": " << got.dump() << " vs " << want.dump();
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (where == "report" && it.key() == "model") continue;
      ASSERT_TRUE(got.contains(it.key())) << where << "." << it.key();
      expect_same_report(got[it.key()], it.value(), tolerance, where + "." + it.key());
    }
  } else if (want.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < want.size(); ++i) {
      expect_same_report(got[i], want[i], tolerance, where + "[" + std::to_string(i) + "]");
    }
  } else {
    EXPECT_EQ(got, want) << where;
  }
}

// A model of 4 parallel streams evaluates files of different lengths four
// at a time: the long first file goes on in its stream while the others
// end, are reset one by one and take the next files, and a stream idles
// once the files run out. Every figure of the report equals the one-stream
// model's of the same ONNX file: exactly on GNA_SW (in this process and in
// worker processes), within the CPU's ordering of sums on DNNL.
TEST(CliEvaluate, ParallelStreamsGiveTheOneStreamReport) {
  const std::string dir = temp_path("streams");
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/in").c_str(), 0700);
  ::mkdir((dir + "/ref").c_str(), 0700);
  const std::string cal = kData + "/clips/clip00_yes.npy";
  const std::string one = dir + "/one.qvm", four = dir + "/four.qvm";
  ASSERT_EQ(run_cli({"import", kData + "/kws.onnx", "-o", one, "--stream", "--calibration", cal}).exit_code, 0);
  ASSERT_EQ(run_cli({"import", kData + "/kws.onnx", "-o", four, "--stream", "--streams", "4", "--calibration", cal})
                .exit_code,
            0);
  const auto clip = [&](const std::string& name) { return npy::load(kData + "/clips/" + name + ".npy"); };
  const auto reference = [&](const std::string& name) { return npy::load(kData + "/reference/" + name + ".npy"); };
  // name, clip, steps (0: the whole clip); "a_long" is three clips in a row.
  struct File {
    const char* name;
    const char* clip;
    std::size_t steps;
  };
  const File files[] = {{"b_yes", "clip00_yes", 0},  {"c_no", "clip01_no", 37},   {"d_up", "clip02_up", 5},
                        {"e_down", "clip03_down", 1}, {"f_left", "clip04_left", 0}, {"g_right", "clip05_right", 60},
                        {"h_on", "clip06_on", 2},    {"i_off", "clip07_off", 98}};
  const std::vector<std::string> long_parts = {"clip08_stop", "clip09_go", "clip10_unknown"};
  std::vector<npy::Array> x, y;
  for (const std::string& part : long_parts) {
    x.push_back(clip(part));
    y.push_back(reference(part));
  }
  npy::save(dir + "/in/a_long.npy", joined(x));
  npy::save(dir + "/ref/a_long.npy", joined(y));
  std::ofstream labels(dir + "/labels.txt");
  labels << "classes: yes no up down left right on off stop go _unknown_ _silence_\n";
  for (const File& f : files) {
    const npy::Array c = clip(f.clip), r = reference(f.clip);
    const std::size_t steps = f.steps ? f.steps : c.shape[0];
    npy::save(dir + "/in/" + f.name + ".npy", first_steps(c, steps));
    npy::save(dir + "/ref/" + f.name + ".npy", first_steps(r, steps));
    labels << f.name << ".npy " << (std::string(f.clip).substr(7)) << "\n";
  }
  labels << "a_long.npy go 1.0 1.9\n";
  labels.close();
  const std::vector<std::string> common{dir + "/in", "--labels", dir + "/labels.txt", "--threshold", "0.3",
                                        "--sweep", "--json"};
  const auto report = [&](const std::string& model, std::vector<std::string> extra) {
    std::vector<std::string> args{"evaluate", model};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult r = run_cli(args);
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    return nlohmann::json::parse(r.out);
  };
  const nlohmann::json want = report(one, {"--reference", dir + "/ref", "-j", "1"});
  ASSERT_EQ(want["files"].size(), 9u);
  EXPECT_EQ(want["files"][0]["steps"], 294);
  for (const char* processes : {"1", "2"}) {
    SCOPED_TRACE(std::string("processes ") + processes);
    expect_same_report(report(four, {"--reference", dir + "/ref", "-j", processes}), want, 0.0);
  }
  // The DNNL ware steps beside GNA_SW and serves as the reference.
  const nlohmann::json want_cpu = report(one, {"-w", "GNA_SW", "-w", "DNNL", "--reference", "ware:DNNL", "-j", "1"});
  expect_same_report(report(four, {"-w", "GNA_SW", "-w", "DNNL", "--reference", "ware:DNNL", "-j", "1"}), want_cpu,
                     1e-5);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A file that cannot be read is named once in its error line, though the
// reader's text names the path too.
TEST(CliEvaluate, AFailedFileIsNamedOnce) {
  const std::string dir = temp_path("named_once");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/list.txt") << "missing.npy\n" << kData << "/clips/clip00_yes.npy\n";
  const CliResult r = run_cli({"evaluate", kData + "/kws.qvm", dir + "/list.txt", "--reference",
                               "onnx:" + kData + "/kws.onnx", "-j", "1"});
  const std::string missing = dir + "/missing.npy";
  const std::size_t at = r.out.find("error: " + missing + ": ");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_EQ(line.find(missing, 7 + missing.size()), std::string::npos) << line;
  std::remove((dir + "/list.txt").c_str());
  ::rmdir(dir.c_str());
}

// A model that runs on the accelerator only cannot be its own CPU reference:
// the default reference ware:DNNL and --ware DNNL say so before any file runs.
TEST(CliEvaluate, AnAcceleratorOnlyModelNeedsAnotherReference) {
  const std::string torch = std::string(QUORVEX_TEST_DATA_DIR) + "/onnx_torch/dw_separable_stream";
  const std::string model = temp_path("dw.qvm");
  const CliResult imported = run_cli({"import", "--stream", torch + ".onnx", "-o", model});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  const std::string inputs = torch + ".in.npy";
  const CliResult by_default = run_cli({"evaluate", model, inputs});
  EXPECT_EQ(by_default.exit_code, 2);
  EXPECT_NE(by_default.err.find("the default reference ware:DNNL: the model runs on the accelerator only"),
            std::string::npos)
      << by_default.err;
  EXPECT_NE(by_default.err.find("give --reference onnx:FILE"), std::string::npos) << by_default.err;
  const CliResult on_cpu = run_cli({"evaluate", model, inputs, "--ware", "DNNL", "--reference", "onnx:" + torch + ".onnx"});
  EXPECT_EQ(on_cpu.exit_code, 2);
  EXPECT_NE(on_cpu.err.find("--ware DNNL: the model runs on the accelerator only"), std::string::npos) << on_cpu.err;
  const CliResult against_onnx = run_cli({"evaluate", model, inputs, "--reference", "onnx:" + torch + ".onnx"});
  EXPECT_EQ(against_onnx.exit_code, 0) << against_onnx.err;
  std::remove(model.c_str());
}

}  // namespace
}  // namespace test
}  // namespace quorvex
