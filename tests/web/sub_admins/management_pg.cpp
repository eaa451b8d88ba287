// The main admin's sub-admin management page and its card list on both engines, through the
// whole web application on loopback: the filters and the four counters against the request's
// local time (the test clock), search wildcards and letter case, the protocol filter over the
// stored switches and list texts, the user counts, the cards' order and the empty state, the
// panel links (certificates made by openssl, the unit file, PANEL_PORT, the custom admin path,
// the domain rows), stored values rendered escaped, and the guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "support/tls_pairs.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using testing::RouteReply;
using Names = std::vector<std::string>;

// Compared byte for byte: one test holds it against the reply's html, others look for it inside
// the page. The leading line break and the four spaces at the end are part of the text, so
// reindenting this literal breaks those tests.
const char* const kEmptyState = R"(
    <div class="col-span-full text-center text-gray-400 py-10">
        <div class="w-14 h-14 mx-auto mb-4 rounded-lg bg-gray-900 border border-gray-700 flex items-center justify-center">
            <i class="fas fa-search text-xl"></i>
        </div>
        <p class="text-gray-300 font-semibold">No sub-admins found.</p>
        <p class="text-gray-500 text-sm mt-2">Change the search text or selected filter.</p>
    </div>
    )";

// One card of a reply's html: its name, its panel link and its whole text.
struct Card {
  // Both strings are taken from the markup as it stands, still HTML-escaped, and stay empty when
  // the card has no such element.
  std::string name;
  std::string link;
  std::string text;
};

