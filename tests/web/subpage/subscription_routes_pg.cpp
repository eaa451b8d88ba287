// A user's subscription address and its page's token routes through the web application on
// both engines, over loopback: client replies byte for byte (links, every header, the title,
// the device gate), the browser page with and without an owner's own content, the download
// data, device removal with and without the CSRF token and the user's token, and the token
// limiter on each route.
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "subscription/custom_page.hpp"
#include "subscription/share_links.hpp"
#include "subscription/title.hpp"
#include "support/line_breakers.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"
#include "web/subpage/context.hpp"
#include "web/subpage/reply_cache.hpp"
#include "web/subpage/subscription_route.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

constexpr const char* UUID = "11111111-2222-4333-8444-555555555555";
// The trailing = has to be percent-encoded in a link, so it shows up as %3D in the expected trojan
// link.
constexpr const char* PASSWORD = "c2FakxU5AAIuf5H5b7KdAKC=";
// The remark after # is the user name and the inbound's display_name. The trojan inbound gets no
// display_name, so its link ends in its tag, alice-trojan-in.
const std::string VLESS_LINK = std::string("vless://") + UUID +
                               "@vpn.example.com:2053?type=tcp&security=none"
                               "#alice-VLESS";

struct Fetched {
  int status = 0;
  httpclient::Headers headers;
  std::string body;
  std::string header(const char* name) const { return headers.get(name).value_or("<none>"); }
  bool has(const char* name) const { return headers.get(name).has_value(); }
  // The body read as Base64 of entries, one a line.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    // A body that is not Base64 becomes a single entry saying so, which then appears in the
    // failure output.
    std::string text = crypto::b64decode_strict(body).value_or("<not base64>");
    size_t start = 0;
    // An empty body gives no entries. The <= keeps what follows a final line feed: "a" and a line
    // feed yield "a" and an empty entry, so a stray trailing newline changes the count.
    while (!text.empty() && start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

// Sets up a panel with two sing-box inbounds on the main server and gives the tests their users,
// tokens and fetches. sub() goes through token_of(), so it presents a valid token for the user it
// is given; tests of refused tokens build the path for fetch() themselves.
class SubscriptionRoutesTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.com 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
    // The main server runs L2TP and WireGuard as well.
    root().write("/etc/xl2tpd/xl2tpd.conf", "\n");
    root().write("/etc/wireguard/wg1_base.conf", "[Interface]\nPrivateKey = x\n");
    // Both inbounds are committed together. insert() fills in the id that the singbox_servers()
    // row needs, so each inbound is inserted before it is tied to main.
    db::UnitOfWork uow(database());
    core::SingboxInbound vless;
    vless.tag = "vless-in";
    vless.type = "vless";
    vless.listen_port = 2053;
    vless.display_name = "VLESS";
    core::singbox_inbounds().insert(uow, vless);
    core::singbox_servers().add(uow, vless.id, "main");
    core::SingboxInbound trojan;
    trojan.tag = "trojan-in";
    trojan.type = "trojan";
    trojan.listen_port = 8443;
    core::singbox_inbounds().insert(uow, trojan);
    core::singbox_servers().add(uow, trojan.id, "main");
    uow.commit();
  }

