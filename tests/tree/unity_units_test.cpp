// The build compiles several source files as one unit (the Unity/unity_*_cxx.cxx files that CMake
// writes into the build folder). A helper of one file (in an unnamed namespace, or static) is then
// seen by the files after it: two functions of one name with the same parameters stop the build,
// but two with different parameters make an overload set, and a call in one file may bind to the
// other file's helper (or a helper shadow a function of its namespace) without a word. So no file
// of a unit defines a helper under a name that another file of the unit defines in the same
// namespace. The panel's modules put no two such files in one unit (the build reads their names);
// a test file whose helpers share names with a neighbour's keeps them in a namespace named for
// the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The code of a source file without its comments, the contents of its string and character
// literals and its preprocessor lines: what is left are the braces, parentheses and words that
// tell scopes and definitions apart.
std::string code_of(const std::string& text) {
  std::string out;
  size_t i = 0;
  bool line_start = true;
  while (i < text.size()) {
    const char c = text[i];
    if (line_start && c == '#') {
      while (i < text.size() && (text[i] != '\n' || text[i - 1] == '\\')) ++i;
      continue;
    }
    if (c == '\n') {
      line_start = true;
      out += c;
      ++i;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) line_start = false;
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
    } else if (c == 'R' && text.compare(i + 1, 1, "\"") == 0 &&
               (i == 0 || !word_char(text[i - 1]))) {
      const size_t open = text.find('(', i + 2);
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = text.find(close, open);
      i = end == std::string::npos ? text.size() : end + close.size();
      out += "\"\"";
    } else if (c == '"' ||
               (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
      out += c;
      out += c;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

const std::set<std::string>& not_names() {
  static const std::set<std::string> words = {"decltype", "sizeof",  "alignof", "noexcept",
                                              "requires", "alignas", "operator"};
  return words;
}

// The helper that a head (the text before a "{" at namespace scope) defines, or "" when the head
// opens something else: a type, an initializer, a lambda, a member's definition (qualified), a
// test macro's body or an operator.
std::string helper_defined_by(const std::string& head) {
  std::istringstream words(head);
  for (std::string word; words >> word;) {
    for (const char* kind : {"class", "struct", "union", "enum"}) {
      if (word == kind) return "";
    }
  }
  if (head.find(')') == std::string::npos || head.find('=') < head.find('(')) return "";
  size_t depth = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '(' && depth++ == 0) {
      size_t end = i;
      while (end > 0 && std::isspace(static_cast<unsigned char>(head[end - 1]))) --end;
      size_t start = end;
      while (start > 0 && word_char(head[start - 1])) --start;
      const std::string name = head.substr(start, end - start);
      if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return "";
      if (not_names().count(name)) {
        if (name == "operator") return "";
        continue;
      }
      if (start >= 1 && (head[start - 1] == ':' || head[start - 1] == '~')) return "";
      bool macro = true;
      for (char c : name) macro = macro && !std::islower(static_cast<unsigned char>(c));
      return macro ? "" : name;
    }
    if (head[i] == ')' && depth > 0) --depth;
  }
  return "";
}

// The functions that a source file's text defines at namespace scope, by their names with their
// named namespaces ("tarvo::web::port_number"): true for a helper (in an unnamed namespace, or
// declared static), false for a function the file gives the rest of the program.
std::map<std::string, bool> functions_in(const std::string& text) {
  const std::string code = code_of(text);
  struct Scope {
    enum { named, unnamed, other } kind;
    std::string name;
  };
  std::vector<Scope> scopes;
  std::map<std::string, bool> functions;
  std::string head;
  const auto at_namespace_scope = [&] {
    return std::none_of(scopes.begin(), scopes.end(),
                        [](const Scope& s) { return s.kind == Scope::other; });
  };
  const auto in_unnamed = [&] {
    return std::any_of(scopes.begin(), scopes.end(),
                       [](const Scope& s) { return s.kind == Scope::unnamed; });
  };
  for (char c : code) {
    if (c == '{') {
      std::istringstream words(head);
      std::vector<std::string> list;
      for (std::string word; words >> word;) list.push_back(word);
      const bool outer = at_namespace_scope();
      if (outer && !list.empty() && list.front() == "namespace") {
        if (list.size() == 1)
          scopes.push_back({Scope::unnamed, ""});
        else
          scopes.push_back({Scope::named, list[1]});
      } else if (outer && !list.empty() && list.front() == "extern") {
        scopes.push_back({Scope::named, ""});
      } else {
        const size_t first = head.find_first_not_of(" \t\n");
        if (outer && first != std::string::npos && head[first] != ',') {
          const std::string name = helper_defined_by(head);
          if (!name.empty() && name != "main") {
            std::string key;
            for (const Scope& s : scopes) {
              if (!s.name.empty()) key += s.name + "::";
            }
            const bool local =
                in_unnamed() || std::find(list.begin(), list.end(), "static") != list.end();
            functions[key + name] = functions[key + name] || local;
          }
        }
        scopes.push_back({Scope::other, ""});
      }
      head.clear();
    } else if (c == '}') {
      if (!scopes.empty()) scopes.pop_back();
      head.clear();
    } else if (c == ';') {
      head.clear();
    } else {
      head += c;
    }
  }
  return functions;
}

// The source files of a unit, in the order the unit includes them.
std::vector<fs::path> files_of_unit(const fs::path& unit) {
  std::vector<fs::path> files;
  std::istringstream lines(read_file(unit));
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("#include \"");
    if (open == std::string::npos) continue;
    const size_t start = open + 10;
    files.emplace_back(line.substr(start, line.rfind('"') - start));
  }
  return files;
}

