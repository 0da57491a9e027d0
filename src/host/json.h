// The tool's --json output: the calls build an nlohmann::ordered_json
// document (members in the order they are written), which is printed when its
// top-level value is complete, in the tool's layout: two-space indentation,
// lists of numbers given as one std::vector on one line, numbers as "%.9g",
// non-finite numbers as null (JSON has no NaN or infinity), and strings escaped
// by escape() below.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvex {
namespace host {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out);
  // Prints the document if its top-level value is still open, then a line feed.
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the enclosing object.
  JsonWriter& key(const std::string& name);

  JsonWriter& value(const std::string& text);
  JsonWriter& value(const char* text);
  JsonWriter& value(bool flag);
  JsonWriter& value(double number);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(unsigned number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(std::uint64_t number);
  JsonWriter& null();
  JsonWriter& value(const std::vector<std::string>& items);
  // A parsed JSON value as it is (objects in their iteration order).
  JsonWriter& value(const nlohmann::json& parsed);
  // A list of numbers, on one line.
  template <class T>
  JsonWriter& value(const std::vector<T>& items) {
    static_assert(std::is_arithmetic<T>::value, "a list of numbers");
    if constexpr (std::is_floating_point<T>::value) {
      return number_list(std::vector<double>(items.begin(), items.end()));
    } else {
      return number_list(std::vector<std::int64_t>(items.begin(), items.end()));
    }
  }

  template <class T>
  JsonWriter& member(const std::string& name, const T& v) {
    key(name);
    return value(v);
  }

  // Names in model files are arbitrary bytes: a byte that starts no valid
  // UTF-8 sequence becomes \ufffd, control characters \n, \r, \t or \u00XX.
  static std::string escape(const std::string& text);

 private:
  struct Document;
  JsonWriter& add(nlohmann::ordered_json item, std::size_t nodes, bool open, bool one_line = false);
  JsonWriter& close(bool object);
  JsonWriter& number_list(const std::vector<double>& items);
  JsonWriter& number_list(const std::vector<std::int64_t>& items);

  std::ostream& m_out;
  std::unique_ptr<Document> m_doc;
};

}  // namespace host
}  // namespace quorvex
