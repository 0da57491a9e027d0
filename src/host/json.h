// A small streaming JSON writer for the tool's --json output: objects and
// arrays nest, commas and two-space indentation are handled here, strings are
// escaped, non-finite numbers become null (JSON has no NaN or infinity).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : m_out(out) {}
  // Ends the document with a line feed.
  ~JsonWriter();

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
  // A list of numbers, on one line.
  template <class T>
  JsonWriter& value(const std::vector<T>& items) {
    before_value();
    m_out << '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) m_out << ", ";
      write_number(items[i]);
    }
    m_out << ']';
    return *this;
  }

  template <class T>
  JsonWriter& member(const std::string& name, const T& v) {
    key(name);
    return value(v);
  }

  static std::string escape(const std::string& text);

 private:
  void before_value();
  void write_number(double number);
  void write_number(std::int64_t number) { m_out << number; }
  void newline();
  void close(char bracket);

  std::ostream& m_out;
  std::vector<bool> m_first;  // per open container: no member written yet
  bool m_after_key = false;
};

}  // namespace host
}  // namespace quorvex
