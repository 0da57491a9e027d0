// The tool's JSON layout, which scripts and the CLI tests read byte for byte:
// nesting and indentation, one-line number lists, number and string forms,
// parsed values as they are, and calls out of order refused.
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using quorvex::host::JsonWriter;

// Runs a sequence of writer calls into a string stream and returns the text, which the layout test
// compares with the exact expected bytes. The writer lives in an inner scope, so it is gone before
// the stream is read and whatever its destructor may write is included. The order test builds its
// writer directly instead, because there the calls must throw std::logic_error.
std::string written(const std::function<void(JsonWriter&)>& calls) {
  std::ostringstream out;
  {
    JsonWriter json(out);
    calls(json);
  }
  return out.str();
}

struct LayoutCase {
  const char* what;
  std::function<void(JsonWriter&)> calls;
  const char* text;
};

TEST(JsonWriter, WritesTheToolsLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<LayoutCase> cases{
      {"empty containers",
       [](JsonWriter& j) {
         // Empty containers close on the same line, with no line break or indentation between the
         // brackets.
         j.begin_object().key("a").begin_array().end_array();
         j.key("o").begin_object().end_object().end_object();
       },
       "{\n  \"a\": [],\n  \"o\": {}\n}\n"},
      {"members in writing order, nested two spaces deeper",
       [](JsonWriter& j) {
         j.begin_object().member("z", 1).key("b").begin_array();
         j.begin_object().member("t", true).end_object().null().end_array();
         j.member("a", "x").end_object();
       },
       "{\n  \"z\": 1,\n  \"b\": [\n    {\n      \"t\": true\n    },\n    null\n  ],\n  \"a\": \"x\"\n}\n"},
      {"a list of numbers on one line, item by item one per line",
       [](JsonWriter& j) {
         j.begin_object().member("shape", std::vector<std::int64_t>{1, 3, 40});
         // A vector passed as one value stays on one line, while the same kind of numbers written
         // between begin_array and end_array get a line each. 0.1f prints as 0.100000001 because
         // nine significant digits show the float's rounding.
         j.member("f", std::vector<float>{0.5f, 0.1f}).key("items").begin_array().value(1).value(2.5).end_array();
         j.member("none", std::vector<double>{}).end_object();
       },
       "{\n  \"shape\": [1, 3, 40],\n  \"f\": [0.5, 0.100000001],\n"
       "  \"items\": [\n    1,\n    2.5\n  ],\n  \"none\": []\n}\n"},
      {"numbers: %.9g, integers whole, non-finite as null",
       [nan](JsonWriter& j) {
         j.begin_array().value(1.0 / 3).value(1e-6).value(1e21);
         // The second value is 18446744073709551615, which does not fit a signed 64-bit integer,
         // so unsigned values need a path of their own.
         j.value(std::int64_t{12345678901234}).value(~std::uint64_t{0});
         j.value(nan).value(std::vector<double>{-INFINITY, 2}).end_array();
       },
       "[\n  0.333333333,\n  1e-06,\n  1e+21,\n  12345678901234,\n  18446744073709551615,\n  null,\n  [null, 2]\n]\n"},
      {"strings and keys escaped; bytes that are no UTF-8 as \\ufffd",
       [](JsonWriter& j) { j.begin_object().member("k\"\\", std::string("a\n\t\x1b\b\xff \xc3\xa9")).end_object(); },
       "{\n  \"k\\\"\\\\\": \"a\\n\\t\\u001b\\u0008\\ufffd \xc3\xa9\"\n}\n"},
      {"a parsed value as it is: its own order, its lists item by item",
       [](JsonWriter& j) {
         // nlohmann's default object keeps its keys sorted, so b, a, s comes back as a, b, s. The
         // writer follows that order and does not restore the text's. The parsed list [1, 2.5] is
         // spread over lines, unlike the vector after it.
         const auto parsed = nlohmann::json::parse(R"({"b": [1, 2.5], "a": {"c": null}, "s": "x"})");
         j.begin_object().key("meta").value(parsed);
         j.member("after", std::vector<std::int64_t>{7}).end_object();
       },
       "{\n  \"meta\": {\n    \"a\": {\n      \"c\": null\n    },\n"
       "    \"b\": [\n      1,\n      2.5\n    ],\n    \"s\": \"x\"\n  },\n"
       "  \"after\": [7]\n}\n"},
  };
  for (const LayoutCase& c : cases) EXPECT_EQ(written(c.calls), c.text) << c.what;
}

TEST(JsonWriter, RefusesCallsOutOfOrder) {
  const std::vector<std::pair<const char*, std::function<void(JsonWriter&)>>> cases{
      {"a member without a key", [](JsonWriter& j) { j.begin_object().value(1); }},
      {"a key twice", [](JsonWriter& j) { j.begin_object().member("a", 1).member("a", 2); }},
      {"a key in an array", [](JsonWriter& j) { j.begin_array().key("a"); }},
      {"end_array closing an object", [](JsonWriter& j) { j.begin_object().end_array(); }},
      {"end_object with nothing open", [](JsonWriter& j) { j.end_object(); }},
      {"a second document", [](JsonWriter& j) { j.begin_object().end_object().value(1); }},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    JsonWriter json(out);
    // The writer is destroyed after the refused call with its document still incomplete, so its
    // destructor must cope with that state without throwing.
    EXPECT_THROW(c.second(json), std::logic_error) << c.first;
  }
}

}  // namespace
