// A folder is a room one can take in: no folder of the program's sources (src/ and agent/) holds
// more than 60 source files (.cpp; a header goes with its source and is not counted). A folder
// that grows past it gives one of its concerns a folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMostSourcesInAFolder = 60;

// Each folder of `top` (itself included) with more than kMostSourcesInAFolder sources, shown as
// "<folder>: <count> sources".
std::vector<std::string> crowded_folders(const fs::path& top) {
  std::map<fs::path, std::size_t> counts;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_regular_file() && entry.path().extension() == ".cpp") {
      ++counts[entry.path().parent_path()];
    }
  }
  std::vector<std::string> found;
  for (const auto& [folder, count] : counts) {
    if (count <= kMostSourcesInAFolder) continue;
    found.push_back(folder.lexically_relative(top.parent_path()).generic_string() + ": " +
                    std::to_string(count) + " sources");
  }
  return found;
}

TEST(SourceFolderSizesTest, NoFolderHoldsMoreThanSixtySources) {
  for (const char* top : {"/src", "/agent"}) {
    std::string shown;
    for (const std::string& folder : crowded_folders(std::string(TARVO_SOURCE_DIR) + top)) {
      shown += "\n  " + folder;
    }
    EXPECT_TRUE(shown.empty()) << "give one concern of each a folder of its own:" << shown;
  }
}

class SourceFolderSizesFixtureTest : public testing::TempRootTest {};

TEST_F(SourceFolderSizesFixtureTest, TheSixtyFirstSourceOfAFolderCrowdsIt) {
  // 60 sources with their headers, other files, and more sources in a folder below: not crowded.
  for (int i = 0; i < 60; ++i) {
    root_.write("/src/users/part" + std::to_string(i) + ".cpp", "");
    root_.write("/src/users/part" + std::to_string(i) + ".hpp", "");
  }
  root_.write("/src/users/CMakeLists.txt", "");
  root_.write("/src/users/notes.txt", "");
  for (int i = 0; i < 5; ++i) root_.write("/src/users/token/part" + std::to_string(i) + ".cpp", "");
  EXPECT_TRUE(crowded_folders(root_.path("/src")).empty());

  root_.write("/src/users/part60.cpp", "");
  EXPECT_EQ(crowded_folders(root_.path("/src")), std::vector<std::string>{"src/users: 61 sources"});
}

}  // namespace
}  // namespace tarvo
