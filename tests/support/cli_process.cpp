/*
 * Runs a program to completion with its output captured in temporary files, and checks texts for
 * JSON or XML syntax. run_program spawns the child, waits for it, then reads both files back and
 * deletes them. The JSON check is a recursive descent over one forward-moving position. The XML
 * check walks from one '<' to the next and keeps a stack of open element names. Both checks answer
 * only yes or no and stop at the first mismatch.
 */
#include "support/cli_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program; it hands the child the test's own environment.
extern char** environ;

namespace quorvex {
namespace test {
namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each parsing method starts at m_pos, and on success leaves it just past what it matched. After a
// false result the position means nothing, so callers give up at once instead of trying another
// rule.
class JsonChecker {
 public:
  explicit JsonChecker(const std::string& text) : m_text(text) {}
  bool document() {
    space();
    if (!value()) return false;
    space();
    // Rejects anything after the value, such as the second value in "{} 1".
    return m_pos == m_text.size();
  }

 private:
  // The null returned at the end of the text starts no token, so the callers need no bounds check
  // of their own.
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
  void space() {
    while (m_pos < m_text.size() && std::strchr(" \t\r\n", m_text[m_pos]) != nullptr) ++m_pos;
  }
  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    // compare() stops at the end of the text, so a cut-off "tru" is simply unequal.
    if (m_text.compare(m_pos, n, word) != 0) return false;
    m_pos += n;
    return true;
  }
  bool string() {
    if (peek() != '"') return false;
    for (++m_pos; m_pos < m_text.size(); ++m_pos) {
      // Unsigned, so that UTF-8 bytes from 0x80 up do not look like control characters below 0x20.
      const unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
      if (c == '"') {
        ++m_pos;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++m_pos;
        if (peek() == 'u') {
          for (int i = 0; i < 4; ++i) {
            // Steps before testing, so m_pos ends on the fourth hex digit and the outer loop's
            // increment moves past it.
            ++m_pos;
            if (!std::isxdigit(static_cast<unsigned char>(peek()))) return false;
          }
        } else if (std::strchr("\"\\/bfnrt", peek()) == nullptr || peek() == '\0') {
          // strchr also finds the terminating null of its list, which is why the end of the text
          // is tested separately.
          return false;
        }
      }
    }
    return false;
  }
  bool number() {
    const std::size_t start = m_pos;
    if (peek() == '-') ++m_pos;
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    // A leading zero is the whole integer part: for "01" only "0" is taken, and the caller then
    // fails on the "1".
    if (peek() == '0') {
      ++m_pos;
    } else {
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++m_pos;
    }
    if (peek() == '.') {
      ++m_pos;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++m_pos;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++m_pos;
      if (peek() == '+' || peek() == '-') ++m_pos;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++m_pos;
    }
    return m_pos > start;
  }
  bool value() {
    switch (peek()) {
      case '{': return container('}', true);
      case '[': return container(']', false);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Also takes the end of the text and stray characters, which number() rejects for lack of a
      // digit.
      default: return number();
    }
  }
  bool container(char close, bool object) {
    ++m_pos;
    space();
    // Empty containers are accepted only here. In "[1,]" the loop asks for a value after the
    // comma, meets ']' and fails.
    if (peek() == close) {
      ++m_pos;
      return true;
    }
    while (true) {
      space();
      if (object) {
        if (!string()) return false;
        space();
        if (peek() != ':') return false;
        ++m_pos;
        space();
      }
      if (!value()) return false;
      space();
      if (peek() == close) {
        ++m_pos;
        return true;
      }
      if (peek() != ',') return false;
      ++m_pos;
    }
  }

  // A reference, so the checked string must outlive the checker.
  const std::string& m_text;
  std::size_t m_pos = 0;
};

// Each '&' must begin one of the five predefined entities; a bare "a & b" and a numeric "&#10;"
// both fail.
bool valid_entities(const std::string& text) {
  for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
    bool known = false;
    for (const char* entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
      known = known || text.compare(at, std::strlen(entity), entity) == 0;
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace

CliResult run_program(const std::string& binary, const std::vector<std::string>& args) {
  // The counter separates calls within one process and the process id separates test programs
  // running at the same time.
  static int counter = 0;
  const std::string base =
      ::testing::TempDir() + "quorvex_cli_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  const std::string out_path = base + ".out", err_path = base + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, so it must not change or go away before posix_spawn has
  // returned.
  for (std::string& arg : argv_text) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  CliResult result;
  pid_t pid = 0;
  // posix_spawn takes a path and does not search PATH. It returns the error number itself, which
  // is what strerror gets below.
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(spawned);
    // The test is already marked as failed; the caller sees exit code -1 and empty output.
    return result;
  }
  int status = 0;
  // Waiting comes before reading, as the files are complete only once the child has ended.
  waitpid(pid, &status, 0);
  // Follows the shell's convention: a child killed by signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

bool is_valid_json(const std::string& text) { return JsonChecker(text).document(); }

bool is_well_formed_xml(const std::string& text) {
  std::vector<std::string> open;
  std::size_t pos = 0;
  bool root_seen = false;
  while (true) {
    const std::size_t lt = text.find('<', pos);
    const std::string chars = text.substr(pos, lt == std::string::npos ? std::string::npos : lt - pos);
    if (chars.find('>') != std::string::npos || !valid_entities(chars)) return false;
    // After the root element has closed, only white space may follow between tags.
    if (open.empty() && root_seen && chars.find_first_not_of(" \t\r\n") != std::string::npos) return false;
    if (lt == std::string::npos) break;
    const std::size_t gt = text.find('>', lt);
    if (gt == std::string::npos) return false;
    std::string tag = text.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (tag.rfind("?xml", 0) == 0) {
      // The declaration is accepted only as the very first characters and must end in "?>".
      if (lt != 0 || tag.back() != '?') return false;
      continue;
    }
    if (tag.rfind("!--", 0) == 0) continue;
    if (!tag.empty() && tag[0] == '/') {
      // A closing tag must name the innermost open element, so "<a><b></a></b>" fails at "</a>".
      if (open.empty() || open.back() != tag.substr(1)) return false;
      open.pop_back();
      continue;
    }
    const bool self_closing = !tag.empty() && tag.back() == '/';
    // Removed before the name is cut out, otherwise "<br/>" would give the name "br/".
    if (self_closing) tag.pop_back();
    const std::size_t name_end = tag.find_first_of(" \t\r\n");
    const std::string name = tag.substr(0, name_end);
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    if (open.empty() && root_seen) return false;  // a second root element
    // Attributes: name="value" pairs, values without < and with known entities.
    std::size_t at = name_end == std::string::npos ? tag.size() : name_end;
    while (at < tag.size()) {
      at = tag.find_first_not_of(" \t\r\n", at);
      if (at == std::string::npos) break;
      const std::size_t eq = tag.find('=', at);
      // For the tag text a id="x" the name ends at 1, eq is 4 and the closing quote is at 7;
      // scanning resumes at 8, the end.
      if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"') return false;
      const std::size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return false;
      const std::string value = tag.substr(eq + 2, close - eq - 2);
      if (value.find('<') != std::string::npos || !valid_entities(value)) return false;
      at = close + 1;
    }
    root_seen = true;
    // A self-closing element has no closing tag to wait for, but it still counts as the root.
    if (!self_closing) open.push_back(name);
  }
  return root_seen && open.empty();
}

}  // namespace test
}  // namespace quorvex
