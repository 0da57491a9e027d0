// quorvex evaluate with class names and keywords from the model's metadata
// (the keyword-spotting fixture saved again with them), no label file's
// classes line needed.
#include "support/cli_process.h"

#include <quorvex/metadata.h>
#include <quorvex/runner.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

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

// Each file is one stream; a model of parallel streams is named as such
// instead of failing file by file on a shape.
TEST(CliEvaluate, RefusesAModelOfParallelStreams) {
  const std::string model = temp_path("streams.qvm");
  {
    auto runner = Runner::create("kws", "GNA_SW");
    runner->load(kData + "/kws.qvm");
    set_metadata(*runner, R"({"streams": 4})");
    runner->save(model);
  }
  const CliResult r = run_cli({"evaluate", model, kData + "/clips", "-j", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("a model of 4 parallel streams; evaluate runs one-stream models"), std::string::npos) << r.err;
  std::remove(model.c_str());
}

}  // namespace
}  // namespace test
}  // namespace quorvex
