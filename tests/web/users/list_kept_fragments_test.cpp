// The fixed markup the user-list pages keep once rendered: each kept template holds no tag
// that a render over an empty context would lose, and the pages put each one in by its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "web/users/list_pages.hpp"

namespace tarvo::web {
namespace {

std::string template_text(const std::string& file) {
  std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/templates/" + file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UserListKeptFragments, HoldNoTagsAndArePutInByName) {
  const std::string pages = template_text("index.html") + template_text("settings/_view.html");
  for (std::string_view name : user_list_kept_fragments()) {
    std::string file(name);
    std::string text = template_text(file + ".html");
    ASSERT_FALSE(text.empty()) << file;
    // Comments render as nothing wherever they are; any other tag would be lost.
    std::string open_tags;
    for (size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
      if (text.compare(at, 3, "{{!") != 0) open_tags += text.substr(at, 40) + "\n";
    }
    EXPECT_EQ(open_tags, "") << file;
    // In the page the name's folder separator is a dot (kept.users._devices_dialog).
    std::string key = file;
    std::replace(key.begin(), key.end(), '/', '.');
    EXPECT_NE(pages.find("{{{kept." + key + "}}}"), std::string::npos) << file;
    EXPECT_EQ(pages.find("{{> " + file + "}}"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace tarvo::web