  // alice: sing-box on both inbounds, fixed credentials, 5000 bytes received from her and 1000
  // sent to her, 10 GB, expiring 2025-01-01 (Tehran).
  core::User alice(const std::function<void(core::User&)>& edit = {}) {
    return user("alice", std::nullopt, [&](core::User& u) {
      u.enable_singbox = true;
      u.allowed_singbox_inbounds = R"(["vless-in", "trojan-in"])";
      u.singbox_uuid = UUID;
      u.singbox_password = PASSWORD;
      u.download_bytes = 1000;
      u.upload_bytes = 5000;
      // Counted in units of 1024^3 bytes: 10 gives total=10737418240 in the usage header.
      u.data_limit = 10;
      u.expiry_date = timeutil::DateTime{2025, 1, 1, 0, 0, 0};
      u.token_salt = "pepper";
      // edit runs last, so a test can override the values set above.
      if (edit) edit(u);
    });
  }
  // The token depends on the name and the salt, so it must be made from the same values as are
  // stored. The salt may be null.
  static std::string token_of(const core::User& u) {
    return users::generate_obfuscated_token(kSecret, u.username, u.token_salt);
  }
  Fetched fetch(const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    httpclient::Request request;
    request.url = base() + path;
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    httpclient::Response response = client_.send(request);
    return {response.status, response.headers, response.body};
  }
  Fetched sub(const core::User& u,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return fetch("/sub/" + token_of(u) + "/" + u.username, headers);
  }
  // Stores a device directly, without passing the device gate, and returns the id that the insert
  // wrote into the row.
  int64_t device(const core::User& u, const std::string& hwid) {
    core::UserHwid row;
    row.user_id = u.id;
    row.hwid = hwid;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::user_hwids().insert(uow, row); }));
    return row.id;
  }
  int64_t devices_of(const core::User& u) {
    db::UnitOfWork uow(database());
    return core::user_hwids().count(uow, "WHERE user_id = :u", {{"u", u.id}});
  }
};

