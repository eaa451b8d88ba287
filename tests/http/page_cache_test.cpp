#include "http/page_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_root.hpp"

namespace tarvo::http {
namespace {

class PageCacheTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    root_.write("/templates/_top.html", "<h1>{{title}}</h1>");
    root_.write("/templates/page.html",
                "{{> _top}}<input value=\"{{token}}\">{{{token}}}{{#flashes}}<p>{{text}}</p>"
                "{{/flashes}}{{#token}}on{{/token}}|{{#upper}}{{title}}{{/upper}}");
    templates_.emplace(root_.path("/templates"));
  }
  std::string fresh(const pyjson::Json& context, const TemplateFilters& filters = {}) {
    return templates_->render("page.html", context, filters);
  }
  std::optional<Templates> templates_;
};

// Each request gets the page a render of its own context gives, its token included, while the
// page is rendered once per distinct context.
TEST_F(PageCacheTest, KeptPagesGiveWhatAFreshRenderGives) {
  PageCache cache;
  const TemplateFilters unused{{"jalali", [](const std::string& text) { return text; }}};
  const PageCache::FilterMaker make_unused = [&unused] { return unused; };
  struct Case {
    std::string token;
    std::string title;
    bool flash;
    std::size_t kept_after;
  };
  const std::vector<Case> cases = {
      {"ab12", "Panel", false, 1},   {"cd34", "Panel", false, 1},  // the same context
      {"ef56", "Panel", true, 2},    {"ef56", "Other", false, 3},  // other contexts
      {"a<b&\"", "Panel", false, 3},  // escaped by the template: rendered afresh, not kept
      {"", "Panel", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + c.title);
    pyjson::Json context = {{"title", c.title}, {"token", c.token}};
    context["flashes"] =
        c.flash ? pyjson::Json::array({{{"text", "Saved <ok>"}}}) : pyjson::Json::array();
    const pyjson::Json before = context;
    EXPECT_EQ(cache.render(*templates_, "page.html", context, "token", make_unused), fresh(before));
    EXPECT_EQ(context, before);
    EXPECT_EQ(cache.size(), c.kept_after);
  }
}

// A page that runs a filter may show anything the filter reads, so it is never kept; nor is a
// context without the slot. Past its capacity the cache starts over.
TEST_F(PageCacheTest, FilteredPagesAreNotKeptAndTheCapacityHolds) {
  PageCache cache(2);
  int calls = 0;
  const PageCache::FilterMaker upper = [&calls] {
    return TemplateFilters{
        {"upper", [&calls](const std::string& text) { return std::to_string(++calls) + text; }}};
  };
  pyjson::Json context = {{"title", "T"}, {"token", "x1"}, {"upper", true}};
  EXPECT_EQ(cache.render(*templates_, "page.html", context, "token", upper),
            "<h1>T</h1><input value=\"x1\">x1on|1T");
  EXPECT_EQ(cache.render(*templates_, "page.html", context, "token", upper),
            "<h1>T</h1><input value=\"x1\">x1on|2T");
  EXPECT_EQ(cache.size(), 0u);
  pyjson::Json no_slot = {{"title", "T"}};
  EXPECT_EQ(cache.render(*templates_, "page.html", no_slot, "token"), fresh(no_slot));
  EXPECT_EQ(cache.size(), 0u);
  for (const char* title : {"a", "b", "c"}) {
    pyjson::Json page = {{"title", title}, {"token", "t"}};
    EXPECT_EQ(cache.render(*templates_, "page.html", page, "token"), fresh(page));
  }
  EXPECT_EQ(cache.size(), 1u);  // two kept, then dropped for the third
}

}  // namespace
}  // namespace tarvo::http
