// ZIP bundles over real HTTP on loopback, on both engines: the bundle read back with python3's
// zipfile, its link (host, port and scheme from settings, certificates made by the real openssl,
// the request and the environment) and signature, who may ask, the failure replies, the
// download route's checks, and downloads racing new bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/timeutil.hpp"
#include "protocols/openvpn/endpoint_profile.hpp"
#include "support/self_signed.hpp"
#include "support/user_route_fixture.hpp"
#include "support/zip_members.hpp"
#include "users/subscription_token.hpp"
#include "web/users/config_zip_link.hpp"

namespace tarvo::app::testing {
namespace {

using pyjson::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One text for every refusal in WhoMayAsk, so the reply does not tell an unknown name from another
// seller's user.
constexpr const char* kRefused = "User not found or permission denied";
// Its remote line differs from the one in client-common.txt, which lets a test see which of the
// two ends up in the generated profile.
constexpr const char* kProfile = "client\ndev tun\nproto udp\nremote 10.0.0.1 1194\nverb 3\n";
constexpr const char* kSslDir = "/etc/ssl/tarvocore";
// For user ali this format gives the download name "ali Main Server.ovpn", and from it the bundle
// name "ali_Main_Server.zip".
constexpr const char* kFormat =
    R"j([{"type": "tag", "value": "username"}, {"type": "static", "value": " Main Server"}])j";

class ConfigZipTest : public UserRouteTest {
 protected:
  // Lays out the files the route reads. Only ali gets a base profile here, which
  // FailuresAnswerTheirText relies on to see bob fail.
  void before_start() override {
    ::setenv("PANEL_PORT", "8090", 1);
    std::filesystem::create_directories(root().path(kSslDir));  // made at start-up
    root().write("/etc/openvpn/server/client-common.txt", "remote vpn.example 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\n");
    root().write("/root/ovpnfiles/ali.ovpn", kProfile, 0600);
  }
  // The environment belongs to the whole process, so the variable would otherwise reach tests that
  // run later.
  void before_stop() override { ::unsetenv("PANEL_PORT"); }

  void settings(const std::string& json) { root().write("/root/settings.json", json); }

  // POST /create_zip_for_config/<tail>, with a Host header of its own when given.
  RouteReply create(const std::string& tail, const Json& session = admin(),
                    const std::string& host = "") {
    // The request is put together by hand so that it can carry a Host header of the caller's
    // choice, from which the link may take its host.
    httpclient::Request request;
    request.method = "POST";
    request.url = base() + "/create_zip_for_config/" + tail;
    request.headers.add("X-CSRFToken", kToken);
    if (!host.empty()) request.headers.add("Host", host);
    // Only a null session leaves the cookie out; an empty object still sends one, for a session
    // without a login.
    if (!session.is_null()) request.headers.add("Cookie", cookie(session));
    httpclient::Response response = client_.send(request);
    // The parsed JSON stays null when the body is not JSON, so comparisons with an expected object
    // then fail and the raw body is there to print.
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    if (auto json = response.json()) out.json = nlohmann::json(*json);
    return out;
  }
  // The query is appended to the path as it stands, so it must bring its own "?".
  RouteReply create_main(const std::string& user = "ali", const Json& session = admin(),
                         const std::string& query = "") {
    return create(user + "/main_config/0/1194/udp" + query, session);
  }

  // The link without its signature, after checking that one day's signature is there.
  std::string unsigned_link(const RouteReply& reply) {
    // Call this while the bundle of this very reply is still the stored one: the expected
    // signature is worked out from the file's present bytes, and a later bundle under the same
    // name changes them.
    const std::string url = reply.json.value("download_url", "");
    const std::size_t query = url.find('?');
    EXPECT_NE(query, std::string::npos) << url;
    const std::string link = url.substr(0, query);
    const std::string name = link.substr(link.rfind('/') + 1);
    // The expiry is compared to the second, so the clock behind timeutil::now() must not pass into
    // another second between the request and this check.
    const std::string expires = std::to_string(static_cast<int64_t>(timeutil::now()) + 24 * 3600);
    EXPECT_EQ(url.substr(query),
              "?exp=" + expires +
                  "&sig=" + web::bundle_signature(kSecret, name, expires, bundle_digest(name)));
    return link;
  }