// Cuts the html at each "<article" and reads name and link inside each piece, so a value can't be
// taken from a neighbouring card. Whatever stands before the first card is dropped. Works on the
// list reply and on the whole page alike, as long as the page uses article elements for nothing
// but cards.
std::vector<Card> cards_of(const std::string& html) {
  static const regex::Regex name(R"re(sub-admin-name" dir="auto">([^<]*)</h2>)re");
  static const regex::Regex link(R"re(data-link="([^"]*)")re");
  std::vector<Card> out;
  for (size_t at = html.find("<article"); at != std::string::npos;) {
    // The search starts one character further on, or it would find the same card again and never
    // end.
    size_t next = html.find("<article", at + 1);
    Card card;
    // The last card runs to the end of the html. In a whole page its text therefore also holds the
    // markup after the list, so a check that something is absent from a card belongs on the list
    // reply.
    card.text = html.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (auto m = name.search(card.text)) card.name = std::string(m->group(1));
    if (auto m = link.search(card.text)) card.link = std::string(m->group(1));
    out.push_back(std::move(card));
    at = next;
  }
  return out;
}

// Keeps the order of the cards, so comparing the result with a list also checks the sorting. No
// cards give an empty list.
Names names_of(const std::string& html) {
  Names out;
  for (const Card& card : cards_of(html)) out.push_back(card.name);
  return out;
}

// Shared ground of the page tests: requests sent as the main admin, sellers with users, and the
// files under the test root that the panel links depend on. A test changes the environment, the
// files or the rows and then asks again; cards_of() turns the reply back into values to compare.
class SubAdminsPageTest : public testing::UserRouteTest {
 protected:
  // The variable is taken away before the base set-up runs, so nothing started there can read the
  // machine's own value.
  void SetUp() override {
    // The panel port comes from the test alone.
    if (const char* port = std::getenv("PANEL_PORT")) saved_port_ = port;
    ::unsetenv("PANEL_PORT");
    UserRouteTest::SetUp();
  }
  void TearDown() override {
    // The base is taken down first, while the environment is still the test's; the machine's value
    // comes back last.
    UserRouteTest::TearDown();
    // Tests set PANEL_PORT themselves, so it has to be removed again even when there was none at
    // the start. Otherwise the port of one test would show up in the links of the next.
    if (saved_port_) {
      ::setenv("PANEL_PORT", saved_port_->c_str(), 1);
    } else {
      ::unsetenv("PANEL_PORT");
    }
  }

  // Asks for the card list as the main admin. The prefix is the custom admin path the application
  // runs under, empty when it has none. A status other than 200 is reported with the query and the
  // body, but the reply is still returned and the test goes on.
  RouteReply cards(const std::string& query = "", const std::string& prefix = "") {
    RouteReply reply = send("GET", prefix + "/api_sub_admins_list?" + query, admin());
    EXPECT_EQ(reply.status, 200) << query << "\n" << reply.body;
    return reply;
  }
  RouteReply page(const std::string& query = "") {
    RouteReply reply = send("GET", "/sub_admins_management?" + query, admin());
    EXPECT_EQ(reply.status, 200) << query << "\n" << reply.body;
    return reply;
  }
  Names listed(const std::string& query) { return names_of(cards(query).json["html"]); }
  // The panel link of the only card.
  std::string link(const std::string& query = "", const std::string& prefix = "") {
    // The query must narrow the list to one card. If it doesn't, the failure is recorded and the
    // first link is returned, or an empty string when there is no card, since front() on an empty
    // vector is undefined.
    std::vector<Card> found = cards_of(cards(query, prefix).json["html"]);
    EXPECT_EQ(found.size(), 1u) << query;
    return found.empty() ? "" : found.front().link;
  }

  // The application reads the same clock, which lets a test place an expiry exactly on, or one
  // second before, the moment a request sees.
  static timeutil::DateTime now() { return timeutil::now_local(); }
  // The users are named after their owner, as in alpha-u0 and alpha-u1, and carry its id, which is
  // what the user counts on the cards go by.
  void make_seller_with_users(const std::string& name, int users,
                              const std::function<void(core::SubAdmin&)>& edit = {}) {
    int64_t id = sub_admin(name, edit);
    for (int i = 0; i < users; ++i) user(name + "-u" + std::to_string(i), id);
  }
  void ssl_file(const std::string& name, const std::string& text) {
    root().write("/etc/ssl/tarvocore/" + name, text);
  }
  // Made at the first call, so tests without certificates don't pay for it. The .keep file is
  // written first so that the folder exists before the pairs are made in it.
  tarvo::testing::TlsPairs& pairs() {
    if (!pairs_) {
      root().write("/tmp/openssl/.keep", "");
      pairs_.emplace(root().path("/tmp/openssl"));
    }
    return *pairs_;
  }

  // Empty when the machine had no PANEL_PORT, which TearDown must tell apart from a port to put
  // back.
  std::optional<std::string> saved_port_;
  std::optional<tarvo::testing::TlsPairs> pairs_;
};

// Six sub-admins around the reference time (2024-03-20 12:00:00.25 local), with users.
class SubAdminFiltersTest : public SubAdminsPageTest {
 protected:
  // The rows behind the expected lists and counters below; changing one changes several tests.
  // Status: alpha, echo_1 and foxtrot are active, bravo is inactive, charlie and delta are
  // expired, which makes 3 + 1 + 2 = 6. delta is both switched off and expired and counts as
  // expired.
  void before_start() override {
    const timeutil::DateTime at = now();
    make_seller_with_users("alpha", 2, [](core::SubAdmin& s) { s.notes = "Gold reseller"; });
    make_seller_with_users("bravo", 0, [&](core::SubAdmin& s) {
      s.is_active = false;
      s.expiry_date = at;  // not yet expired
      // With wg1 off and an empty instance list bravo has no WireGuard. For sing-box the stored
      // list decides and not the switch: bravo is found by protocol=singbox though allow_singbox
      // is false.
      s.allow_l2tp = false;
      s.allow_wg1 = false;
      s.allowed_wg_instances = "[]";
      s.allow_singbox = false;
      s.allowed_singbox_inbounds = R"(["in-1"])";
    });
    // charlie's switch is still on, so it shows that a past expiry alone is enough for the expired
    // status. Its list with wg2 allows WireGuard although wg1 is off.
    make_seller_with_users("charlie", 1, [&](core::SubAdmin& s) {
      s.expiry_date = timeutil::add_seconds(at, -1);
      s.allow_openvpn = false;
      s.allow_wg1 = false;
      s.allowed_wg_instances = R"(["wg2"])";
      s.allowed_singbox_inbounds = "[]";
    });
    // An empty text as inbound list still passes the singbox filter, while the text [] of charlie
    // doesn't.
    make_seller_with_users("delta", 3, [&](core::SubAdmin& s) {
      s.is_active = false;
      s.expiry_date = timeutil::add_days(at, -30);
      s.allow_wg1 = false;
      s.allowed_singbox_inbounds = "";
    });
    // The list "[ ]" with a blank inside isn't taken for an empty list, so echo_1 passes the
    // singbox filter. The underscore in the name and the mixed case of the Telegram id serve the
    // search cases.
    make_seller_with_users("echo_1", 1, [&](core::SubAdmin& s) {
      s.expiry_date = timeutil::add_days(at, 1);
      s.telegram_id = "TG_Echo";
      s.allowed_singbox_inbounds = "[ ]";
    });
    make_seller_with_users("foxtrot", 0);
    user("main-admins-own");  // owner-less: counted for nobody
  }
};

// Each case is compared in order, so it also checks that filtering keeps the cards sorted by name.
TEST_P(SubAdminFiltersTest, CardListFiltersBySearchStatusAndProtocol) {
  const Names all{"alpha", "bravo", "charlie", "delta", "echo_1", "foxtrot"};
  struct Case {
    const char* query;
    Names names;
  };
  // Worked through: "e_h" matches "ech" in echo_1, and "a%o" matches "avo" in bravo. search=O
  // finds alpha by its notes "Gold reseller", not by its name. An unknown status or protocol
  // leaves its filter out instead of giving an empty list; protocol names are matched in lower
  // case, so "OpenVPN" filters nothing.
  const Case cases[] = {
      {"", all},
      // Status, at the boundary of the reference time: an expiry equal to now has not passed.
      {"status=active", {"alpha", "echo_1", "foxtrot"}},
      {"status=inactive", {"bravo"}},
      {"status=%20Expired%20", {"charlie", "delta"}},
      {"status=blocked", all},
      {"status=", all},
      // Search: trimmed, letter case ignored, over name, notes and Telegram id; % and _ stay
      // wildcards.
      {"search=%20%20", all},
      {"search=GOLD", {"alpha"}},
      {"search=tg_echo", {"echo_1"}},
      {"search=e_h", {"echo_1"}},
      {"search=a%25o", {"bravo"}},
      {"search=%25", all},
      {"search=nobody", {}},
      {"search=x%27)%20OR%20(%271%27%3D%271", {}},  // bound, never part of the SQL
      // Protocols: every recognised name must be allowed; pieces trimmed, empty ones dropped.
      {"protocol=%20openvpn%20,%20,l2tp,,%20", {"alpha", "delta", "echo_1", "foxtrot"}},
      {"protocol=openvpn,openvpn,bogus", {"alpha", "bravo", "delta", "echo_1", "foxtrot"}},
      {"protocol=cisco", all},
      {"protocol=OpenVPN", all},
      {"protocol=ALL", all},
      {"protocol=", all},
      {"protocol=wireguard", {"alpha", "charlie", "echo_1", "foxtrot"}},
      {"protocol=singbox", {"bravo", "delta", "echo_1"}},
      // Together.
      {"status=expired&protocol=singbox", {"delta"}},
      {"status=active&search=O&protocol=wireguard", {"alpha", "echo_1", "foxtrot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RouteReply reply = cards(c.query);
    EXPECT_EQ(names_of(reply.json["html"]), c.names);
    // The count is that of the cards shown, not of all sub-admins.
    EXPECT_EQ(reply.json["count"], c.names.size());
  }
}

// The reply gives back the filter as applied, not as sent: status trimmed, lower-cased and "all"
// when unknown, search trimmed but otherwise kept.
TEST_P(SubAdminFiltersTest, CardListEchoesTheNormalisedStatusAndSearch) {
  struct Case {
    const char* query;
    const char* status;
    const char* search;
  };
  const Case cases[] = {
      {"", "all", ""},
      {"status=%20Expired%20", "expired", ""},
      {"status=blocked", "all", ""},
      {"status=", "all", ""},
      {"search=%20bob%20", "all", "bob"},
      {"search=%20%20&status=INACTIVE", "inactive", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RouteReply reply = cards(c.query);
    EXPECT_EQ(reply.json["success"], true);
    EXPECT_EQ(reply.json["status"], c.status);
    EXPECT_EQ(reply.json["search"], c.search);
    EXPECT_FALSE(reply.json.contains("protocol"));
  }
  // Five keys, written sorted.
  std::vector<std::string> keys;
  // The key order is part of the contract here, so it is read from the reply as written and not
  // from the parsed object used in the other checks.
  const pyjson::Json written = cards("protocol=openvpn").in_order();
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "html", "search", "status", "success"}));
}

// A filter on sub-admins must not leak into the count of their users: each card shows the same
// number under each query. The owner-less user of the set-up may not turn up in any of them.
TEST_P(SubAdminFiltersTest, CardsCountTheirOwnUsersWhateverTheFilters) {
  const char* expected[][2] = {{"alpha", "2 / Unlimited"},   {"bravo", "0 / Unlimited"},
                               {"charlie", "1 / Unlimited"}, {"delta", "3 / Unlimited"},
                               {"echo_1", "1 / Unlimited"},  {"foxtrot", "0 / Unlimited"}};
  for (const char* query : {"", "status=expired", "search=a", "protocol=singbox"}) {
    SCOPED_TRACE(query);
    for (const Card& card : cards_of(cards(query).json["html"])) {
      bool found = false;
      for (const auto& [name, users] : expected) {
        if (card.name != name) continue;
        found = true;
        // The markup on both sides is part of the searched text, so that "2 / Unlimited" can't be
        // found inside "12 / Unlimited".
        EXPECT_NE(card.text.find(std::string("sub-admin-users\">") + users + "<"),
                  std::string::npos)
            << card.text;
      }
      // Without this a card missing from the table would pass unchecked, since the loop above
      // would simply skip all rows.
      EXPECT_TRUE(found) << card.name;
    }
  }
}

// The counters describe all six sub-admins and ignore the filters, while the list and the form
// controls follow them.
TEST_P(SubAdminFiltersTest, PageCountsEverySubAdminAndHoldsTheFiltersInForce) {
  // Gives the number as text, or "missing" when the page has no such counter, so that a lost
  // element fails with a readable message instead of looking like a zero.
  auto counter = [](const std::string& html, const char* id) {
    static const regex::Regex number(R"re(id="sub-admins-(\w+)">(\d+)<)re");
    for (const auto& m : number.find_all(html)) {
      if (m.group(1) == id) return std::string(m.group(2));
    }
    return std::string("missing");
  };
  for (const char* query : {"", "status=expired&search=nobody", "protocol=singbox"}) {
    SCOPED_TRACE(query);
    std::string html = page(query).body;
    EXPECT_EQ(counter(html, "total"), "6");
    EXPECT_EQ(counter(html, "active"), "3");
    EXPECT_EQ(counter(html, "inactive"), "1");
    EXPECT_EQ(counter(html, "expired"), "2");
  }
  // Each filter comes back in its own way: the status is trimmed and lower-cased before its option
  // is selected, the search is trimmed, and the protocol text stays as sent.
  std::string empty = page("status=%20Expired%20&search=%20nobody%20&protocol=OpenVPN").body;
  EXPECT_EQ(names_of(empty), Names{});
  EXPECT_NE(empty.find(kEmptyState), std::string::npos);
  EXPECT_NE(empty.find(R"(<option value="expired" selected>)"), std::string::npos);
  EXPECT_NE(empty.find(R"(name="search" value="nobody")"), std::string::npos);
  EXPECT_NE(empty.find(R"(name="protocol" id="sa-filter-protocol" value="OpenVPN")"),
            std::string::npos);
  // "OpenVPN" is no recognised name because of its capitals, so its box must stay unticked even
  // though the text field still holds the word.
  EXPECT_EQ(empty.find("sa-protocol-choice\" type=\"checkbox\" value=\"openvpn\" "
                       "id=\"sa-filter-protocol-openvpn\" checked"),
            std::string::npos);
  // The date of the reference time.
  EXPECT_NE(empty.find(R"(<span id="sub-admins-date">2024-03-20</span>)"), std::string::npos);

  // The blank after the comma is dropped, so both boxes are ticked. L2TP rules out bravo and
  // WireGuard rules out bravo and delta, which leaves four names; the unknown status falls back to
  // "all".
  std::string ticked = page("protocol=l2tp,%20wireguard&status=bogus").body;
  EXPECT_NE(ticked.find(R"(value="l2tp" id="sa-filter-protocol-l2tp" checked)"), std::string::npos);
  EXPECT_NE(ticked.find(R"(value="wireguard" id="sa-filter-protocol-wireguard" checked)"),
            std::string::npos);
  EXPECT_NE(ticked.find(R"(<option value="all" selected>)"), std::string::npos);
  EXPECT_EQ(names_of(ticked), (Names{"alpha", "charlie", "echo_1", "foxtrot"}));
}

TEST_P(SubAdminFiltersTest, OnlyTheMainAdminReachesTheViews) {
  const int64_t shop = sub_admin("signed-in-seller");
  for (const char* path : {"/sub_admins_management", "/api_sub_admins_list"}) {
    // The null session stands for a visitor who isn't signed in; the other one is a sub-admin with
    // a valid session.
    for (const pyjson::Json& session : {seller(shop), pyjson::Json()}) {
      SCOPED_TRACE(std::string(path) + " " + pyjson::dumps(session));
      RouteReply reply = send("GET", path, session);
      // The list endpoint answers with the same redirect and flash message as the page, not with a
      // JSON error.
      EXPECT_EQ(reply.status, 302);
      EXPECT_EQ(reply.location, "/login");
      EXPECT_EQ(reply.session["_flashes"],
                nlohmann::json::parse(
                    R"([["error", "You do not have permission to access this page."]])"));
    }
  }
}

// The whole reply object is compared, so a key added to the list reply fails here too.
TEST_P(SubAdminsPageTest, NoSubAdminGivesTheEmptyStateAndZeroCounters) {
  RouteReply reply = cards();
  EXPECT_EQ(reply.json, nlohmann::json({{"success", true},
                                        {"html", kEmptyState},
                                        {"count", 0},
                                        {"status", "all"},
                                        {"search", ""}}));
  std::string html = page().body;
  for (const char* id : {"total", "active", "inactive", "expired"}) {
    EXPECT_NE(html.find(std::string("id=\"sub-admins-") + id + "\">0<"), std::string::npos) << id;
  }
  EXPECT_NE(html.find(kEmptyState), std::string::npos);
  EXPECT_NE(html.find(R"(<a class="nav-link active" id="open-sub-admins")"), std::string::npos);
}

// A node counts as left out unless it is online: of the three inserted, "offline" and "installing"
// make the 2 in the sentence.
TEST_P(SubAdminsPageTest, TheAddDialogCountsTheNodesLeftOutForBeingOffline) {
  EXPECT_EQ(page().body.find("sa-add-offline-nodes"), std::string::npos) << "no node, no word";
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    for (const char* status : {"online", "offline", "installing"}) {
      core::Node node;
      node.name = std::string("edge-") + status;
      node.ip_address = "127.0.203.1";
      node.status = status;
      core::nodes().insert(uow, node);
    }
  }));
  const std::string html = page().body;
  EXPECT_NE(html.find("Node: edge-online - Direct"), std::string::npos);
  EXPECT_EQ(html.find("Node: edge-offline"), std::string::npos);
  EXPECT_NE(html.find("2 nodes are left out while they are offline; they can be chosen once they "
                      "are back."),
            std::string::npos);
}

