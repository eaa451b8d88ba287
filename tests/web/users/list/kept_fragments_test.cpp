// The fixed markup the user-list pages keep once rendered: each kept template names no value
// but the fixed ones that every page has alike, the pages mark each one's place by its name,
// and each role's page gets them in one script the browser keeps under the address of its
// version.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "http/session.hpp"
#include "http/templates.hpp"
#include "support/temp_root.hpp"
#include "web/request/template_globals.hpp"
#include "web/users/list/pages.hpp"

namespace tarvo::web {
namespace {

std::string template_text(const std::string& file) {
  std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/templates/" + file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UserListKeptFragments, HoldNoTagsAndArePutInByName) {
  const std::string pages = template_text("index.html") + template_text("settings/_view.html") +
                            template_text("subpage/_app_links_dialog.html");
  const pyjson::Json& fixed = fixed_template_values();
  for (std::string_view name : user_list_kept_fragments()) {
    std::string file(name);
    std::string text = template_text(file + ".html");
    ASSERT_FALSE(text.empty()) << file;
    // Comments render as nothing wherever they are, and a section of a fixed value as that
    // value, its items' fields included; any other tag would be lost.
    std::string open_tags;
    std::string in_fixed;  // the fixed section open now
    for (size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
      if (text.compare(at, 3, "{{!") == 0) continue;
      const char kind = text[at + 2];
      const std::string tag = text.substr(at + 3, text.find("}}", at) - at - 3);
      if (in_fixed.empty() && kind == '#' && fixed.contains(tag)) {
        in_fixed = tag;
      } else if (!in_fixed.empty() && kind == '/' && tag == in_fixed) {
        in_fixed.clear();
      } else if (in_fixed.empty()) {
        open_tags += text.substr(at, 40) + "\n";
      }
    }
    EXPECT_EQ(open_tags, "") << file;
    // In the page the name's folder separator is a dot (kept.users._devices_dialog).
    std::string key = file;
    std::replace(key.begin(), key.end(), '/', '.');
    EXPECT_NE(pages.find("{{{kept." + key + "}}}"), std::string::npos) << file;
    EXPECT_EQ(pages.find("{{> " + file + "}}"), std::string::npos) << file;
  }
}

class KeptMarkupScriptTest : public testing::TempRootTest {
 protected:
  KeptMarkupScriptTest()
      : database_([this] {
          db::Options o;
          o.sqlite_path = root_.path("/users.db");
          return o;
        }()),
        sessions_("kept-secret"),
        templates_(std::string(TARVO_SOURCE_DIR) + "/templates"),
        panel_(database_, sessions_, templates_, std::string(TARVO_SOURCE_DIR) + "/static") {}

  http::Response get(const std::string& file, const std::string& query,
                     const std::string& if_none_match = "", const std::string& encodings = "") {
    http::Request request;
    request.set_target("/kept/" + file + query);
    if (!if_none_match.empty()) request.headers.add("If-None-Match", if_none_match);
    if (!encodings.empty()) request.headers.add("Accept-Encoding", encodings);
    return kept_markup_script(request, panel_, file);
  }