TEST_P(SubscriptionRoutesTest, ClientAppsGetTheEncodedLinksWithEveryHeader) {
  core::User a = alice();
  const std::string title = *subscription::build_singbox_subscription_title(a);
  const std::string trojan_link =
      "trojan://c2VjcmV0LXBhc3N3b3JkMTI%3D@vpn.example.com:8443"
      "?type=tcp&security=none&sni=vpn.example.com#alice-trojan-in";

  Fetched plain = sub(a, {{"User-Agent", "v2rayN/6.42"}});
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.header("Profile-Update-Interval"), "6");
  // The stored 2025-01-01 00:00 read in Tehran: 2024-12-31 20:30 UTC.
  EXPECT_EQ(plain.header("Subscription-Userinfo"),
            "upload=5000; download=1000; total=10737418240; expire=1735677000");
  EXPECT_EQ(plain.header("Profile-Title"), "base64:" + crypto::b64encode(title));
  // The links are joined by one line feed, with none at the end, and then encoded as a whole;
  // vless comes before trojan.
  EXPECT_EQ(plain.body, crypto::b64encode(VLESS_LINK + "\n" + trojan_link));

  // v2rayNG: the information entry first, on the panel's domain and port 65535.
  Fetched ng = sub(a, {{"User-Agent", "v2rayNG/1.8.19"}});
  std::vector<std::string> entries = ng.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].starts_with("vless://")) << entries[0];
  EXPECT_NE(entries[0].find("@vpn.example.com:65535?type=tcp&security=none&headerType=none#" +
                            subscription::encode_remark(title)),
            std::string::npos)
      << entries[0];
  EXPECT_EQ(entries[1], VLESS_LINK);
  EXPECT_EQ(entries[2], trojan_link);

  // Markers match in any case; a user without links gets every header and an empty body.
  core::User none = user("nolinks", std::nullopt, [](core::User& u) { u.data_limit = 0; });
  Fetched empty = sub(none, {{"User-Agent", "ClashForAndroid/2.5"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // A limit of 0 means no total field, and no expiry means no expire field; neither is sent as 0.
  EXPECT_EQ(empty.header("Subscription-Userinfo"), "upload=0; download=0");
  EXPECT_TRUE(empty.has("Profile-Title"));
  EXPECT_EQ(sub(none, {{"User-Agent", "v2rayNG/1.8"}}).entries().size(), 1u);
}

// Client replies are kept a moment: a change the panel commits shows at once, one it did not
// make (another process's connection) once the moment is over; a fetch with a device id and a
// wrong token are never answered from a kept reply.
TEST_P(SubscriptionRoutesTest, ClientRepliesAreKeptUntilTheNextCommitOrAMoment) {
  core::User a = alice();
  // Each fetch's client line is a debug record.
  log::set_level(log::Level::debug);
  const std::vector<std::pair<std::string, std::string>> app = {{"User-Agent", "v2rayN/6.42"}};
  auto usage = [](int64_t sent) {
    return "upload=5000; download=" + std::to_string(sent) +
           "; total=10737418240; expire=1735677000";
  };
  // The Database passed in decides what the panel notices: a commit through database() is the
  // panel's own, one through elsewhere is like another process's.
  auto set_sent = [&](db::Database& db, int64_t bytes) {
    db::UnitOfWork uow(db);
    db::execute(uow, "UPDATE \"user\" SET download_bytes = :b WHERE id = :id",
                {{"b", bytes}, {"id", a.id}});
    uow.commit();
  };
  EXPECT_EQ(sub(a, app).header("Subscription-Userinfo"), usage(1000));

  db::Database elsewhere(database().options());
  set_sent(elsewhere, 2000);
  // Still 1000: the reply kept from the first fetch answers, although 2000 is already committed.
  EXPECT_EQ(sub(a, app).header("Subscription-Userinfo"), usage(1000));
  // The device id bypasses the kept reply, so this reads the 2000 that the fetch before it did not
  // show.
  EXPECT_EQ(
      sub(a, {{"User-Agent", "v2rayN/6.42"}, {"x-hwid", "hw-1"}}).header("Subscription-Userinfo"),
      usage(2000));
  // A third value, different from the 1000 still kept and the 2000 just shown, tells which reply
  // the next fetch gives.
  set_sent(elsewhere, 2500);
  timeutil::advance(web::SubscriptionReplyCache::LIFETIME + 0.5);
  EXPECT_EQ(sub(a, app).header("Subscription-Userinfo"), usage(2500));

  // The clock is not moved here: the panel's own commit alone has to drop the kept 2500.
  set_sent(database(), 3000);
  EXPECT_EQ(sub(a, app).header("Subscription-Userinfo"), usage(3000));
  // A reply for alice is kept at this point, and the wrong token must still be refused.
  EXPECT_EQ(fetch("/sub/000000/alice", app).status, 403);
  // Each fetch still leaves its line.
  const std::string log = panel_log();
  int lines = 0;
  for (size_t at = log.find("[SUB_UA_DEBUG] user=alice recognized=True"); at != std::string::npos;
       at = log.find("[SUB_UA_DEBUG] user=alice recognized=True", at + 1)) {
    ++lines;
  }
  // Four fetches by the app and one with the device id, including the one answered from the kept
  // reply. The refused token adds no such line.
  EXPECT_EQ(lines, 5);
}

TEST_P(SubscriptionRoutesTest, TheDeviceGateRefusesANewDeviceOverTheLimitWithOneNotice) {
  core::User a = alice([](core::User& u) { u.max_clients = 1; });
  const std::vector<std::pair<std::string, std::string>> phone = {{"User-Agent", "Hiddify/2.0"},
                                                                  {"x-hwid", " PHONE-0000001 "},
                                                                  {"x-device-os", "Android"},
                                                                  {"x-device-model", "Pixel"}};
  // The id is sent with spaces around it and must count as the same device when it comes again
  // below.
  Fetched first = sub(a, phone);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.entries().size(), 2u);
  EXPECT_EQ(devices_of(a), 1);

  // Over the limit the status is still 200 and the body is still Base64, so an app can import it;
  // its one entry carries the notice as its remark.
  Fetched second = sub(a, {{"User-Agent", "Hiddify/2.0"}, {"x-hwid", "TABLET-000002"}});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
  for (const char* absent : {"Profile-Update-Interval", "Subscription-Userinfo", "Profile-Title"}) {
    EXPECT_FALSE(second.has(absent)) << absent;
  }
  std::vector<std::string> notice = second.entries();
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_NE(notice[0].find("@vpn.example.com:65535?"), std::string::npos);
  EXPECT_TRUE(notice[0].ends_with(
      "#" + subscription::encode_remark(
                "\u26d4 به سقف تعداد دستگاه\u200cها رسیدی \u2014 با ادمین تماس بگیر")))
      << notice[0];
  // The refused tablet must not be stored, or it would be a known device on its next fetch.
  EXPECT_EQ(devices_of(a), 1);

  // The known device is still served; an id of spaces passes without being stored.
  EXPECT_EQ(sub(a, phone).entries().size(), 2u);
  EXPECT_EQ(sub(a, {{"User-Agent", "Hiddify/2.0"}, {"x-hwid", "   "}}).entries().size(), 2u);
  EXPECT_EQ(devices_of(a), 1);
}

TEST_P(SubscriptionRoutesTest, LookupTokenAndTheBrowserPage) {
  core::User a = alice();
  core::User plain = user("plain");  // token_salt null: the token is made without one
  // At the log's own level the client line of a fetch is not written: it is a debug record.
  EXPECT_EQ(sub(plain).status, 200);
  EXPECT_EQ(panel_log().find("SUB_UA_DEBUG"), std::string::npos) << panel_log();
  log::set_level(log::Level::debug);
  // The name is looked up before the token is judged: alice's token with an unknown name gives
  // 404, not 403. Names are matched by case, so Alice is unknown too.
  EXPECT_EQ(fetch("/sub/" + token_of(a) + "/ghost").status, 404);
  EXPECT_EQ(fetch("/sub/" + token_of(a) + "/Alice").status, 404);
  std::string upper = token_of(a);
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  // The result differs from the real token only in case, and is refused below.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A wrong token: a client app gets the bare refusal, a browser the page that says so.
  Fetched wrong = fetch("/sub/" + upper + "/alice", {{"User-Agent", "Hiddify/2.0"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "Invalid URL");
  // An empty User-Agent is treated like a browser's, so both get the HTML refusal.
  for (const char* agent : {"", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36"}) {
    Fetched refused = fetch("/sub/" + upper + "/alice", {{"User-Agent", agent}});
    EXPECT_EQ(refused.status, 403) << agent;
    EXPECT_EQ(refused.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(refused.body.find("This subscription link is not valid"), std::string::npos);
    EXPECT_NE(refused.body.find("rel=\"icon\""), std::string::npos);
  }

  // No User-Agent and a browser's: the page, no sandbox for the main admin's users.
  Fetched page = sub(plain);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The marker is still in the page because no custom body has been set; a spliced page loses it.
  EXPECT_NE(page.body.find(subscription::CUSTOM_BODY_START_MARKER), std::string::npos);
  EXPECT_FALSE(page.has("Content-Security-Policy"));
  Fetched browser =
      sub(a, {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36"}});
  EXPECT_EQ(browser.status, 200);
  EXPECT_NE(browser.body.find("<html"), std::string::npos);
  const std::string log = panel_log();
  EXPECT_NE(log.find("[SUB_UA_DEBUG] user=plain recognized=False ua=None"), std::string::npos);
  EXPECT_NE(log.find("[SUB_UA_DEBUG] user=alice recognized=False ua='Mozilla/5.0 (X11; Linux "
                     "x86_64) Chrome/120.0 Safari/537.36'"),
            std::string::npos);
}

TEST_P(SubscriptionRoutesTest, OwnersCustomBodyIsSplicedAndASubAdminsIsSandboxed) {
  // Three owners are compared: the main admin with a body, a sub-admin with a body and a script,
  // and a sub-admin with neither.
  root().write("/root/settings.json",
               R"({"main_admin_custom_subpage_html": "<p id=\"mine\">main</p>"})");
  core::User mains = user("mains");
  int64_t shop = sub_admin([](core::SubAdmin& s) {
    s.custom_subpage_html = "<p id=\"theirs\">shop</p>";
    s.custom_subpage_script = "console.log(1)";
  });
  core::User shops = user("shops", shop);
  int64_t bare = sub_admin();
  core::User bares = user("bares", bare);

  Fetched main_page = sub(mains);
  EXPECT_NE(main_page.body.find("<p id=\"mine\">main</p>"), std::string::npos);
  EXPECT_EQ(main_page.body.find("__custom_subpage_body_start__"), std::string::npos);
  EXPECT_FALSE(main_page.has("Content-Security-Policy"));

  Fetched shop_page = sub(shops);
  EXPECT_NE(shop_page.body.find("<p id=\"theirs\">shop</p>"), std::string::npos);
  // The stored script has no tags of its own; the page wraps it and places it last in the body.
  EXPECT_NE(shop_page.body.find("<script>console.log(1)</script>\n</body>"), std::string::npos);
  // The list leaves out allow-same-origin, so the browser runs the sub-admin's script in an opaque
  // origin, where it cannot read the panel's cookies or storage.
  EXPECT_EQ(shop_page.header("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox "
            "allow-downloads");

  // A sub-admin without a body: its users get the template's own, never the main admin's.
  Fetched bare_page = sub(bares);
  EXPECT_NE(bare_page.body.find("__custom_subpage_body_start__"), std::string::npos);
  // "mine" is the id in the main admin's body, which is set in this test and so could have leaked
  // in.
  EXPECT_EQ(bare_page.body.find("mine"), std::string::npos);
  EXPECT_FALSE(bare_page.has("Content-Security-Policy"));
}

TEST_P(SubscriptionRoutesTest, PageValuesAreTheThirteenNamesWithTheirFallbacks) {
  // The main admin's link is set so that the null telegram_link below means something: a
  // sub-admin's empty telegram_id does not fall back to it.
  root().write("/root/settings.json", R"({"admin_telegram_id": "https://t.me/admin"})");
  root().write("/etc/ipsec.secrets", "# keys\n%any %any : PSK \"\"\n: PSK \"later\"\n");
  int64_t shop = sub_admin([](core::SubAdmin& s) { s.telegram_id = ""; });
  core::User u = user("carol", shop, [](core::User& row) {
    row.enable_cisco = false;
    // Text that is not JSON must give an empty list of instances instead of an error.
    row.allowed_wg_instances = "not json";
  });
  db::UnitOfWork uow(database());
  Json context = web::subpage_context(uow, u, {"tok", "carol"}, "127.0.0.1", core::load_settings());
  std::vector<std::string> names;
  for (auto it = context.begin(); it != context.end(); ++it) names.push_back(it.key());
  // The context keeps its keys in the order they were added, so this checks the order as well as
  // the names.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "user", "now", "mother_ovpn_name", "download_groups", "DEFAULT_LANG",
                "dynamic_zip_enabled", "l2tp_secret", "l2tp_servers", "cisco_servers",
                "wg1_servers", "wg_extra_instances", "telegram_link", "app_link_overrides"}));
  EXPECT_EQ(context["user"]["username"], "carol");
  EXPECT_EQ(context["now"], timeutil::strftime(timeutil::now_local(), timeutil::FMT_DATETIME));
  EXPECT_EQ(context["DEFAULT_LANG"], "en");
  EXPECT_EQ(context["dynamic_zip_enabled"], false);
  EXPECT_EQ(context["l2tp_secret"], "");  // the first PSK line's empty key wins
  EXPECT_FALSE(context["l2tp_servers"].empty());
  EXPECT_EQ(context["cisco_servers"], Json::array());
  EXPECT_EQ(context["wg1_servers"], Json::array());
  EXPECT_EQ(context["wg_extra_instances"], Json::array());
  EXPECT_TRUE(context["telegram_link"].is_null());
  EXPECT_FALSE(context["user"].contains("wg1_private_key"));
}

TEST_P(SubscriptionRoutesTest, DownloadDataForTheTokenHolderFromAnyOrigin) {
  core::User a = alice([](core::User& u) { u.l2tp_password = "l2pw"; });
  int64_t phone = device(a, "PHONE-0000001");
  root().write("/root/settings.json", R"({"l2tp_default_psk": "settings-psk"})");

  Fetched data = fetch("/get_subpage_download_data/" + token_of(a) + "/alice");
  ASSERT_EQ(data.status, 200);
  // A sandboxed page has an opaque origin, so its request for this data counts as cross-origin and
  // the browser lets its script read the reply only with this header.
  EXPECT_EQ(data.header("Access-Control-Allow-Origin"), "*");
  json reply = json::parse(data.body);
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // json sorts object keys, so this list is alphabetical and says nothing about their order in the
  // body.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "cisco", "dynamic_zip_enabled", "hwid_devices", "l2tp", "offline_nodes",
                      "offline_servers", "openvpn", "singbox", "singbox_simplified", "success",
                      "telegram_link", "username", "wg_instances", "wireguard"}));
  EXPECT_EQ(reply["offline_servers"], 0);
  EXPECT_EQ(reply["l2tp"]["psk"], "settings-psk");
  EXPECT_EQ(reply["l2tp"]["password"], "l2pw");
  EXPECT_EQ(reply["wireguard"], json({{"enabled", false},
                                      {"display_name", "WireGuard Default"},
                                      {"servers", json::array()}}));
  EXPECT_EQ(reply["singbox_simplified"], true);
  ASSERT_EQ(reply["singbox"].size(), 2u);
  EXPECT_EQ(reply["singbox"][0]["display_name"], "VLESS");
  EXPECT_EQ(reply["singbox"][0]["servers"][0]["share_link"], VLESS_LINK);
  // No display_name is set on this inbound, so the tag stands in for it.
  EXPECT_EQ(reply["singbox"][1]["display_name"], "trojan-in");
  ASSERT_EQ(reply["hwid_devices"].size(), 1u);
  EXPECT_EQ(reply["hwid_devices"][0]["id"], phone);

  Fetched wrong = fetch("/get_subpage_download_data/000000/alice");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(json::parse(wrong.body), json({{"success", false}, {"message", "Invalid URL"}}));
  // The refusal carries the header too, otherwise a script of another origin could not read the
  // message.
  EXPECT_EQ(wrong.header("Access-Control-Allow-Origin"), "*");
  Fetched ghost = fetch("/get_subpage_download_data/" + token_of(a) + "/ghost");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_NE(ghost.header("Content-Type").find("text/html"), std::string::npos);

  // The nodes the user may use that are offline are counted; one the owner does not pass, or
  // that is gone, is not.
  core::Node down;
  // No status is given to this node, and it counts as offline.
  down.name = "edge";
  down.ip_address = "127.0.203.1";
  core::Node up = down;
  up.name = "edge-2";
  up.status = "online";
  // Offline like down, but left out of the sub-admin's allowed_servers below.
  core::Node hidden = down;
  hidden.name = "edge-3";
  {
    db::UnitOfWork uow(database());
    // Inserted through pointers so that each node gets its id, which the lists below are built
    // from.
    for (core::Node* node : {&down, &up, &hidden}) core::nodes().insert(uow, *node);
    uow.commit();
  }
  // The owner passes nodes as a JSON list of node_config_ names, the user as comma-separated ids,
  // and a node must be in both to count.
  const int64_t shop = sub_admin([&](core::SubAdmin& s) {
    s.allowed_servers = "[\"node_config_" + std::to_string(down.id) + "\", \"node_config_" +
                        std::to_string(up.id) + "\", \"node_config_404\"]";
  });
  core::User carol = user("carol", shop, [&](core::User& u) {
    u.allowed_nodes = std::to_string(down.id) + "," + std::to_string(up.id) + "," +
                      std::to_string(hidden.id) + ",404";
  });
  Fetched carols = fetch("/get_subpage_download_data/" + token_of(carol) + "/carol");
  ASSERT_EQ(carols.status, 200);
  // Of the four ids the user lists, down counts; up is online, hidden is not passed by the owner
  // and 404 has no row.
  EXPECT_EQ(json::parse(carols.body)["offline_servers"], 1);

  // The user data the page polls with its token is readable from any origin too.
  Fetched status = fetch("/get_user_data/alice?token=" + token_of(a));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Access-Control-Allow-Origin"), "*");
}

TEST_P(SubscriptionRoutesTest, DeviceRemovalByTokenWithCsrfWheneverACookieIsSent) {
  core::User a = alice();
  core::User b = user("bob", std::nullopt, [](core::User& u) { u.token_salt = "salt"; });
  int64_t mine = device(a, "PHONE-0000001");
  int64_t other = device(b, "BOBPHONE-0001");
  auto body = [&](const std::string& name, const std::string& token) {
    return Json({{"username", name}, {"token", token}}).dump();
  };
  const std::string path = "/api/v1/subpage/hwid_devices/";
  struct Case {
    const char* name;
    int64_t id;
    std::string body;
    std::string type;
    int status;
    const char* message;
  };
  // A device of another user gives the same message as one that is already gone, so the reply does
  // not tell whether the id is in use.
  const Case cases[] = {
      {"unknown name", mine, body("ghost", token_of(a)), "application/json", 404, "Not found"},
      {"not sent as JSON", mine, body("alice", token_of(a)), "text/plain", 404, "Not found"},
      {"JSON that is not an object", mine, "[\"alice\"]", "application/json", 404, "Not found"},
      {"wrong token", mine, body("alice", "000000"), "application/json", 403, "Invalid token"},
      {"no token", mine, R"({"username": "alice"})", "application/json", 403, "Invalid token"},
      {"another user's device", other, body("alice", token_of(a)), "application/json", 404,
       "Device not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullptr sends no session cookie and false no CSRF token, so these requests reach the route
    // and get its own refusals.
    RouteReply reply = send("POST", path + std::to_string(c.id), nullptr, c.body, c.type, false);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
  }
  EXPECT_EQ(devices_of(a), 1);
  EXPECT_EQ(devices_of(b), 1);

  // A panel session cookie without its CSRF token: refused before the route, nothing removed.
  RouteReply forged = send("POST", path + std::to_string(mine), admin(), body("alice", token_of(a)),
                           "application/json", false);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.json["message"], "CSRF token missing or invalid. Please refresh the page.");
  EXPECT_EQ(devices_of(a), 1);

  // No cookie, the right token: removed, once; with a cookie and its CSRF token as well.
  RouteReply removed = send("POST", path + std::to_string(mine), nullptr,
                            body("alice", token_of(a)), "application/json", false);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json, json({{"success", true}, {"message", "Device removed."}}));
  EXPECT_EQ(send("POST", path + std::to_string(mine), nullptr, body("alice", token_of(a)),
                 "application/json", false)
                .json["message"],
            "Device not found");
  // Here the cookie comes with its CSRF token, so the request passes the check that refused the
  // forged one; bob's own token is still sent.
  RouteReply with_csrf = send("POST", path + std::to_string(other), admin(),
                              body("bob", token_of(b)), "application/json", true);
  EXPECT_EQ(with_csrf.status, 200);
  EXPECT_EQ(devices_of(b), 0);
}

TEST_P(SubscriptionRoutesTest, LockedNamesAreRefusedOnEveryTokenRouteOthersStillChecked) {
  core::User a = alice();
  core::User b = user("bob", std::nullopt, [](core::User& u) { u.enable_singbox = true; });
  int64_t phone = device(a, "PHONE-0000001");
  // Each failure up to the limit is answered as an ordinary wrong token. ASSERT ends the test at
  // once, since the checks below need the full count.
  for (int i = 0; i < users::TOKEN_MAX_FAILURES; ++i) {
    ASSERT_EQ(fetch("/sub/000000/alice").status, 403);
  }
  // The right token for the locked name from this address: each route's own refusal.
  Fetched locked = sub(a, {{"User-Agent", "v2rayN/6.42"}});
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body, "Invalid URL");
  EXPECT_EQ(fetch("/get_subpage_download_data/" + token_of(a) + "/alice").status, 403);
  RouteReply removal =
      send("POST", "/api/v1/subpage/hwid_devices/" + std::to_string(phone), nullptr,
           Json({{"username", "alice"}, {"token", token_of(a)}}).dump(), "application/json", false);
  EXPECT_EQ(removal.status, 403);
  EXPECT_EQ(removal.json["message"], "Invalid token");
  EXPECT_EQ(devices_of(a), 1);

  // Another name from the same address is still checked.
  EXPECT_EQ(sub(b, {{"User-Agent", "v2rayN/6.42"}}).status, 200);
  EXPECT_EQ(fetch("/get_subpage_download_data/" + token_of(b) + "/bob").status, 200);
  EXPECT_EQ(fetch("/sub/000000/bob").status, 403);

  // The lock runs out on the project's clock.
  timeutil::advance(users::TOKEN_LOCK_SECONDS + 1);
  EXPECT_EQ(sub(a, {{"User-Agent", "v2rayN/6.42"}}).status, 200);
}