// Inserted as b, a, c, so insertion order can't pass for name order.
TEST_P(SubAdminsPageTest, CardsComeInNameOrderWithNothingBetween) {
  for (const char* name : {"b", "a", "c"}) sub_admin(name);
  RouteReply reply = cards();
  EXPECT_EQ(reply.json["count"], 3);
  const std::string html = reply.json["html"];
  EXPECT_EQ(names_of(html), (Names{"a", "b", "c"}));
  EXPECT_TRUE(html.starts_with("<article")) << html.substr(0, 80);
  // The line break after the closing tag belongs to the card itself, the last one included, so
  // cards are joined with nothing in between.
  EXPECT_TRUE(html.ends_with("</article>\n"));
  size_t joins = 0;
  for (size_t at = html.find("</article>\n<article"); at != std::string::npos;
       at = html.find("</article>\n<article", at + 1)) {
    ++joins;
  }
  // Three cards have two seams. Any text or extra blank between two cards would lower this number.
  EXPECT_EQ(joins, 2u);
}

// Ids stored in the permission lists are shown under the names of the rows they point to, with a
// fallback where the row is gone. The fixture covers each way: "wg2" has a display name, "wg3" has
// an empty one and shows its own name, "gone" and "old-in" have no row and show the stored text.
TEST_P(SubAdminsPageTest, CardsShowUsageWalletExpiryAndPermissionsByName) {
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    core::WireGuardInstance office;
    office.name = "wg2";
    office.port = 51830;
    office.subnet = "10.9.0.0/24";
    office.display_name = "Office";
    core::wireguard_instances().insert(uow, office);
    core::WireGuardInstance plain = office;
    plain.name = "wg3";
    plain.port = 51831;
    plain.subnet = "10.10.0.0/24";
    plain.display_name = "";
    core::wireguard_instances().insert(uow, plain);
    core::SingboxInbound inbound;
    inbound.tag = "vless-in";
    inbound.type = "vless";
    inbound.listen_port = 8443;
    core::singbox_inbounds().insert(uow, inbound);
  }));
  const timeutil::DateTime at = now();
  const int64_t credit = sub_admin("credit", [&](core::SubAdmin& s) {
    s.allocation_mode = "credit";
    s.wallet_balance = 120000;
    s.price_per_gb = 2500.5;
    s.total_usage_quota_gb = 10;
    // The product is 5368709120 and doesn't fit a 32-bit int, hence the int64_t factor. The card
    // divides by 1073741824 again and shows 5 GB.
    s.total_data_used_bytes = int64_t{5} * 1073741824;
    s.max_users_limit = 4;
    // Twelve days after 2024-03-20 is 2024-04-01, the date and the "in 12 days" expected below.
    s.expiry_date = timeutil::add_days(at, 12);
    s.allow_l2tp = false;
    s.allow_cisco = false;
    s.allowed_wg_instances = R"(["wg2", "wg3", "gone"])";
    s.allowed_singbox_inbounds = R"(["vless-in", "old-in"])";
    s.allowed_servers = R"(["main_config_0", "node_config_99"])";
  });
  // One user against a limit of 4 gives "1 / 4" and the 25 percent of the progress bar.
  user("credit-u0", credit);
  for (const auto& [name, servers] :
       {std::pair<const char*, std::optional<std::string>>{"none", "[]"},
        {"unlimited", std::nullopt}}) {
    // An empty list and no list mean opposite things: "[]" allows no server, an unset value allows
    // them all. L2TP and Cisco are off here as well because the checks at the end search the html
    // of all three cards at once.
    sub_admin(name, [&](core::SubAdmin& s) {
      s.allowed_servers = servers;
      s.allow_l2tp = s.allow_cisco = false;
    });
  }
  const std::string text = cards().json["html"];
  for (const char* shown : {
           R"(sub-admin-users">1 / 4<)",
           R"(aria-valuenow="25")",
           // Pay as you go: the traffic is counted against the wallet, the stored quota does not
           // apply.
           R"(sub-admin-traffic">5 GB used<)",
           R"(sub-admin-wallet">120,000 TOMAN<)",
           R"(sub-admin-price">2,500.5 TOMAN per GB<)",
           R"(2024-04-01 <span class="text-body-secondary">(in 12 days)</span>)",
           R"(>WG: Office<)",
           R"(>WG: wg3<)",
           R"(>WG: gone<)",
           R"(>vless-in (vless · 8443)<)",
           R"(>old-in<)",
           R"(>main server<)",
           R"(>A deleted node <span class="fw-normal text-warning-emphasis">)",
           "(the node was deleted)</span><",
           "No server allowed: its users get nothing to connect to",
           "Every server (no list set)",
           ">OpenVPN<",
           ">WireGuard<",
           ">sing-box<",
       }) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
  EXPECT_EQ(text.find(">L2TP<"), std::string::npos);
  EXPECT_EQ(text.find(">Cisco<"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("_config_"), std::string::npos);  // servers by name, never by key
}

