#include "http/templates.hpp"

#include <gtest/gtest.h>

#include <kainjow/mustache.hpp>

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

namespace km = kainjow::mustache;

// The engine's own form of a context, copied whole: what a render over the context must match.
km::data copied(const pyjson::Json& value) {
  switch (value.type()) {
    case pyjson::Json::value_t::object: {
      km::data out{km::data::type::object};
      for (const auto& [key, member] : value.items()) out.set(key, copied(member));
      return out;
    }
    case pyjson::Json::value_t::array: {
      km::data out{km::data::type::list};
      for (const auto& member : value) out.push_back(copied(member));
      return out;
    }
    case pyjson::Json::value_t::boolean:
      return km::data{value.get<bool>() ? km::data::type::bool_true : km::data::type::bool_false};
    case pyjson::Json::value_t::null:
      return km::data{km::data::type::bool_false};
    case pyjson::Json::value_t::string:
      return km::data{value.get<std::string>()};
    default:
      return km::data{value.dump()};
  }
}

// Values read where they stand give the page a copy of the whole context gives: lookups from
// the innermost section outwards, dotted names, the current item, truth of each kind of
// value, filters in front of the top's members but behind a section's, and blank lines left
// by section tags and by a filter's, members of larger objects in rows alike and unlike,
// escaping.
TEST_F(TemplatesTest, ValuesReadInPlaceRenderAsACopyOfThem) {
  pyjson::Json context = {
      {"title", "t<"},
      {"name", "top"},
      {"user", {{"name", "u"}, {"plan", {{"gb", 10}, {"name", "p"}}}}},
      {"rows", {{{"name", "r1"}, {"gb", 1}}, {{"id", 2}}, {{"upper", "own"}}}},
      {"tags", {"a", "b&"}},
      {"grid", {{1, 2}, pyjson::Json::array(), {3}}},
      {"none", pyjson::Json::array()},
      {"empty", ""},
      {"zero", 0},
      {"off", false},
      {"nil", nullptr},
      {"obj", pyjson::Json::object()},
      {"upper", "shadowed"},
      {"quote", "a&b\"c'd<e>"},
  };
  // Rows of more than eight members: alike, in another order, one short, one longer.
  pyjson::Json wide = pyjson::Json::array();
  for (int row = 0; row < 4; ++row) {
    pyjson::Json item = pyjson::Json::object();
    const int count = row == 2 ? 9 : row == 3 ? 11 : 10;
    for (int k = 0; k < count; ++k) {
      const int key = row == 1 ? count - 1 - k : k;
      item["k" + std::to_string(key)] = std::to_string(row) + "." + std::to_string(key);
    }
    wide.push_back(item);
  }
  context["wide"] = wide;
  context["k9"] = "top9";
  const std::vector<std::string> pages = {
      "{{#wide}}[{{k0}}{{k5}}{{k9}}{{k10}}{{title}}]{{/wide}}",
      "{{title}}|{{{title}}}|{{&title}}|{{missing}}|{{user}}|{{rows}}",
      "{{#rows}}[{{name}}:{{gb}}:{{id}}:{{title}}]{{/rows}}",
      "{{user.name}}/{{user.plan.gb}}/{{user.plan.missing}}/{{#user}}{{plan.name}}{{name}}{{/"
      "user}}",
      "{{#user.plan}}{{name}}-{{user.name}}-{{title}}{{/user.plan}}",
      "{{#tags}}<{{.}}>{{/tags}}{{#grid}}({{#.}}{{.}},{{/.}}){{/grid}}",
      "{{#empty}}E{{/empty}}{{#zero}}Z{{zero}}{{/zero}}{{#off}}F{{/off}}{{^off}}!F{{/off}}",
      "{{#nil}}N{{/nil}}{{^nil}}!N{{/nil}}{{#none}}L{{/none}}{{^none}}!L{{/none}}",
      "{{#obj}}O{{name}}{{/obj}}{{^obj}}!O{{/obj}}{{^missing}}!M{{/missing}}{{#title}}{{.}}{{/"
      "title}}",
      "{{#upper}}{{name}}{{/upper}}|{{#rows}}{{#upper}}in{{/upper}}{{/rows}}|{{upper.x}}",
      "a\n{{#rows}}\n  {{name}}\n{{/rows}}\n{{^off}}\nb\n{{/off}}\nc\n",
      "{{#user}}{{#upper}}{{plan.name}}{{title}}{{/upper}}{{/user}}",
      "{{=<% %>=}}<%name%>{{name}}<%#rows%><%name%><%/rows%>",
      "  {{#upper}}\n x {{name}}\n  {{/upper}}\r\n{{! c }}\n\t{{^rows}}\t\n{{/rows}}\t\nend",
      "{{#rows}}{{{quote}}}|{{quote}}|{{&quote}}<>&\"'{{/rows}}\r\n  {{#off}}\r\n{{/off}}  ",
      " {{#upper}} {{#rows}}\n{{name}}\n{{/rows}} {{/upper}} \n{{#upper}}{{/upper}}",
  };
  for (std::size_t i = 0; i < pages.size(); ++i) write("p" + std::to_string(i) + ".html", pages[i]);
  Templates templates(folder());
  TemplateFilters filters{{"upper", [](const std::string& text) { return "^" + text + "^"; }}};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    km::data expected_data = copied(context);
    expected_data.set("upper", km::lambda2([&](const std::string& text, const km::renderer& r) {
                        return filters["upper"](r(text, false));
                      }));
    km::mustache reference(pages[i]);
    ASSERT_TRUE(reference.is_valid()) << pages[i];
    EXPECT_EQ(templates.render("p" + std::to_string(i) + ".html", context, filters),
              reference.render(expected_data))
        << pages[i];
  }
}

