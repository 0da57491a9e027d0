// The shared libraries export their public API and nothing else: every
// dynamic symbol is either a name that include/quorvex/ declares, in a
// namespace that the public headers open, or something the C++ runtime
// shares between modules (std:: template instances, typeinfo of standard
// types, the linker's section markers).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What the public headers declare: the namespaces they open (full paths such
// as "quorvex::pwl") and every identifier of their code, comments removed.
struct PublicNames {
  std::set<std::string> namespaces;
  std::set<std::string> identifiers;
};

std::string strip_comments_and_strings(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
      out += ' ';
    } else if (text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      out += "\"\"";
    } else {
      out += text[i];
    }
  }
  return out;
}

void collect_public_names(const std::string& header_text, PublicNames& names) {
  const std::string code = strip_comments_and_strings(header_text);
  static const std::regex identifier(R"([A-Za-z_]\w*)");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), identifier); it != std::sregex_iterator();
       ++it)
    names.identifiers.insert(it->str());

  // Each brace remembers whether it opened a namespace; the path of the
  // namespaces open at a brace is a public namespace.
  static const std::regex namespace_head(R"(namespace\s+([A-Za-z_][\w:]*)\s*$)");
  struct Scope {
    std::string path;  // the namespace path inside this brace
    bool is_namespace;
  };
  std::vector<Scope> scopes{{"", true}};
  std::size_t head_start = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '{') {
      const std::string head = code.substr(head_start, i - head_start);
      std::smatch match;
      const Scope& outer = scopes.back();
      if (outer.is_namespace && std::regex_search(head, match, namespace_head)) {
        const std::string path = outer.path.empty() ? match[1].str() : outer.path + "::" + match[1].str();
        names.namespaces.insert(path);
        scopes.push_back({path, true});
      } else {
        scopes.push_back({outer.path, false});
      }
    } else if (c == '}' && scopes.size() > 1) {
      scopes.pop_back();
    }
    if (c == '{' || c == '}' || c == ';') head_start = i + 1;
  }
}

PublicNames public_names(const fs::path& include_dir) {
  PublicNames names;
  for (const auto& entry : fs::directory_iterator(include_dir)) {
    if (entry.path().extension() != ".h") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    collect_public_names(text.str(), names);
  }
  return names;
}

// Symbols that the toolchain defines in every shared object.
const std::set<std::string>& linker_symbols() {
  static const std::set<std::string> names = {"_init", "_fini", "_edata", "_end", "__bss_start"};
  return names;
}

// Removes the demangler's descriptions ("typeinfo for ", "guard variable
// for ", thunks) in front of the entity's name.
std::string entity_of(std::string symbol) {
  static const std::array<const char*, 9> prefixes = {
      "typeinfo name for ", "typeinfo for ",   "vtable for ",
      "VTT for ",           "construction vtable for ", "guard variable for ",
      "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to "};
  for (bool found = true; found;) {
    found = false;
    for (const char* prefix : prefixes) {
      if (symbol.rfind(prefix, 0) == 0) {
        symbol.erase(0, std::string(prefix).size());
        found = true;
      }
    }
  }
  // Operator names would read as template brackets below, ABI tags as part
  // of the name.
  static const std::regex operator_name(
      R"(operator(<<=|>>=|<=>|->\*|\(\)|\[\]|&&|\|\||\+\+|--|<<|>>|->|[-+*/%^&|~!=<>,]=?))");
  static const std::regex abi_tag(R"(\[abi:\w+\])");
  symbol = std::regex_replace(std::regex_replace(symbol, operator_name, "operator@"), abi_tag, "");
  // A deduced return type, "decltype (expression) name(...)", keeps only its
  // keyword, so that the expression's parentheses are not taken for the
  // parameter list.
  for (std::size_t at; (at = symbol.find("decltype (")) != std::string::npos;) {
    std::size_t end = at + std::string("decltype ").size();
    int depth = 0;
    do {
      if (symbol[end] == '(') ++depth;
      if (symbol[end] == ')') --depth;
      ++end;
    } while (depth > 0 && end < symbol.size());
    symbol.replace(at, end - at, "decltype");
  }
  return symbol;
}

// The qualified name of the entity: the text before its parameter list (or
// the whole text), without the return type, template arguments removed.
std::vector<std::string> qualified_name(const std::string& entity) {
  std::string name;
  int depth = 0;
  for (char c : entity) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (depth == 0) {
      if (c == '(') break;
      if (c == ' ') {
        name.clear();  // what came before was the return type
        continue;
      }
      name += c;
    }
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = name.find("::", start)) != std::string::npos; start = pos + 2)
    parts.push_back(name.substr(start, pos - start));
  parts.push_back(name.substr(start));
  return parts;
}

// quorvex::a::b::c is public when its leading parts are a namespace of the
// public headers and every later part is a name they declare.
bool is_public_quorvex_name(const std::vector<std::string>& parts, const PublicNames& names) {
  if (parts.empty() || parts[0] != "quorvex") return false;
  std::string path = parts[0];
  std::size_t next = 1;
  while (next < parts.size() && names.namespaces.count(path + "::" + parts[next])) path += "::" + parts[next++];
  if (next == parts.size()) return false;
  for (; next < parts.size(); ++next) {
    const std::string& part = parts[next];
    const std::string declared = part[0] == '~' ? part.substr(1) : part;  // destructors
    if (part != "operator@" && !names.identifiers.count(declared)) return false;
  }
  return true;
}