  // GET of a link's path and query on this server.
  httpclient::Response fetch(const std::string& url) {
    // The host and port of the link are dropped for those of the test server, since a link may
    // name a host that does not exist. The path and the signed query are kept unchanged.
    const std::size_t path = url.find("/ovpnfiles/");
    httpclient::Request request;
    request.url = base() + url.substr(path);
    return client_.send(request);
  }
  // The SHA-256 (hex) of the bundle as it is stored now ("" when there is none).
  std::string bundle_digest(const std::string& name) {
    const std::string path = "/root/ovpnfiles/" + name;
    // The empty digest for an absent file lets signed_path build a link for a bundle that was
    // never written.
    return root().exists(path) ? crypto::sha256_hex(root().read(path)) : "";
  }
  // /ovpnfiles/<name> signed to expire in `lifetime` seconds, for the bundle's present bytes.
  std::string signed_path(const std::string& name, int64_t lifetime = 100) {
    // The file must have its final content before this is called, because the digest of the bytes
    // stored now goes into the signature.
    const std::string expires = std::to_string(static_cast<int64_t>(timeutil::now()) + lifetime);
    return "/ovpnfiles/" + name + "?exp=" + expires +
           "&sig=" + web::bundle_signature(kSecret, name, expires, bundle_digest(name));
  }

  // A self-signed certificate for the common name in the certificate folder.
  void certificate(const std::string& file, const std::string& common_name) {
    // The key goes to /tmp and not beside the certificate, so that a lone cert.pem in the folder
    // really has no key.pem next to it.
    std::optional<std::string> pem = tarvo::testing::self_signed_certificate(
        "/CN=" + common_name, root().path("/tmp/" + file + ".key"));
    // A fatal assertion in a helper leaves only the helper; the calling test goes on without the
    // certificate.
    ASSERT_TRUE(pem);
    root().write(std::string(kSslDir) + "/" + file, *pem);
  }
};

TEST_P(ConfigZipTest, BundleHoldsTheProfileUnderItsDownloadName) {
  user("ali");
  // The format is spliced in as raw JSON, so kFormat has to remain a valid JSON array.
  settings(std::string(R"j({"ovpn_filename_format": )j") + kFormat + "}");
  RouteReply reply = create_main();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json["success"], true);
  EXPECT_EQ(unsigned_link(reply), "http://127.0.0.1:8090/ovpnfiles/ali_Main_Server.zip");
  const std::string stored = "/root/ovpnfiles/ali_Main_Server.zip";
  EXPECT_EQ(root().mode(stored), 0600);

  httpclient::Response download = fetch(reply.json["download_url"]);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(download.headers.get("Content-Disposition"),
            "attachment; filename=ali_Main_Server.zip");
  EXPECT_EQ(download.body, root().read(stored));

  std::string text;
  {
    // The expected text is built by the same generator the route should use, in a unit of work
    // that the block ends before further requests are sent.
    db::UnitOfWork uow(database());
    text =
        openvpn::generate_specific_ovpn_content(uow, "ali", "main_config", 0, 1194, "udp").content;
  }
  std::optional<nlohmann::json> read = tarvo::testing::zip_members(download.body);
  ASSERT_TRUE(read);
  ASSERT_EQ((*read)["members"].size(), 1u);
  const nlohmann::json& member = (*read)["members"][0];
  EXPECT_EQ(member["name"], "ali Main Server.ovpn");
  // The builder's text as it is (no FRIENDLY_NAME line) behind the byte-order mark.
  EXPECT_EQ(member["data"], tarvo::testing::hex("\xEF\xBB\xBF" + text).substr(1));
  EXPECT_THAT(text, HasSubstr("remote vpn.example 1194\n"));
  const timeutil::DateTime now = timeutil::now_local();
  // ZIP times count in steps of two seconds, so an odd second is rounded down: 9 / 2 * 2 is 8.
  EXPECT_EQ(member["date_time"], nlohmann::json({now.year, now.month, now.day, now.hour, now.minute,
                                                 now.second / 2 * 2}));