TEST(UnityUnits, FunctionsAreFoundAtNamespaceScopeOnly) {
  const std::string text = R"(#include <x>
#define WRAP(x) { x }
namespace tarvo {
namespace {
// int commented(int) { return 0; }
const char* text = "} int in_string() {";
std::string pick(int a) { return R"x(})x"; }
template <typename T> T clamp(T v) requires(sizeof(T) > 1) { return v; }
struct Holder { int member() { return 1; } };
auto lambda = [](int x) { return x; };
int table[] = {1, 2};
TEST(Suite, Case) { local_call(); }
}  // namespace
static int counted(int n) { return n; }
int shared(int n) { return n; }
void Holder2::method() { int inner() ; }
Widget::Widget() : a_{1}, b_(2) {}
bool operator==(const A&, const A&) { return true; }
}  // namespace tarvo
)";
  EXPECT_EQ(functions_in(text), (std::map<std::string, bool>{{"tarvo::pick", true},
                                                             {"tarvo::clamp", true},
                                                             {"tarvo::counted", true},
                                                             {"tarvo::shared", false}}));
}

TEST(UnityUnits, NoHelperSharesItsNameWithAFunctionOfAnotherFileOfItsUnit) {
  size_t units = 0;
  std::vector<std::string> clashes;
  // Tests may add and remove files of their own below the build folder meanwhile.
  std::error_code error;
  fs::recursive_directory_iterator walk(TARVO_BINARY_DIR,
                                        fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path& unit = walk->path();
    if (walk->is_directory(error) &&
        (unit.filename() == "node_modules" || unit.filename() == "Testing")) {
      walk.disable_recursion_pending();
      continue;
    }
    if (unit.parent_path().filename() != "Unity" || unit.extension() != ".cxx") continue;
    ++units;
    std::map<std::string, std::vector<std::string>> files_by_name;
    std::set<std::string> helpers;
    for (const fs::path& file : files_of_unit(unit)) {
      const std::string shown = file.lexically_relative(TARVO_SOURCE_DIR).generic_string();
      for (const auto& [name, local] : functions_in(read_file(file))) {
        files_by_name[name].push_back(shown);
        if (local) helpers.insert(name);
      }
    }
    for (const std::string& helper : helpers) {
      const std::vector<std::string>& files = files_by_name[helper];
      if (files.size() < 2) continue;
      std::string line = helper + "():";
      for (const std::string& file : files) line += " " + file;
      clashes.push_back(line);
    }
  }
  std::string listing;
  for (const std::string& clash : clashes) listing += "\n  " + clash;
  EXPECT_TRUE(clashes.empty()) << "helpers named as a function of another file of their unit ("
                               << units
                               << " units); give one file's helpers a namespace of its own:"
                               << listing;
}

}  // namespace
}  // namespace tarvo
