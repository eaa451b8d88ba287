#include "http/templates.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo::http {
namespace {

class TemplatesTest : public testing::TempRootTest {
 protected:
  void write(const std::string& name, const std::string& text) {
    root_.write("/templates/" + name, text);
  }
  std::string folder() { return root_.path("/templates"); }
};

TEST_F(TemplatesTest, RendersValuesPartialsAndFilters) {
  write("_top.html", "<h1>{{title}}</h1>");
  write("page.html",
        "{{> _top}}{{#items}}[{{name}}]{{/items}}{{^missing}}none{{/missing}}"
        "{{#off}}hidden{{/off}}{{count}}|{{#upper}}{{name}}{{/upper}}");
  Templates templates(folder());
  TemplateFilters filters{{"upper", [](const std::string& text) { return "<" + text + ">"; }}};
  pyjson::Json context = {{"title", "a<b"},
                          {"items", {{{"name", "x"}}, {{"name", "y&"}}}},
                          {"off", nullptr},
                          {"count", 3},
                          {"name", "n\"m"}};
  EXPECT_EQ(templates.render("page.html", context, filters),
            "<h1>a&lt;b</h1>[x][y&amp;]none3|<n&quot;m>");
}

// Templates of subfolders are named by their path in the folder, pages and partials alike.
TEST_F(TemplatesTest, SubfolderTemplatesGoByTheirPath) {
  write("_top.html", "[top]");
  write("users/_row.html", "<tr>{{name}}</tr>");
  write("users/list.html", "{{> _top}}{{#rows}}{{> users/_row}}{{/rows}}");
  write("page.html", "{{> users/_row}}");
  Templates templates(folder());
  pyjson::Json context = {{"rows", {{{"name", "a"}}, {{"name", "b"}}}}, {"name", "c"}};
  EXPECT_EQ(templates.render("users/list.html", context), "[top]<tr>a</tr><tr>b</tr>");
  EXPECT_EQ(templates.render("page.html", context), "<tr>c</tr>");
  EXPECT_THROW(templates.render("list.html", context), TemplateError);
}

// Partials are included once when the set is read; a page is parsed once and its renders, on
// many threads at once and with filters, each see their own values.
TEST_F(TemplatesTest, NestedAndMissingPartialsAndRepeatedRendersOnThreads) {
  write("_inner.html", "<i>{{v}}</i>");
  write("_outer.html", "<o>{{> _inner}}{{>_gone}}</o>");
  write("page.html", "{{>  _outer }}|{{#wrap}}{{v}}{{/wrap}}");
  Templates templates(folder());
  TemplateFilters filters{{"wrap", [](const std::string& text) { return text; }}};
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        seen[t * 2 + round] = templates.render("page.html", {{"v", t * 10 + round}}, filters);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    for (int round = 0; round < 2; ++round) {
      std::string v = std::to_string(t * 10 + round);
      EXPECT_EQ(seen[t * 2 + round], "<o><i>" + v + "</i></o>|" + v);
    }
  }
}

// What a page may look up at the top of its context: the heads of its variable and section
// tags, its partials' included; comments, closing tags and partial tags name nothing.
TEST_F(TemplatesTest, NamesAreTheHeadsOfVariableAndSectionTags) {
  write("_part.html", "{{{raw}}}{{& amp }}");
  write("page.html", "{{> _part}}{{#items}}{{ user.name }}{{/items}}{{^none}}{{! note }}{{/none}}");
  Templates templates(folder());
  std::set<std::string, std::less<>> expected{"amp", "items", "none", "raw", "user"};
  EXPECT_EQ(*templates.names("page.html"), expected);
  EXPECT_THROW(templates.names("nope.html"), TemplateError);
}

TEST_F(TemplatesTest, MissingOrBrokenTemplatesThrow) {
  write("bad.html", "{{#open}}never closed");
  Templates templates(folder());
  EXPECT_TRUE(templates.has("bad.html"));
  EXPECT_THROW(templates.render("nope.html", {}), TemplateError);
  EXPECT_THROW(templates.render("bad.html", {}), TemplateError);
  EXPECT_THROW(templates.render("bad.html", {}), TemplateError);  // parsed once, still broken
  // A filter named by a variable tag is an error of that render alone.
  write("named.html", "[{{upper}}]");
  Templates named(folder());
  TemplateFilters upper{{"upper", [](const std::string& text) { return text; }}};
  EXPECT_THROW(named.render("named.html", {}, upper), TemplateError);
  EXPECT_EQ(named.render("named.html", {{"upper", "u"}}), "[u]");
  EXPECT_THROW(named.render("named.html", {}, upper), TemplateError);
}

}  // namespace
}  // namespace tarvo::http
