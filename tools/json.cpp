/*
 * Streams indented JSON straight to an output stream, without building a document in memory. A
 * stack with one flag per open container decides commas, line breaks and indentation, and keys and
 * values pass through the same separator step before they are written. Begin and end calls must be
 * paired by the caller, since nothing here checks the nesting.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace quorvex {
namespace cli {

JsonWriter::~JsonWriter() { m_out << '\n'; }

void JsonWriter::newline() {
  m_out << '\n';
  for (std::size_t i = 0; i < m_first.size(); ++i) m_out << "  ";
}

// A flag stays true until its container gets a first element, so a comma precedes each later one.
// A value after a key stays on the key's line.
void JsonWriter::before_value() {
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (!m_first.empty()) {
    if (!m_first.back()) m_out << ',';
    m_first.back() = false;
    newline();
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  m_out << '{';
  m_first.push_back(true);
  return *this;
}

void JsonWriter::close(char bracket) {
  const bool empty = m_first.back();
  // Popping before the line break puts the bracket at the outer indentation; an empty container
  // closes at once, as {} or [].
  m_first.pop_back();
  if (!empty) newline();
  m_out << bracket;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  m_out << '[';
  m_first.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(const std::string& name) {
  before_value();
  m_out << '"' << escape(name) << "\": ";
  m_after_key = true;
  return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) {
  before_value();
  m_out << '"' << escape(text) << '"';
  return *this;
}

// Without this overload a string literal would convert to bool and print true.
JsonWriter& JsonWriter::value(const char* text) { return value(std::string(text)); }

JsonWriter& JsonWriter::value(const std::vector<std::string>& items) {
  begin_array();
  for (const std::string& item : items) value(item);
  return end_array();
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  m_out << (flag ? "true" : "false");
  return *this;
}

void JsonWriter::write_number(double number) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(number)) {
    m_out << "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", number);
  m_out << text;
}

JsonWriter& JsonWriter::value(double number) {
  before_value();
  write_number(number);
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  m_out << number;
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  before_value();
  m_out << number;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  m_out << "null";
  return *this;
}

std::string JsonWriter::escape(const std::string& text) {
  std::string escaped;
  // Unsigned, so bytes from 0x80 up do not count as control characters and UTF-8 passes unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default:
        if (c < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          escaped += code;
        } else {
          escaped += static_cast<char>(c);
        }
    }
  }
  return escaped;
}

}  // namespace cli
}  // namespace quorvex
