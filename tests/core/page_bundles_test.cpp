#include "core/page_bundles.hpp"

#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "support/temp_root.hpp"

namespace tarvo::core {
namespace {

class PageBundlesTest : public testing::TempRootTest {
 protected:
  void SetUp() override { timeutil::use_manual_clock(1700000000); }
  void TearDown() override { timeutil::use_system_clock(); }
  std::string folder() const { return root_.path("/static"); }
  void manifest(std::string_view text) const { root_.write("/static/bundles/manifest.json", text); }
};

// The manifest's files as addresses; a rewritten manifest is seen once a second has passed
// since it was last examined.
TEST_F(PageBundlesTest, NamesTheManifestsFilesAndSeesAChangeWithinASecond) {
  manifest(R"({"users_js": "bundles/users-0a1b.js", "panel_css": "bundles/panel-XY.css"})");
  EXPECT_EQ(*page_bundles(folder()), pyjson::loads(R"({"users_js": "/static/bundles/users-0a1b.js",
                                                       "panel_css": "/static/bundles/panel-XY.css"})"));
  manifest(R"({"users_js": "bundles/users-ffff-and-longer.js"})");
  timeutil::advance(0.5);
  EXPECT_EQ((*page_bundles(folder()))["users_js"], "/static/bundles/users-0a1b.js");
  timeutil::advance(0.6);
  EXPECT_EQ(*page_bundles(folder()),
            pyjson::loads(R"({"users_js": "/static/bundles/users-ffff-and-longer.js"})"));
}

// A page still renders when the bundles were not built or their manifest is damaged: it names
// none, and a manifest written later is read.
TEST_F(PageBundlesTest, AMissingOrDamagedManifestNamesNothing) {
  EXPECT_EQ(*page_bundles(folder()), pyjson::Json::object());
  for (std::string_view text : {"{\"users_js\": ", "[\"bundles/users.js\"]", ""}) {
    manifest(text);
    timeutil::advance(1.1);
    EXPECT_EQ(*page_bundles(folder()), pyjson::Json::object()) << text;
  }
  manifest(R"({"users_js": "bundles/users-1.js", "odd": 3})");
  timeutil::advance(1.1);
  EXPECT_EQ(*page_bundles(folder()),
            pyjson::loads(R"({"users_js": "/static/bundles/users-1.js"})"));
}

TEST(ContentNamedStaticFile, OnlyTheBundlesFilesButTheirManifest) {
  const std::pair<std::string_view, bool> cases[] = {
      {"bundles/users-0123abcd.js", true},
      {"bundles/fa-solid-900-5ZUYHGA7.woff2", true},
      {"bundles/manifest.json", false},
      {"bundles/", false},
      {"style.css", false},
      {"users/list.js", false},
      {"img/bundles/x.png", false},
      {"bundles/../style.css", false},
      {"bundles/sub/x.js", false},
      {"bundles/.hidden", false},
  };
  for (const auto& [name, kept] : cases) EXPECT_EQ(content_named_static_file(name), kept) << name;
}

}  // namespace
}  // namespace tarvo::core
