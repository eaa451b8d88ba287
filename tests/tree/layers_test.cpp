// The rooms of src/ (each folder below src/, and each back end of src/protocols/) stand on
// floors: a file includes headers of its own room or of rooms below it, so no chain of includes
// leads from a room back into itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::string room_of(const fs::path& relative) {
  auto part = relative.begin();
  std::string room = part->string();
  if (room == "protocols" && std::next(part) != relative.end()) {
    room += "/" + std::next(part)->string();
  }
  return room;
}

// For every room the rooms it includes from, each with one include line that shows it.
std::map<std::string, std::map<std::string, std::string>> include_graph(const fs::path& src) {
  static const std::regex include_line(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::map<std::string, std::map<std::string, std::string>> graph;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) {
      continue;
    }
    const fs::path relative = path.lexically_relative(src);
    if (relative.parent_path().empty()) continue;
    const std::string from = room_of(relative);
    std::ifstream in(path);
    std::string line;
    std::smatch found;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, found, include_line)) continue;
      const fs::path target = found[1].str();
      if (!fs::is_regular_file(src / target) || target.parent_path().empty()) continue;
      const std::string to = room_of(target);
      if (to != from) graph[from].try_emplace(to, relative.generic_string() + ": " + line);
    }
  }
  return graph;
}

// A chain of includes that comes back to the room it left, each step with its include line;
// empty when there is none.
std::vector<std::string> include_circle(const fs::path& src) {
  const auto graph = include_graph(src);
  std::map<std::string, int> state;  // 1: on the path being walked, 2: done
  std::vector<std::string> path;
  std::vector<std::string> circle;
  std::function<bool(const std::string&)> walk = [&](const std::string& room) {
    state[room] = 1;
    path.push_back(room);
    auto edges = graph.find(room);
    if (edges != graph.end()) {
      for (const auto& [next, shown] : edges->second) {
        if (state[next] == 1) {
          auto start = std::find(path.begin(), path.end(), next);
          for (auto it = start; it != path.end(); ++it) {
            const std::string& to = std::next(it) == path.end() ? next : *std::next(it);
            circle.push_back(*it + " -> " + to + "  (" + graph.at(*it).at(to) + ")");
          }
          return true;
        }
        if (state[next] == 0 && walk(next)) return true;
      }
    }
    path.pop_back();
    state[room] = 2;
    return false;
  };
  for (const auto& [room, edges] : graph) {
    if (state[room] == 0 && walk(room)) break;
  }
  return circle;
}

TEST(SourceLayersTest, NoIncludeLeadsBackIntoItsRoom) {
  const std::vector<std::string> circle = include_circle(std::string(TARVO_SOURCE_DIR) + "/src");
  std::string shown;
  for (const std::string& step : circle) shown += "\n  " + step;
  EXPECT_TRUE(circle.empty()) << "an include circle between rooms of src/:" << shown;
}

class SourceLayersFixtureTest : public testing::TempRootTest {};

TEST_F(SourceLayersFixtureTest, ACircleIsFoundAndShown) {
  root_.write("/src/low/a.hpp", "#include \"base/b.hpp\"\n");
  root_.write("/src/low/a.cpp", "#include \"low/a.hpp\"\n#include <vector>\n");
  root_.write("/src/base/b.hpp", "// base\n");
  root_.write("/src/protocols/one/c.hpp", "#include \"low/a.hpp\"\n");
  root_.write("/src/protocols/two/d.hpp", "#include \"protocols/one/c.hpp\"\n");
  EXPECT_TRUE(include_circle(root_.path("/src")).empty());

  root_.write("/src/low/e.cpp", "  #  include \"protocols/two/d.hpp\"\n");
  const std::vector<std::string> circle = include_circle(root_.path("/src"));
  ASSERT_EQ(circle.size(), 3u);
  std::string all;
  for (const std::string& step : circle) all += step + "\n";
  EXPECT_NE(all.find("low -> protocols/two  (low/e.cpp:   #  include \"protocols/two/d.hpp\")"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("protocols/two -> protocols/one"), std::string::npos) << all;
  EXPECT_NE(all.find("protocols/one -> low"), std::string::npos) << all;
}

}  // namespace
}  // namespace tarvo