  db::Database database_;
  http::Sessions sessions_;
  http::Templates templates_;
  Panel panel_;
};

TEST_F(KeptMarkupScriptTest, PutsTheMarkupInAndIsKeptUnderItsVersion) {
  const std::string name = "users/_renew_dialog";
  const std::vector<std::string_view> names = {name, "_confirm_dialog"};
  const Panel::KeptScript& script = panel_.kept_script("a_page", names);
  ASSERT_EQ(script.version.size(), 16u);
  EXPECT_EQ(panel_.kept_script_tag("a_page", names),
            "<script src=\"/kept/a_page.js?v=" + script.version + "\"></script>");
  EXPECT_EQ(Panel::kept_place(name), "<template data-kept=\"users/_renew_dialog\"></template>");
  // The markups by name in the script text, each a JSON string put in before its place.
  const std::string& markup = panel_.kept_fragment(name);
  EXPECT_NE(markup.find("id=\"renew-modal\""), std::string::npos);
  EXPECT_NE(script.text.find("\"users/_renew_dialog\":" + pyjson::Json(markup).dump()),
            std::string::npos);
  EXPECT_NE(script.text.find("\"_confirm_dialog\":" +
                             pyjson::Json(panel_.kept_fragment("_confirm_dialog")).dump()),
            std::string::npos);
  EXPECT_NE(script.text.find("insertAdjacentHTML(\"beforebegin\""), std::string::npos);
}

// Each role's page has its script: the main admin's holds every kept fragment, a sub-admin's
// the shared ones alone.
TEST_F(KeptMarkupScriptTest, EachRolesScriptIsServedAndKeptUnderItsVersion) {
  const std::string main_file = user_list_kept_script_file(true);
  const std::string sub_file = user_list_kept_script_file(false);
  ASSERT_NE(main_file, sub_file);
  http::Response main_page = get(main_file, "");
  http::Response sub_page = get(sub_file, "");
  ASSERT_EQ(main_page.status, 200);
  ASSERT_EQ(sub_page.status, 200);
  for (std::string_view name : user_list_kept_fragments()) {
    EXPECT_NE(main_page.body.find("\"" + std::string(name) + "\":"), std::string::npos) << name;
  }
  EXPECT_NE(sub_page.body.find("\"users/_download_dialog\":"), std::string::npos);
  EXPECT_EQ(sub_page.body.find("\"nodes/_add_dialog\":"), std::string::npos);

  const std::string etag = main_page.headers.value("ETag");
  ASSERT_EQ(etag.size(), 18u) << etag;
  const std::string version = etag.substr(1, 16);
  http::Response current = get(main_file, "?v=" + version);
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(current.body, main_page.body);
  EXPECT_EQ(current.headers.value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(current.headers.value("Cache-Control"), "public, max-age=31536000, immutable");
  // Under an older version's address it is sent, but asked for again next time.
  http::Response stale = get(main_file, "?v=0123456789abcdef");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.headers.value("Cache-Control"), "no-cache");
  http::Response unchanged = get(main_file, "", etag);
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(get(main_file, "", "\"other\"").status, 200);

  // Gzipped to a client that takes it, under a tag of its own.
  const Panel::KeptScript& script =
      panel_.kept_script(main_file.substr(0, main_file.size() - 3), user_list_kept_fragments());
  http::Response packed = get(main_file, "?v=" + version, "", "gzip, br");
  EXPECT_EQ(packed.headers.value("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.headers.value("Vary"), "Accept-Encoding");
  EXPECT_TRUE(packed.body == script.gzipped);
  EXPECT_TRUE(packed.body.starts_with("\x1f\x8b"));
  EXPECT_LT(packed.body.size() * 4, main_page.body.size());
  const std::string packed_tag = packed.headers.value("ETag");
  EXPECT_NE(packed_tag, etag);
  EXPECT_EQ(get(main_file, "", packed_tag, "gzip").status, 304);
  EXPECT_EQ(get(main_file, "", packed_tag).status, 200);
}

// A kept fragment that names a fixed value holds it: the app-links form has every app's row.
TEST_F(KeptMarkupScriptTest, RendersTheFixedValues) {
  const std::string& markup = panel_.kept_fragment("subpage/_app_links_form");
  int apps = 0;
  for (const auto& group : fixed_template_values()["subpage_app_link_groups"]) {
    EXPECT_NE(markup.find(group["platform"].get<std::string>()), std::string::npos);
    for (const auto& link : group["links"]) {
      const std::string key = link["key"].get<std::string>();
      EXPECT_NE(markup.find("data-key=\"" + key + "\""), std::string::npos) << key;
      EXPECT_NE(markup.find("id=\"app-link-" + key + "\""), std::string::npos) << key;
      ++apps;
    }
  }
  EXPECT_GT(apps, 10);
}

TEST_F(KeptMarkupScriptTest, OnlyTheRolesScriptsAreServed) {
  const std::vector<std::string> files = {"users/_renew_dialog.js",
                                          "users/_renew_dialog",
                                          "index.html",
                                          "_confirm_dialog.js",
                                          "../templates/_confirm_dialog.js",
                                          user_list_kept_script_file(true) + ".js",
                                          "a_page.js",
                                          ""};
  for (const std::string& file : files) EXPECT_EQ(get(file, "").status, 404) << file;
}

}  // namespace
}  // namespace tarvo::web