// Each stored text carries markup of its own, so a failure tells which field got through. The
// notes begin with a quote and a bracket, which would close an attribute if they were put there
// unescaped.
TEST_P(SubAdminsPageTest, StoredValuesAreRenderedEscaped) {
  sub_admin("<script>alert(1)</script>", [](core::SubAdmin& s) {
    s.notes = R"("><img src=x onerror=alert(2)>)";
    s.telegram_id = "'&<b>tg</b>";
    s.allowed_wg_instances = R"(["<i>wg</i>"])";
    s.allowed_singbox_inbounds = R"(["<u>in</u>"])";
    s.allowed_servers = R"(["<s>srv</s>"])";
    s.panel_path = "<p>";
  });
  const std::string escaped_name = "&lt;script&gt;alert(1)&lt;/script&gt;";
  // The same rows are rendered by the list reply, by the full page and by a list found through a
  // search for "<script".
  for (const std::string& html : {cards().json["html"].get<std::string>(), page().body,
                                  cards("search=%3Cscript").json["html"].get<std::string>()}) {
    EXPECT_NE(html.find(escaped_name), std::string::npos);
    EXPECT_NE(html.find("&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
    EXPECT_NE(html.find("&apos;&amp;&lt;b&gt;tg&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(html.find("WG: &lt;i&gt;wg&lt;/i&gt;"), std::string::npos);
    EXPECT_NE(html.find("&lt;u&gt;in&lt;/u&gt;"), std::string::npos);
    EXPECT_NE(html.find(">An unknown server <span"), std::string::npos);  // no known key form
    // These are searched for in the whole page too, so its own markup can't use these bare tags: a
    // plain script tag without attributes in a template would fail here.
    for (const char* raw : {"<script>", "<img src=x", "<b>", "<i>wg", "<u>", "<s>", "/r/<p>"}) {
      EXPECT_EQ(html.find(raw), std::string::npos) << raw;
    }
  }
}

// ---- Links ----

TEST_P(SubAdminsPageTest, LinkPortFromTheSubAdminThenPanelPortThenTheUnitThen8090) {
  // Only a positive port counts as the sub-admin's own; 0 and -5 go on to the next source. The
  // names also have to be found one at a time, since link() wants a single card.
  const int64_t own = sub_admin("own", [](core::SubAdmin& s) { s.panel_port = 7001; });
  const int64_t zero = sub_admin("zero", [](core::SubAdmin& s) { s.panel_port = 0; });
  const int64_t below = sub_admin("below", [](core::SubAdmin& s) { s.panel_port = -5; });
  (void)own, (void)zero, (void)below;
  // No PANEL_PORT and no unit file: 8090.
  EXPECT_EQ(link("search=own"), "http://127.0.0.1:7001");
  EXPECT_EQ(link("search=zero"), "http://127.0.0.1:8090");
  EXPECT_EQ(link("search=below"), "http://127.0.0.1:8090");
  // The unit file's port.
  root().write("/etc/systemd/system/tarvocore.service",
               "[Service]\nEnvironment=PANEL_PORT=9443\nExecStart=/opt/tarvocore\n");
  // The link changes without a restart, so the port is looked up again at each request.
  EXPECT_EQ(link("search=zero"), "http://127.0.0.1:9443");
  // PANEL_PORT, as it is, whatever the unit says; http drops port 80 only.
  ::setenv("PANEL_PORT", "80", 1);
  EXPECT_EQ(link("search=below"), "http://127.0.0.1");
  EXPECT_EQ(link("search=own"), "http://127.0.0.1:7001");
  ::setenv("PANEL_PORT", "443", 1);
  // On plain http 443 is no default port and stays in the link.
  EXPECT_EQ(link("search=zero"), "http://127.0.0.1:443");
  // The card shows the ports as stored.
  const std::string zero_card = cards("search=zero").json["html"];
  // The link falls back to another port, but the card still reports the stored 0.
  EXPECT_NE(zero_card.find("Panel port 0"), std::string::npos);
  EXPECT_NE(zero_card.find("Main subscription port"), std::string::npos);
}

// The files are added one after another and the link is read after each step, so the order of the
// steps matters: a later expectation rests on the files already there.
TEST_P(SubAdminsPageTest, LinkSchemeAndHostFromTheCertificateFolder) {
  sub_admin("one", [](core::SubAdmin& s) { s.subscription_port = 2096; });
  ::setenv("PANEL_PORT", "443", 1);
  const tarvo::testing::PemPair main = pairs().fresh("main.example");
  // A certificate without its key: http, but the host is the certificate's name.
  ssl_file("cert.pem", main.certificate);
  EXPECT_EQ(link(), "http://main.example:443");
  // The pair: https on 443 leaves the port out.
  ssl_file("key.pem", main.key);
  EXPECT_EQ(link(), "https://main.example");
  // The newest upload names the host.
  ssl_file("cert_20240101_100000.pem", pairs().fresh("older.example").certificate);
  // These two uploads come without keys. The scheme stays https through the cert.pem and key.pem
  // pair, while the later date in the name, 20240301 after 20240101, settles the host.
  ssl_file("cert_20240301_100000.pem", pairs().fresh("newer.example").certificate);
  EXPECT_EQ(link(), "https://newer.example");
  ::setenv("PANEL_PORT", "80", 1);
  // On https port 80 is no default, so it has to be written out.
  EXPECT_EQ(link(), "https://newer.example:80");
  EXPECT_NE(cards().json["html"].get<std::string>().find("Subscription port 2096"),
            std::string::npos);
}

// Writing a file and removing it again leaves an empty live folder, which must not yet switch the
// scheme.
TEST_P(SubAdminsPageTest, LiveFolderWithAnEntryMeansHttps) {
  sub_admin("one");
  ::setenv("PANEL_PORT", "8443", 1);
  root().write("/etc/ssl/tarvocore/live/.keep", "");
  std::filesystem::remove(root().path("/etc/ssl/tarvocore/live/.keep"));
  EXPECT_EQ(link(), "http://127.0.0.1:8443");  // empty
  root().write("/etc/ssl/tarvocore/live/panel.example/fullchain.pem", "not read");
  // An entry is enough, whatever its content. Its folder name isn't used as the host, which stays
  // the loopback address.
  EXPECT_EQ(link(), "https://127.0.0.1:8443");
}

TEST_P(SubAdminsPageTest, LinkHostFromTheDomainRows) {
  const int64_t plain = sub_admin("plain");
  const int64_t reseller = sub_admin("reseller");
  // The owner is unset for the rows of the main panel and names the sub-admin for the reseller
  // roles.
  auto domain = [&](const std::string& name, const std::string& role, std::optional<int64_t> owner,
                    const std::string& status = "issued") {
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::SSLDomain row;
      row.domain = name;
      row.role = role;
      row.sub_admin_id = owner;
      row.status = status;
      core::ssl_domains().insert(uow, row);
    }));
  };
  ::setenv("PANEL_PORT", "8090", 1);
  // Subscription domains don't name the panel: with only these two rows the host is still the
  // loopback address.
  domain("sub.main.example", "main_sub", std::nullopt);
  domain("sub.reseller.example", "reseller_sub", reseller);
  EXPECT_EQ(link("search=plain"), "http://127.0.0.1:8090");
  domain("panel.main.example", "main_panel", std::nullopt);
  // With two domains of the main panel the first one inserted is used.
  domain("second.main.example", "main_panel", std::nullopt);
  // The row's status isn't considered for the link: even a failed one gives the reseller its host.
  domain("panel.reseller.example", "reseller_panel", reseller, "failed");
  EXPECT_EQ(link("search=plain"), "http://panel.main.example:8090");
  EXPECT_EQ(link("search=reseller"), "http://panel.reseller.example:8090");
  const std::string html = cards().json["html"];
  std::vector<Card> both = cards_of(html);
  // An assertion that stops the test, because the lines below index both cards. They come sorted
  // by name, plain before reseller.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].text.find("Own domain"), std::string::npos);  // plain
  EXPECT_NE(both[1].text.find("Own domain"), std::string::npos);  // reseller
  (void)plain;
}

