// The page filters as templates apply them: sections around the text they rewrite.
#include "web/request/page_filters.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_root.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

class PageFiltersTest : public testing::TempRootTest {
 protected:
  // Each call writes the page anew and builds its own Templates, so nothing carries over from an
  // earlier render.
  std::string render(const std::string& page, const Json& context) {
    root_.write("/tpl/page.html", page);
    http::Templates templates(root_.path("/tpl"));
    return templates.render("page.html", context, page_filters("gregorian"));
  }
};

// 1073741824000 is 1000 * 1024^3, so it shows as 1000 / 1024 = 0.9766, rounded to 0.98 TB: the
// unit moves up before 1024 GB are reached. The blanks around `{{up}}` are dropped, and null reads
// as zero.
TEST_F(PageFiltersTest, FormatBytesOfTheSectionText) {
  Json context = {{"down", 1536}, {"up", 1073741824000}, {"none", nullptr}, {"zero", 0}};
  EXPECT_EQ(render("{{#format_bytes}}{{down}}{{/format_bytes}}|"
                   "{{#format_bytes}} {{up}} {{/format_bytes}}|"
                   "{{#format_bytes}}{{none}}{{/format_bytes}}|"
                   "{{#format_bytes}}{{zero}}{{/format_bytes}}",
                   context),
            "1.5 KB|0.98 TB|0 B|0 B");
  EXPECT_THROW(format_bytes_text("12 apples"), std::invalid_argument);
}

// Double braces escape the text and triple braces leave it raw, yet both must end up escaped
// exactly once. An object, broken JSON and a missing value each give an empty list instead of an
// error.
TEST_F(PageFiltersTest, FromJsonWritesTheListEscaped) {
  Json context = {{"list", R"(["<b>", "o'k", 3])"}, {"object", R"({"a": 1})"}, {"broken", "[1,"}};
  std::string escaped = "[&quot;&lt;b&gt;&quot;, &quot;o&#x27;k&quot;, 3]";
  EXPECT_EQ(render("{{#from_json}}{{list}}{{/from_json}}|{{#from_json}}{{{list}}}{{/from_json}}|"
                   "{{#from_json}}{{object}}{{/from_json}}|{{#from_json}}{{broken}}{{/from_json}}|"
                   "{{#from_json}}{{missing}}{{/from_json}}",
                   context),
            escaped + "|" + escaped + "|[]|[]|[]");
}

// 1048576 / 1024^2 = 1.0; under the "gregorian" setting the date passes through unchanged.
TEST_F(PageFiltersTest, EarlierFiltersStayRegistered) {
  Json context = {{"bytes", 1048576}, {"when", "2024-03-20 12:00:00"}};
  EXPECT_EQ(render("{{#bytes_to_mb}}{{bytes}}{{/bytes_to_mb}}|"
                   "{{#jalali_date}}{{when}}{{/jalali_date}}",
                   context),
            "1.0|2024-03-20 12:00:00");
}

}  // namespace
}  // namespace tarvo::web