// Empty when `symbol` (demangled) may be exported, else the reason.
std::string export_problem(const std::string& symbol, const PublicNames& names) {
  if (linker_symbols().count(symbol)) return "";
  const std::string entity = entity_of(symbol);
  const std::vector<std::string> parts = qualified_name(entity);
  const std::string& head = parts.front();
  if (head == "quorvex") {
    if (!is_public_quorvex_name(parts, names)) return "not declared by the public headers";
  } else if (head != "std" && head != "__gnu_cxx") {
    return "outside the public namespaces";
  }
  // Every quorvex name the symbol mentions (template arguments, parameter
  // types) must be public too: a std:: instance over an internal type is an
  // internal symbol.
  static const std::regex mentioned(R"(quorvex(::[\w@]+)+)");
  for (auto it = std::sregex_iterator(entity.begin(), entity.end(), mentioned); it != std::sregex_iterator();
       ++it) {
    if (!is_public_quorvex_name(qualified_name(it->str()), names))
      return "mentions the internal name " + it->str();
  }
  return "";
}

std::vector<std::string> dynamic_symbols(const std::string& library) {
  const std::string command = "nm -D --defined-only -C '" + library + "'";
  std::vector<std::string> symbols;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return symbols;
  std::string line;
  std::array<char, 4096> chunk{};
  while (fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) {
    line += chunk.data();
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    // "<address> <type letter> <name>"
    const std::size_t type_pos = line.find(' ');
    if (type_pos != std::string::npos && type_pos + 3 <= line.size()) symbols.push_back(line.substr(type_pos + 3));
    line.clear();
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return symbols;
}

PublicNames headers() { return public_names(QUORVEX_PUBLIC_INCLUDE_DIR); }

struct ClassifyCase {
  const char* symbol;
  bool exported_ok;
};

// The checker itself: it must let the API through and stop internals.
TEST(ExportedSymbolCheck, TellsPublicFromInternal) {
  const PublicNames names = headers();
  const std::array<ClassifyCase, 15> cases = {{
      {"quorvex::Runner::create(std::__cxx11::basic_string<char> const&, std::string const&)", true},
      {"typeinfo for quorvex::RuntimeException", true},
      {"vtable for quorvex::pwl::RuntimeException", true},
      {"quorvex::pwl::RuntimeException::operator<<(char const*)", true},
      {"quorvex::operator|=(quorvex::DeviceType&, quorvex::DeviceType)", true},
      {"quorvex::info::get_version[abi:cxx11]()", true},
      {"void std::vector<int, std::allocator<int> >::_M_realloc_insert<int const&>(int const&)", true},
      {"_end", true},
      {"decltype (__miter_base(({parm#1}.base)())) std::__miter_base<int*>(std::move_iterator<int*>)", true},
      {"quorvex::runtime::Runtime::execute(quorvex::DeviceType)", false},
      {"typeinfo for quorvex::graph::Conv1D", false},
      {"PwlDesignOpt16(DnnActivation const&, std::vector<_pwl_segment_t>&, float, float)", false},
      {"std::vector<quorvex::graph::Tensor>::~vector()", false},
      {"cereal::detail::StaticObject<cereal::detail::PolymorphicCasters>::instance", false},
      {"dnnl::error::~error()", false},
  }};
  for (const ClassifyCase& c : cases)
    EXPECT_EQ(export_problem(c.symbol, names).empty(), c.exported_ok) << c.symbol;
}

// Libraries under test: the core library and, once it is built, the ONNX
// importer's.
std::vector<std::string> libraries() {
  std::vector<std::string> files = {QUORVEX_LIBRARY_FILE};
  const std::string onnx = QUORVEX_ONNX_LIBRARY_FILE;
  if (!onnx.empty() && fs::exists(onnx)) files.push_back(onnx);
  return files;
}

TEST(ExportedSymbols, OnlyThePublicApi) {
  const PublicNames names = headers();
  for (const std::string& library : libraries()) {
    ASSERT_TRUE(fs::exists(library)) << library;
    const std::vector<std::string> symbols = dynamic_symbols(library);
    EXPECT_FALSE(symbols.empty()) << library << ": no dynamic symbols read";
    for (const std::string& symbol : symbols) {
      const std::string problem = export_problem(symbol, names);
      EXPECT_TRUE(problem.empty()) << fs::path(library).filename().string() << " exports " << symbol << " ("
                                   << problem << "): mark only public declarations with QUORVEX_API";
    }
  }
}

// The entry points a host needs are really there (hidden visibility must not
// hide the API itself).
TEST(ExportedSymbols, TheApiIsExported) {
  const std::vector<std::string> symbols = dynamic_symbols(QUORVEX_LIBRARY_FILE);
  const std::set<std::string> present(symbols.begin(), symbols.end());
  for (const char* expected : {"typeinfo for quorvex::RuntimeException", "typeinfo for quorvex::pwl::RuntimeException",
                               "quorvex::info::dnnl_engine_get_count()",
                               "quorvex::DeviceTensor::calculate_bytes(quorvex::DeviceType)",
                               "quorvex::pwl::gna_slope(double, double, double)"})
    EXPECT_TRUE(present.count(expected)) << "missing export: " << expected;
  bool has_create = false;
  for (const std::string& symbol : symbols) has_create |= symbol.rfind("quorvex::Runner::create(", 0) == 0;
  EXPECT_TRUE(has_create) << "missing export: quorvex::Runner::create";
}

}  // namespace