// The stored path is stripped of its outer slashes and put behind the port. The prefix column is
// where the application itself listens, so the request must use it as well.
TEST_P(SubAdminsPageTest, LinkEndsWithTheCustomAdminPath) {
  sub_admin("one");
  ::setenv("PANEL_PORT", "8090", 1);
  struct Case {
    const char* settings;
    const char* prefix;
    const char* url;
  };
  // "/adm/" becomes /adm and "a/b/" becomes /a/b. From "//" nothing is left, so no path is used
  // although the switch is on; with the switch off the stored path is ignored.
  const Case cases[] = {
      {R"({"custom_admin_path_enabled": true, "custom_admin_path": "/adm/"})", "/adm",
       "http://127.0.0.1:8090/adm"},
      {R"({"custom_admin_path_enabled": true, "custom_admin_path": "a/b/"})", "/a/b",
       "http://127.0.0.1:8090/a/b"},
      {R"({"custom_admin_path_enabled": true, "custom_admin_path": "//"})", "",
       "http://127.0.0.1:8090"},
      {R"({"custom_admin_path_enabled": false, "custom_admin_path": "adm"})", "",
       "http://127.0.0.1:8090"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The settings take effect with a restart. The sub-admin added above is still in the database
    // afterwards.
    restart(c.settings);
    EXPECT_EQ(link("", c.prefix), c.url);
  }
  // A sub-admin with a panel path of its own is reached there, whatever the admin path.
  sub_admin("two", [](core::SubAdmin& s) { s.panel_path = "shop-2"; });
  restart(cases[0].settings);
  // The request itself still goes through /adm, but the link doesn't carry it. The search is
  // needed because there are two sub-admins by now.
  EXPECT_EQ(link("search=two", "/adm"), "http://127.0.0.1:8090/r/shop-2");
}

// A TEST_P runs only for suites that are instantiated, and a derived fixture isn't covered by its
// base, so each of the two needs a line here.
TARVO_ON_BOTH_ENGINES(SubAdminsPageTest);
TARVO_ON_BOTH_ENGINES(SubAdminFiltersTest);

}  // namespace
}  // namespace tarvo::app
