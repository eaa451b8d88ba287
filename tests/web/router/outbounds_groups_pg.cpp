// The router's load balancers: the list with the outbounds offered as members, the additions
// refused before anything is stored, one stored as sent and applied, one that sing-box rejects
// and leaves nothing, and a deletion that clears what named it.
#include <string>
#include <vector>

#include "routing_outbounds_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using nlohmann::json;

class RoutingGroupsTest : public RoutingOutboundsTest {
 protected:
  RouteReply add_group(const Fields& form) { return post("/api/routing/groups/add", form); }
  std::vector<core::RoutingGroup> groups() {
    db::UnitOfWork uow(database());
    return core::routing_groups().select(uow, "ORDER BY id");
  }
};

TEST_P(RoutingGroupsTest, ListOffersTheActiveOutboundsAsMembers) {
  RouteReply empty = get("/api/routing/groups/list");
  EXPECT_EQ(empty.json["groups"], json::array());
  EXPECT_EQ(empty.json["available_nodes"], json::array());
  EXPECT_NE(empty.json["html"].get<std::string>().find("No load balancers yet"), std::string::npos);

  const int64_t on = node("on");
  node("off", /*active=*/false);
  const int64_t first = group("first <lb>", R"(["on", "off"])");
  timeutil::advance(1);
  const int64_t second = group("second", R"(["on"])");
  RouteReply listed = get("/api/routing/groups/list");
  EXPECT_EQ(listed.json["success"], true);
  EXPECT_EQ(
      listed.json["groups"],
      json::parse(R"([{"id": )" + std::to_string(second) +
                  R"(, "name": "second", "node_tags": ["on"]}, {"id": )" + std::to_string(first) +
                  R"(, "name": "first <lb>", "node_tags": ["on", "off"]}])"));
  ASSERT_EQ(listed.json["available_nodes"].size(), 1u);
  EXPECT_EQ(listed.json["available_nodes"][0]["id"], on);
  EXPECT_EQ(listed.json["available_nodes"][0]["delay_ms"], nullptr);
  const std::string html = listed.json["html"];
  EXPECT_NE(html.find("first &lt;lb&gt;"), std::string::npos);
  EXPECT_LT(html.find("data-name=\"second\""), html.find("data-name=\"first &lt;lb&gt;\""));
}

TEST_P(RoutingGroupsTest, AddRefusesBadInputAndStoresTheTagsAsSent) {
  group("taken", R"(["x"])");
  const std::string required = "Name and at least one outbound are required.";
  struct Case {
    const char* name;
    Fields form;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no fields", {}, required},
      {"blank name", {{"name", "  "}, {"node_tags", "a"}}, required},
      {"no member", {{"name", "lb"}}, required},
      {"name too wide",
       {{"name", std::string(51, 'n')}, {"node_tags", "a"}},
       "Load balancer name is longer than 50 characters."},
      {"taken name",
       {{"name", " taken "}, {"node_tags", "a"}},
       "A load balancer named \"taken\" already exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_group(c.form).json, json({{"success", false}, {"message", c.message}}));
  }
  EXPECT_EQ(groups().size(), 1u);
  EXPECT_EQ(applies(), 0);

  // Members as sent: repeats, empty texts and unknown tags kept; a name differing in case only.
  RouteReply added = add_group({{"name", " Taken "},
                                {"node_tags", "b"},
                                {"node_tags", ""},
                                {"node_tags", "b"},
                                {"node_tags", "d\u00e9j\u00e0"}});
  EXPECT_EQ(added.json, json({{"success", true}, {"message", "Load balancer \"Taken\" created."}}));
  EXPECT_EQ(groups().back().name, "Taken");
  EXPECT_EQ(groups().back().node_tags_json, R"(["b", "", "b", "d\u00e9j\u00e0"])");
  EXPECT_EQ(applies(), 1);
}

TEST_P(RoutingGroupsTest, RejectedAddLeavesNoRow) {
  apply_refuses("outbound lb: no members");
  EXPECT_EQ(add_group({{"name", "lb"}, {"node_tags", "a"}}).json,
            json({{"success", false},
                  {"message", "Load balancer rejected by sing-box: outbound lb: no members"}}));
  EXPECT_TRUE(groups().empty());
  EXPECT_EQ(get("/api/routing/groups/list").json["groups"], json::array());
  EXPECT_EQ(applies(), 1);
}

TEST_P(RoutingGroupsTest, DeleteClearsTheReferencesAndSucceedsWhateverTheApplySays) {
  const int64_t id = group("lb", R"(["a"])");
  group("other", R"(["a"])");
  references_to("lb");
  apply_refuses("sing-box reload failed");
  RouteReply reply = post("/api/routing/groups/" + std::to_string(id) + "/delete");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}}));
  ASSERT_EQ(groups().size(), 1u);
  EXPECT_EQ(groups()[0].name, "other");
  Left left = references_left();
  EXPECT_EQ(left.rules, 0);
  EXPECT_EQ(left.mapping, std::make_pair(false, std::string()));
  EXPECT_EQ(left.range, std::make_pair(false, std::string()));
  EXPECT_EQ(left.iran_default, "direct");
  EXPECT_EQ(applies(), 1);
}

TARVO_ON_BOTH_ENGINES(RoutingGroupsTest);

}  // namespace
}  // namespace tarvo::app::testing
