/*
 * Builds a JSON document in memory from a sequence of writer calls and prints it, indented by two
 * spaces, once its top-level value is complete. Each value goes through add(), which places it in
 * the innermost open container; close() leaves that container, and whichever of the two completes
 * the root calls print(). Both sides number the values in the same order, which is how a list
 * marked for one line is recognised when printed. Calls that would break the structure, such as a
 * member without a key, throw std::logic_error.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quorvex {
namespace host {

using nlohmann::ordered_json;

// The document being written. Values arrive in document order (a container
// before its items, items in order), so a value's position in that order,
// counted as it is added, is the one the printer meets it at: the one-line
// lists are remembered by it.
struct JsonWriter::Document {
  ordered_json root;
  // These pointers stay valid because values are added only to the innermost container: an outer
  // one cannot reallocate its items while one of them is open.
  std::vector<ordered_json*> open;  // the containers being written, outermost first
  std::string key;
  // A flag of its own, since an empty string is a legal key.
  bool has_key = false;
  std::size_t nodes = 0;  // values added so far
  std::set<std::size_t> one_line;
  // Tells a finished document from one not begun; `open` is empty in both cases.
  bool started = false;
};

namespace {

// Nine significant digits at most, trailing zeros dropped: 1.0 prints as 1, a third as
// 0.333333333.
std::string number_text(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", number);
  return text;
}

// JSON has no NaN or infinity, so they become null.
ordered_json number(double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr); }

void newline(std::ostream& out, std::size_t depth) {
  out << '\n';
  for (std::size_t i = 0; i < depth; ++i) out << "  ";
}

void print(std::ostream& out, const ordered_json& v, std::size_t depth, std::size_t& index,
           const std::set<std::size_t>& one_line) {
  // Takes its number before its items do, matching the count kept by add(). In {"a": [1, 2], "b":
  // 3} the root is 0, the list 1, its items 2 and 3, and b is 4.
  const std::size_t at = index++;
  switch (v.type()) {
    case ordered_json::value_t::object:
    case ordered_json::value_t::array: {
      const bool object = v.is_object();
      const bool flat = !object && one_line.count(at) > 0;
      out << (object ? '{' : '[');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (flat) {
          if (!first) out << ", ";
        } else {
          if (!first) out << ',';
          newline(out, depth + 1);
        }
        first = false;
        if (object) out << '"' << JsonWriter::escape(it.key()) << "\": ";
        print(out, it.value(), depth + 1, index, one_line);
      }
      // An empty container stays closed up as {} or [], with no line break inside.
      if (!first && !flat) newline(out, depth);
      out << (object ? '}' : ']');
      break;
    }
    case ordered_json::value_t::string:
      out << '"' << JsonWriter::escape(v.get_ref<const std::string&>()) << '"';
      break;
    case ordered_json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      break;
    case ordered_json::value_t::number_integer:
      out << v.get<std::int64_t>();
      break;
    case ordered_json::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      break;
    case ordered_json::value_t::number_float:
      out << number_text(v.get<double>());
      break;
    default:
      out << "null";
  }
}

// A parsed value in its iteration order, and how many values it holds
// (itself included).
ordered_json ordered(const nlohmann::json& v, std::size_t& nodes) {
  ++nodes;
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    // nlohmann::json iterates its keys sorted, so a parsed object comes out in key order, not in
    // that of its source text.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ordered(it.value(), nodes);
    return out;
  }
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const nlohmann::json& item : v) out.push_back(ordered(item, nodes));
    return out;
  }
  // Floats pass through number() here too, so a non-finite one inside a parsed value also becomes
  // null.
  if (v.is_number_float()) return number(v.get<double>());
  return ordered_json(v);
}

}  // namespace

JsonWriter::JsonWriter(std::ostream& out) : m_out(out), m_doc(new Document) {}

// The final line break comes with destruction, so the stream must outlive the writer.
JsonWriter::~JsonWriter() { m_out << '\n'; }

// `nodes` counts the item and everything already inside it. A wrong count shifts the position of
// each later value, and the one-line marks would then hit other values.
JsonWriter& JsonWriter::add(ordered_json item, std::size_t nodes, bool open, bool one_line) {
  Document& d = *m_doc;
  ordered_json* placed = nullptr;
  if (d.open.empty()) {
    if (d.started) throw std::logic_error("JsonWriter: a second top-level value");
    d.started = true;
    d.root = std::move(item);
    placed = &d.root;
  } else if (d.open.back()->is_object()) {
    if (!d.has_key) throw std::logic_error("JsonWriter: an object member without a key");
    // Without this check the assignment below would replace the earlier member while its nodes
    // stayed counted.
    if (d.open.back()->contains(d.key)) throw std::logic_error("JsonWriter: a second member \"" + d.key + "\"");
    d.has_key = false;
    placed = &((*d.open.back())[d.key] = std::move(item));
  } else {
    d.open.back()->push_back(std::move(item));
    placed = &d.open.back()->back();
  }
  // d.nodes is still the number of values before this one, hence its own position; it has to be
  // read before the addition.
  if (one_line) d.one_line.insert(d.nodes);
  d.nodes += nodes;
  if (open) {
    // A container is added empty and filled through this pointer by the calls that follow.
    d.open.push_back(placed);
  } else if (d.open.empty()) {
    std::size_t index = 0;
    print(m_out, d.root, 0, index, d.one_line);
  }
  return *this;
}

JsonWriter& JsonWriter::close(bool object) {
  Document& d = *m_doc;
  // A key still waiting for its value also blocks the end of an object.
  if (d.open.empty() || d.open.back()->is_object() != object || (object && d.has_key)) {
    throw std::logic_error(object ? "JsonWriter: end_object without its object"
                                  : "JsonWriter: end_array without its array");
  }
  d.open.pop_back();
  if (d.open.empty()) {
    std::size_t index = 0;
    print(m_out, d.root, 0, index, d.one_line);
  }
  return *this;
}

JsonWriter& JsonWriter::begin_object() { return add(ordered_json::object(), 1, true); }
JsonWriter& JsonWriter::end_object() { return close(true); }
JsonWriter& JsonWriter::begin_array() { return add(ordered_json::array(), 1, true); }
JsonWriter& JsonWriter::end_array() { return close(false); }

JsonWriter& JsonWriter::key(const std::string& name) {
  Document& d = *m_doc;
  if (d.open.empty() || !d.open.back()->is_object() || d.has_key) {
    throw std::logic_error("JsonWriter: key \"" + name + "\" outside an object's members");
  }
  d.key = name;
  d.has_key = true;
  return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) { return add(text, 1, false); }
// Without this overload a string literal would pick value(bool), as pointer to bool is a standard
// conversion and std::string a user-defined one.
JsonWriter& JsonWriter::value(const char* text) { return value(std::string(text)); }
JsonWriter& JsonWriter::value(bool flag) { return add(flag, 1, false); }
JsonWriter& JsonWriter::value(double number_value) { return add(number(number_value), 1, false); }
JsonWriter& JsonWriter::value(std::int64_t number_value) { return add(number_value, 1, false); }
JsonWriter& JsonWriter::value(std::uint64_t number_value) { return add(number_value, 1, false); }
JsonWriter& JsonWriter::null() { return add(nullptr, 1, false); }

JsonWriter& JsonWriter::value(const std::vector<std::string>& items) {
  return add(ordered_json(items), 1 + items.size(), false);
}

JsonWriter& JsonWriter::value(const nlohmann::json& parsed) {
  std::size_t nodes = 0;
  // The count must be finished before add() takes it, so the conversion is a statement of its own.
  ordered_json item = ordered(parsed, nodes);
  return add(std::move(item), nodes, false);
}

JsonWriter& JsonWriter::number_list(const std::vector<double>& items) {
  ordered_json list = ordered_json::array();
  for (double item : items) list.push_back(number(item));
  return add(std::move(list), 1 + items.size(), false, true);
}

JsonWriter& JsonWriter::number_list(const std::vector<std::int64_t>& items) {
  return add(ordered_json(items), 1 + items.size(), false, true);
}

namespace {

// Length of the valid UTF-8 sequence at text[at], 0 when it is not one.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t code = 0, minimum = 0;
  // C0 and C1 could only begin overlong forms, and leads above F4 lie beyond U+10FFFF. E2 82 AC
  // gives length 3 and code 0x20AC.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3Fu);
  }
  // `minimum` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are rejected
  // as well: ED A0 80 decodes to D800.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

// JSON text must be Unicode. nlohmann's own dump would write U+FFFD as raw
// bytes and \b, \f short; the tool's output keeps \ufffd and \u00XX.
std::string JsonWriter::escape(const std::string& text) {
  std::string escaped;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const std::size_t length = utf8_length(text, at);
      if (length == 0) {
        escaped += "\\ufffd";
      } else {
        escaped.append(text, at, length);
        // The loop's own ++at steps over the last byte.
        at += length - 1;
      }
      continue;
    }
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

}  // namespace host
}  // namespace quorvex