// Pages made at random from texts, blanks, line breaks, variables, comments and nested
// sections (lists, objects, truth values, a filter) render as the library renders them, lines
// left out where it leaves them out included.
TEST_F(TemplatesTest, RandomPagesRenderAsTheLibraryRendersThem) {
  const pyjson::Json context = {
      {"name", "top"},
      {"quote", "a&b\"c'<>"},
      {"rows", {{{"name", "r1"}}, {{"name", "r2"}, {"off", true}}}},
      {"user", {{"name", "u"}}},
      {"tags", {"t1", "t2"}},
      {"none", pyjson::Json::array()},
      {"off", false},
      {"empty", ""},
      {"count", 3},
      {"ratio", 1.5},
  };
  const std::vector<std::string> leaves = {"a",         " ",         "\t",           "\n",
                                           "\r\n",      "{{name}}",  "{{{quote}}}",  "{{&quote}}",
                                           "{{quote}}", "{{.}}",     "{{! note }}",  "{{missing}}",
                                           "{{count}}", "{{ratio}}", "{{user.name}}"};
  const std::vector<std::string> sections = {
      "#rows", "^rows",  "#off",     "^off",   "#user",  "#tags",      "#none",
      "^none", "#empty", "^missing", "#upper", "#count", "#user.name", "^user.none"};
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  auto make = [&](auto& self, int depth) -> std::string {
    std::string text;
    for (std::uint32_t n = next(7); n-- > 0;) {
      if (depth < 3 && next(4) == 0) {
        const std::string& open = sections[next(sections.size())];
        text += "{{" + open + "}}" + self(self, depth + 1) + "{{/" + open.substr(1) + "}}";
      } else {
        text += leaves[next(leaves.size())];
      }
    }
    return text;
  };
  std::vector<std::string> pages;
  for (int i = 0; i < 2000; ++i) pages.push_back(make(make, 0));
  for (std::size_t i = 0; i < pages.size(); ++i) write("r" + std::to_string(i) + ".html", pages[i]);
  Templates templates(folder());
  TemplateFilters filters{{"upper", [](const std::string& text) { return "^" + text + "^"; }}};
  km::data expected_data = copied(context);
  expected_data.set("upper", km::lambda2([&](const std::string& text, const km::renderer& r) {
                      return filters["upper"](r(text, false));
                    }));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    km::mustache reference(pages[i]);
    ASSERT_TRUE(reference.is_valid()) << pages[i];
    ASSERT_EQ(templates.render("r" + std::to_string(i) + ".html", context, filters),
              reference.render(expected_data))
        << pyjson::Json(pages[i]).dump();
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