// A node whose stored address holds a line feed, a carriage return or a NUL would add an entry of
// its own to the body: the node's link is left out and named in the log, the others stay.
TEST_P(SubscriptionRoutesTest, ALinkThatAStoredValueWouldBreakIsLeftOutOfTheBody) {
  core::Node oslo{.name = "Oslo", .ip_address = "203.0.113.7", .ssh_password = "p"};
  oslo.status = "online";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::nodes().insert(uow, oslo);
    std::optional<core::SingboxInbound> vless =
        core::singbox_inbounds().first(uow, "WHERE tag = :t", {{"t", std::string("vless-in")}});
    // Adds the node beside main, so the one inbound now gives alice two links.
    core::singbox_servers().add(uow, vless->id, "node_" + std::to_string(oslo.id));
  }));
  core::User a = alice([&](core::User& u) {
    // Leaves trojan-in out, so the two entries expected below are main's link and Oslo's.
    u.allowed_singbox_inbounds = R"(["vless-in"])";
    u.allowed_nodes = std::to_string(oslo.id);
  });
  const std::vector<std::pair<std::string, std::string>> app = {{"User-Agent", "v2rayN/6.42"}};
  // Shows that Oslo's link is in the body before its address is spoiled; without this the checks
  // below could pass for a node that never had a link.
  ASSERT_EQ(sub(a, app).entries().size(), 2u);
  for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
    // PostgreSQL text cannot hold a NUL, so that address cannot be stored there.
    if (tarvo::testing::is_nul(breaker) && engine() == db::Engine::postgres) continue;
    SCOPED_TRACE(named);
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      // What follows the breaker looks like a link of its own and could become an extra entry if
      // the address were written out as stored. The change also has to drop the reply kept for
      // this app, or the fetch below would still show the old links.
      db::execute(uow, "UPDATE node SET ip_address = :a WHERE id = :id",
                  {{"a", "203.0.113.7" + breaker + "vless://x@y:1"}, {"id", oslo.id}});
    }));
    Fetched fetched = sub(a, app);
    EXPECT_EQ(fetched.status, 200);
    // The whole list is compared: main's link stays, Oslo's is gone and nothing was added.
    EXPECT_EQ(fetched.entries(), std::vector<std::string>{VLESS_LINK});
    // The log grows over the rounds, so it is the named character that ties the line to this one.
    EXPECT_NE(root()
                  .read("/panel.log")
                  .find("The vless-in link of alice is left out: node " + std::to_string(oslo.id) +
                        " (Oslo): address holds " + named +
                        ", which cannot stand on a line of a share link"),
              std::string::npos)
        << root().read("/panel.log");
  }
}

TARVO_ON_BOTH_ENGINES(SubscriptionRoutesTest);

}  // namespace
}  // namespace tarvo::app