  // The same request later replaces the file and answers the same path and expiry, signed for
  // the new bytes: the first link is refused from then on.
  root().write("/root/ovpnfiles/ali.ovpn", std::string(kProfile) + "# second\n", 0600);
  RouteReply again = create_main();
  auto unsigned_part = [](const RouteReply& r) {
    const std::string url = r.json.value("download_url", "");
    return url.substr(0, url.find("&sig="));
  };
  // Only the part before "&sig=" can be equal, as the changed profile gives another digest and so
  // another signature. The expiry matches only while the clock stands at the same second.
  EXPECT_EQ(unsigned_part(again), unsigned_part(reply));
  EXPECT_EQ(unsigned_link(again), unsigned_part(again).substr(0, unsigned_part(again).find('?')));
  EXPECT_EQ(fetch(reply.json.value("download_url", "")).status, 404);
  EXPECT_THAT(tarvo::testing::zip_members(root().read(stored))
                  .value()["members"][0]["data"]
                  .get<std::string>(),
              HasSubstr(tarvo::testing::hex("# second\n").substr(1)));

  // A name of Persian letters only leaves "zip", which the download route does not serve.
  settings(R"j({"mother_ovpn_name": "سرور اصلی",
                "ovpn_filename_format": [{"type": "tag", "value": "server_name"}]})j");
  // None of the letters survive the cleaning of the bundle name, but the member inside keeps the
  // full name, marked as UTF-8 by flag bit 11 (0x800).
  RouteReply persian = create_main();
  EXPECT_EQ(unsigned_link(persian), "http://127.0.0.1:8090/ovpnfiles/zip");
  const nlohmann::json utf8 =
      tarvo::testing::zip_members(root().read("/root/ovpnfiles/zip")).value()["members"][0];
  EXPECT_EQ(utf8["name"], "سرور اصلی.ovpn");
  EXPECT_EQ(utf8["flag_bits"].get<int>() & 0x800, 0x800);
  // unsigned_link has just confirmed the signature, so this 403 comes from the missing .zip
  // extension and not from a bad link.
  EXPECT_EQ(fetch(persian.json["download_url"]).status, 403);
}

