// Model metadata: set on a runner, read back from the runner, from a saved
// file's description and after a load into a runner of another ware.
#include <quorvex/metadata.h>
#include <quorvex/runner.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvex {
namespace {

std::unique_ptr<Runner> small_runner(const std::string& ware) {
  auto runner = Runner::create("meta", ware);
  runner->alloc_memory(0, 0);
  return runner;
}

TEST(Metadata, NoneReadsAsEmptyObject) {
  auto runner = small_runner("GNA_SW");
  EXPECT_EQ(metadata(*runner), "{}");
}

TEST(Metadata, SurvivesSaveLoadAndSecondSave) {
  auto runner = small_runner("GNA_SW");
  set_metadata(*runner, R"({"mode": "stream", "delay": 2, "classes": ["yes", "no"], "note": "a \"quoted\" text"})");
  const std::string expected = R"({"classes":["yes","no"],"delay":2,"mode":"stream","note":"a \"quoted\" text"})";
  EXPECT_EQ(metadata(*runner), expected);

  std::stringstream file;
  runner->save(file);
  EXPECT_EQ(metadata(describe_model(file)), expected);

  file.clear();
  file.seekg(0);
  auto loaded = small_runner("DNNL");
  loaded->load(file);
  EXPECT_EQ(metadata(*loaded), expected);
  std::stringstream again;
  loaded->save(again);
  EXPECT_EQ(metadata(describe_model(again)), expected);
}

TEST(Metadata, LastRecordWinsAndRepeatIsQuiet) {
  auto runner = small_runner("GNA_SW");
  set_metadata(*runner, R"({"a": 1})");
  set_metadata(*runner, R"({"a": 1})");  // the same text: no second record
  set_metadata(*runner, R"({"a": 2})");
  EXPECT_EQ(metadata(*runner), R"({"a":2})");
  EXPECT_EQ(describe(*runner).tensors.size(), 2u);
}

TEST(Metadata, RefusesWhatIsNotOneObject) {
  auto runner = small_runner("GNA_SW");
  for (const char* text : {"", "[1, 2]", "42", "{\"a\": ", "{} {}"}) {
    EXPECT_THROW(set_metadata(*runner, text), std::invalid_argument) << text;
  }
  EXPECT_EQ(metadata(*runner), "{}");
}

}  // namespace
}  // namespace quorvex
