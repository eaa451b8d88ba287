#include "http/templates.hpp"

#include <gtest/gtest.h>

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

TEST_F(TemplatesTest, MissingOrBrokenTemplatesThrow) {
  write("bad.html", "{{#open}}never closed");
  Templates templates(folder());
  EXPECT_TRUE(templates.has("bad.html"));
  EXPECT_THROW(templates.render("nope.html", {}), TemplateError);
  EXPECT_THROW(templates.render("bad.html", {}), TemplateError);
}

}  // namespace
}  // namespace tarvo::http