TEST_P(ConfigZipTest, LinkHostPortAndScheme) {
  if (!tarvo::testing::on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
  user("ali");
  struct Case {
    const char* name;
    std::string domain;            // settings subscription_domain, "" for none
    std::vector<const char*> ssl;  // files of the certificate folder
    const char* panel_port;        // nullptr: unset
    const char* unit;              // the unit file, nullptr for none
    std::string host;              // the request's Host header
    std::string link;              // "" for a failure
  };
  // Together the rows fix the order of sources. The host is the configured domain, else the
  // certificate's common name, else the request's host without its port. The port is PANEL_PORT,
  // else the unit file's, else the listening port. For example, Host h.example:2053 with
  // PANEL_PORT 8090 gives h.example:8090.
  const Case cases[] = {
      {"domain and certificate pair",
       "d.example",
       {"cert.pem", "key.pem"},
       "8090",
       nullptr,
       "h.example:2053",
       "https://d.example:8090/ovpnfiles/ali.zip"},
      {"request host, port from the environment",
       "",
       {},
       "8090",
       nullptr,
       "h.example:2053",
       "http://h.example:8090/ovpnfiles/ali.zip"},
      {"newest certificate's name, scheme from the pair only",
       "",
       {"cert_20240101_000000.pem", "cert_20240505_000000.pem"},
       "8090",
       nullptr,
       "h.example:2053",
       "http://cn-cert_20240505_000000.pem:8090/ovpnfiles/ali.zip"},
      {"root certificate without its key",
       "",
       {"cert.pem"},
       "8090",
       nullptr,
       "h.example",
       "http://cn-cert.pem:8090/ovpnfiles/ali.zip"},
      {"domain with its own scheme",
       "https://d.example",
       {},
       "8090",
       nullptr,
       "h.example",
       "https://d.example:8090/ovpnfiles/ali.zip"},
      {"blank domain",
       "   ",
       {},
       "8090",
       nullptr,
       "h.example:2053",
       "http://h.example:8090/ovpnfiles/ali.zip"},
      {"domain with a port",
       " d.example:2096 ",
       {},
       "8090",
       nullptr,
       "h.example",
       "http://d.example:2096:8090/ovpnfiles/ali.zip"},
      {"port from the unit file",
       "",
       {},
       nullptr,
       "[Service]\nEnvironment=PANEL_PORT=2053\nExecStart=/opt/tarvocore --port 9\n",
       "h.example",
       "http://h.example:2053/ovpnfiles/ali.zip"},
      {"unit file ignored beside PANEL_PORT",
       "",
       {},
       "8090",
       "[Service]\n",
       "h.example",
       "http://h.example:8090/ovpnfiles/ali.zip"},
      {"no unit: the listening port",
       "",
       {},
       nullptr,
       nullptr,
       "h.example",
       "http://h.example:8090/ovpnfiles/ali.zip"},
      {"a unit without a port", "", {}, nullptr, "[Service]\n", "h.example", ""},
      {"domain with two schemes", "https://a://d.example", {}, "8090", nullptr, "h.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the certificates, unit file and bundle of the one before; a
    // leftover cert.pem would replace the request's host, and a leftover ali.zip would satisfy the
    // existence check at the end of the loop.
    std::filesystem::remove_all(root().path(kSslDir));
    std::filesystem::create_directories(root().path(kSslDir));
    std::filesystem::remove_all(root().path("/etc/systemd"));
    std::filesystem::remove(root().path("/root/ovpnfiles/ali.zip"));
    settings(Json{{"subscription_domain", c.domain}}.dump());
    // Each listed file gets a certificate whose common name repeats the file name, so the link
    // shows which file was read. This holds for key.pem too: the https row needs the file to be
    // there, not to contain a key.
    for (const char* file : c.ssl) certificate(file, std::string("cn-") + file);
    if (c.unit) root().write("/etc/systemd/system/tarvocore.service", c.unit);
    // The server runs in this process and looks at the variable when it answers, so changing it
    // after start-up still changes the link.
    if (c.panel_port) {
      ::setenv("PANEL_PORT", c.panel_port, 1);
    } else {
      ::unsetenv("PANEL_PORT");
    }
    RouteReply reply = create("ali/main_config/0/1194/udp", admin(), c.host);
    // An empty expected link stands for a failure, yet the bundle must exist afterwards in these
    // cases as well.
    if (c.link.empty()) {
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.json["success"], false);
    } else {
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(unsigned_link(reply), c.link);
    }
    // The bundle is written before the link is made.
    EXPECT_TRUE(root().exists("/root/ovpnfiles/ali.zip"));
  }
  // This reuses the settings and the port left by the last row of the table, so the row with two
  // schemes has to stay last.
  EXPECT_THAT(create_main().json["message"].get<std::string>(),
              StartsWith("The host 'https://a://d.example'"));
  // With no domain and no PANEL_PORT, the port has to come from the unit file, which has none; the
  // message is then that of the file and not of the host.
  settings("{}");
  ::unsetenv("PANEL_PORT");
  root().write("/etc/systemd/system/tarvocore.service", "[Service]\n");
  EXPECT_THAT(create_main().json["message"].get<std::string>(),
              StartsWith("Error reading service file: "));
}

TEST_P(ConfigZipTest, WhoMayAsk) {
  int64_t shop = sub_admin();
  int64_t other = sub_admin();
  core::User ali = user("ali", shop);
  // This user and its profile both exist, so the refusal further down can only be due to the space
  // in the name.
  user("bad name");
  root().write("/root/ovpnfiles/bad name.ovpn", kProfile);
  // The token is derived from the user's name and own salt, and it admits a caller with no login
  // or with another seller's.
  const std::string token = users::generate_obfuscated_token(kSecret, "ali", ali.token_salt);
  struct Case {
    const char* name;
    Json session;
    std::string user;
    std::string query;
    bool admitted;
  };
  // The refused rows must stay ahead of the admitted ones: they check that no ali.zip exists, and
  // the first admitted row creates it.
  const Case cases[] = {
      {"nobody", Json::object(), "ali", "", false},
      {"wrong token", Json::object(), "ali", "?token=000000", false},
      {"another sub-admin", seller(other), "ali", "", false},
      {"admin, unknown name", admin(), "ghost", "", false},
      {"admin, name in another case", admin(), "Ali", "", false},
      {"admin, name that is no safe user name", admin(), "bad%20name", "", false},
      {"token", Json::object(), "ali", "?token=" + token, true},
      {"another sub-admin with the token", seller(other), "ali", "?token=" + token, true},
      {"owner", seller(shop), "ali", "", true},
      {"admin", admin(), "ali", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = create_main(c.user, c.session, c.query);
    EXPECT_EQ(reply.status, c.admitted ? 200 : 404);
    if (!c.admitted) {
      EXPECT_EQ(reply.json, nlohmann::json({{"success", false}, {"message", kRefused}}));
      EXPECT_FALSE(root().exists("/root/ovpnfiles/ali.zip"));
      // bad_name.zip is what the cleaned bundle name would be, with the space turned into "_".
      EXPECT_FALSE(root().exists("/root/ovpnfiles/bad_name.zip"));
    }
  }
}

TEST_P(ConfigZipTest, FailuresAnswerTheirText) {
  user("ali");
  // bob has a row in the database but no .ovpn file, so his request gets past the user lookup and
  // fails at the base profile.
  user("bob");
  struct Case {
    const char* name;
    std::string tail;
    std::string message;
  };
  // The conversion messages follow the wording of Python's int(), with the offending segment
  // quoted. The 404 in the other texts belongs to the message only, as the reply itself has status
  // 500.
  const Case cases[] = {
      {"port not a number", "ali/main_config/0/abc/udp",
       "invalid literal for int() with base 10: 'abc'"},
      {"endpoint not a number", "ali/node_config/x1/1194/udp",
       "invalid literal for int() with base 10: 'x1'"},
      {"unknown server type", "ali/other/0/1194/udp", "404 Not Found: Endpoint not found."},
      {"node that does not exist", "ali/node_config/7/1194/udp",
       "404 Not Found: Endpoint not found."},
      {"no base profile", "bob/main_config/0/1194/udp", "404 Not Found: Base OVPN file not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = create(c.tail);
    EXPECT_EQ(reply.status, 500);
    // The whole object is compared, so a failure reply may not carry further keys such as a
    // download_url.
    EXPECT_EQ(reply.json, nlohmann::json({{"success", false}, {"message", c.message}}));
    // The logged user is the part of the tail before its first slash: "bob/main_config/0/1194/udp"
    // gives "bob".
    EXPECT_THAT(panel_log(), HasSubstr("Failed to create ZIP file for " +
                                       c.tail.substr(0, c.tail.find('/')) + ": " + c.message));
  }
  // The multi-server profile never reads the endpoint and port segments.
  RouteReply multi = create("ali/multi_server/x/y/z");
  EXPECT_EQ(multi.status, 500);
  EXPECT_THAT(multi.json["message"].get<std::string>(), Not(HasSubstr("int()")));
  // Only a message starting with a 40x status is asked for; which one it is stays open here.
  EXPECT_THAT(multi.json["message"].get<std::string>(), StartsWith("40"));
  // No failure leaves a bundle behind, the conversion errors included.
  EXPECT_FALSE(root().exists("/root/ovpnfiles/ali.zip"));
}

TEST_P(ConfigZipTest, DownloadChecksAndSignature) {
  // All four names exist on disk, so a refusal of one of them is not just a missing file. The
  // route does not look inside a bundle, so plain bytes will do.
  for (const char* name : {"ali.zip", "ali.ZIP", "ali.ovpn.zip.ovpn", "a..b.zip"}) {
    root().write(std::string("/root/ovpnfiles/") + name, "PK-bytes");
  }
  // The handmade links below share this expiry and good_sig, so each of them differs from a valid
  // link in one respect.
  const std::string expires = std::to_string(static_cast<int64_t>(timeutil::now()) + 100);
  const std::string good_sig =
      web::bundle_signature(kSecret, "ali.zip", expires, bundle_digest("ali.zip"));
  struct Case {
    const char* name;
    std::string path;
    int status;
    const char* warning;  // nullptr: no line of the route
  };
  // Rows made with signed_path carry a correct signature, which leaves the name as the reason for
  // refusal. In the "expiry moved" row a 0 is appended to the timestamp, making it far later, and
  // the old signature no longer fits. The last row signs the right bytes and expiry under the
  // wrong name.
  const Case cases[] = {
      {"signed bundle", signed_path("ali.zip"), 200, nullptr},
      {"upper-case extension", signed_path("ali.ZIP"), 403,
       "Access denied: Non-zip file request: ali.ZIP"},
      {"base profile", signed_path("ali.ovpn.zip.ovpn"), 403,
       "Access denied: Non-zip file request: ali.ovpn.zip.ovpn"},
      {"dot dot", signed_path("a..b.zip"), 404, "Access denied: Path traversal attempt: a..b.zip"},
      {"no such bundle", signed_path("nothere.zip"), 404, nullptr},
      {"NUL in the name", "/ovpnfiles/ali%00.zip?exp=" + expires + "&sig=" + good_sig, 404,
       nullptr},
      {"no signature", "/ovpnfiles/ali.zip", 404, nullptr},
      {"expiry only", "/ovpnfiles/ali.zip?exp=" + expires, 404, nullptr},
      {"wrong signature", "/ovpnfiles/ali.zip?exp=" + expires + "&sig=" + std::string(64, '0'), 404,
       nullptr},
      {"expiry moved", "/ovpnfiles/ali.zip?exp=" + expires + "0&sig=" + good_sig, 404, nullptr},
      {"another bundle's signature",
       "/ovpnfiles/ali.zip?exp=" + expires +
           "&sig=" + web::bundle_signature(kSecret, "bob.zip", expires, bundle_digest("ali.zip")),
       404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over the whole test, so its length is noted to look at this request's lines
    // alone. A row without a warning demands that nothing at all was logged.
    const std::size_t logged = panel_log().size();
    RouteReply reply = send("GET", c.path, nullptr);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "PK-bytes");
    }
    const std::string lines = panel_log().substr(logged);
    if (c.warning) {
      EXPECT_THAT(lines, HasSubstr(c.warning));
    } else {
      EXPECT_EQ(lines, "");
    }
  }
  // A link answers only the bytes it was made for: once another request has written other bytes
  // under the shared name (another user's profile), it is refused.
  const std::string before = signed_path("ali.zip");
  root().write("/root/ovpnfiles/ali.zip", "PK-another-users-bytes");
  EXPECT_EQ(send("GET", before, nullptr).status, 404);
  // Signing again after the write takes in the new digest, so the same name is served once more.
  EXPECT_EQ(send("GET", signed_path("ali.zip"), nullptr).body, "PK-another-users-bytes");
  // A link works for its day and not after it.
  const std::string path = signed_path("ali.zip", 24 * 3600);
  // One second of the day is left after this step, and the next step of two seconds ends one
  // second past the expiry. The clock stays moved, so any check that needs the earlier time
  // belongs above.
  timeutil::advance(24 * 3600 - 1);
  EXPECT_EQ(send("GET", path, nullptr).status, 200);
  timeutil::advance(2);
  EXPECT_EQ(send("GET", path, nullptr).status, 404);
}

TEST_P(ConfigZipTest, DownloadsRacingNewBundlesGetWholeFiles) {
  user("ali");
  // A profile large enough that writing its bundle takes a while.
  std::string profile = kProfile;
  // Every line holds another number (0, 7919, 15838 and so on), so the text is not one short run
  // repeated, which would shrink to almost nothing.
  for (int i = 0; profile.size() < 400000; ++i) profile += "# " + std::to_string(i * 7919) + "\n";
  root().write("/root/ovpnfiles/ali.ovpn", profile, 0600);
  RouteReply first = create_main();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string url = first.json["download_url"];
  // All later bundles must equal these bytes, the member's timestamp included, or the first link's
  // signature stops matching. The clock must therefore not move on during the race.
  const std::string whole = root().read("/root/ovpnfiles/ali.zip");

  // The threads only count what went wrong, in an atomic, and the test thread asserts on the total
  // once they are done.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Two writers replace the bundle 30 times in all while three readers fetch it 120 times through
  // the first link.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (create_main().status != 200) ++wrong;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      // Each reader thread has a client of its own and does not share the fixture's.
      httpclient::Client client;
      for (int i = 0; i < 40; ++i) {
        httpclient::Request request;
        request.url = base() + url.substr(url.find("/ovpnfiles/"));
        httpclient::Response got = client.send(request);
        // A half-written file would show up either as a 404, since its digest would not fit the
        // signature, or as a body that differs from the whole bundle.
        if (got.status != 200 || got.body != whole) ++wrong;
      }
    });
  }
  // The threads hold references to wrong, url and whole, so they must end before those locals go
  // and before the count is read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The replacements must keep the file private to its owner, just as the first write did.
  EXPECT_EQ(root().mode("/root/ovpnfiles/ali.zip"), 0600);
}

// The TEST_P bodies above have no parameter to run with until the fixture is instantiated here.
TARVO_ON_BOTH_ENGINES(ConfigZipTest);

}  // namespace
}  // namespace tarvo::app::testing
