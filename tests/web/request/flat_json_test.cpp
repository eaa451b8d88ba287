#include "web/request/flat_json.hpp"

#include <gtest/gtest.h>

#include "http/response.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

TEST(FlatJsonTest, WritesWhatResponseJsonWrites) {
  Json tree = Json::object();
  tree["zeta"] = "plain";
  tree["Alpha"] = "caf\u00e9 \"quoted\" \\ \n tab\t \U0001F600";
  tree["count"] = int64_t{-42};
  tree["ratio"] = 10.0;
  tree["small"] = 1e-05;
  tree["flag"] = false;
  tree["none"] = nullptr;
  tree["nested"] = Json({{"b", 1}, {"a", {1, "x"}}});
  tree["_under"] = true;

  FlatJson flat;
  flat.add("zeta", "plain")
      .add("Alpha", tree["Alpha"].get<std::string>())
      .add("count", int64_t{-42})
      .add("ratio", 10.0)
      .add("small", std::optional<double>(1e-05))
      .add("flag", false)
      .add("none", std::optional<std::string>())
      .add_raw("nested", compact_json(tree["nested"]))
      .add("_under", true);
  std::string text;
  flat.write_to(text);
  EXPECT_EQ(text + "\n", http::Response::json(tree).body);

  // Reused for another record: only the new fields.
  flat.clear();
  flat.add("b", std::optional<int>(3)).add("a", std::optional<int>());
  text.clear();
  flat.write_to(text);
  EXPECT_EQ(text, R"({"a":null,"b":3})");
}

}  // namespace
}  // namespace tarvo::web
