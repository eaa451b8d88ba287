// Adopting certificate files that lie on the server and removing the domain certificates, over
// HTTP on both engines: pairs made by the real openssl, the certificate folder under the
// temporary root, and the panel's restarts through the recording systemctl on the test clock.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "core/panel_restart.hpp"
#include "core/ssl_certificates.hpp"
#include "ssl/manual_paths.hpp"
#include "ssl/removal.hpp"
#include "support/certificate_route_fixture.hpp"
#include "support/tls_pairs.hpp"
#include "support/tools.hpp"

namespace tarvo::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::RouteReply;

// Exercises the two routes that change which certificate the panel serves: adopting a pair by its
// paths and removing the domain certificates. An adopted pair is copied into kDir under
// time-stamped names, and the links cert.pem and key.pem there are pointed at the copies; removal
// deletes the domain rows and the "live" folder but leaves that root pair alone. Both schedule a
// panel restart that depends on the test clock, so a test has to let it happen before it ends or
// goes on to count the next one.
const std::string kDir = core::PANEL_SSL_DIR;

// pairs_, expect_restart and expect_no_restart are inherited; this class adds the requests, the
// files on the server and direct access to the domain table.
class SslPathsRemovalTest : public testing::CertificateRouteTest {
 protected:
  // The override hides the base version, so that is called explicitly. The environment belongs to
  // the whole process, and a port left set would reach later tests.
  void before_stop() override {
    CertificateRouteTest::before_stop();
    ::unsetenv("PANEL_PORT");
  }
  // The pair written as files of the server; their system paths.
  std::pair<std::string, std::string> on_server(const tarvo::testing::PemPair& pair,
                                                const std::string& name) {
    root().write("/srv/" + name + ".crt", pair.certificate, 0644);
    // The key is deliberately readable by everyone, so that the 0600 expected on its copy cannot
    // come from the source's mode.
    root().write("/srv/" + name + ".key", pair.key, 0644);
    // Paths as the panel sees them, without the temporary root; root().path() turns them into real
    // ones for tools and std::filesystem.
    return {"/srv/" + name + ".crt", "/srv/" + name + ".key"};
  }
  RouteReply adopt(const std::string& cert, const std::string& key,
                   const pyjson::Json& session = admin()) {
    return post_json("/set_ssl_paths", session,
                     json{{"cert_path", cert}, {"key_path", key}}.dump());
  }
  // Built by hand because the redirect address is derived from the Host header, which the caller
  // chooses. The CSRF token and the session cookie therefore have to be added here too.
  RouteReply remove(const std::string& host) {
    httpclient::Request request;
    request.method = "POST";
    request.url = base() + "/api/v1/ssl/remove";
    request.headers.add("Host", host);
    request.headers.add("X-CSRFToken", kToken);
    request.headers.add("Cookie", cookie(admin()));
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    // A body that is not JSON leaves out.json null, so a comparison fails instead of the parsing.
    if (auto body = response.json()) out.json = nlohmann::json(*body);
    return out;
  }
  // Names have a resolution of one second: 2024-05-06 07:08:09 gives "20240506_070809". Two
  // adoptions need the clock moved between them to get different files.
  std::string stamp() const { return timeutil::strftime(timeutil::now_local(), "%Y%m%d_%H%M%S"); }
  void domain(const std::string& name) {
    core::SSLDomain row;
    row.domain = name;
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::ssl_domains().insert(uow, row); }));
  }
  int64_t domains() {
    db::UnitOfWork uow(database());
    return core::ssl_domains().count(uow);
  }
  static json answer(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
};

TEST_P(SslPathsRemovalTest, AdoptedPairIsCopiedLinkedAndServedAfterTheRestart) {
  const tarvo::testing::PemPair chain = pairs_->chained();
  auto [cert, key] = on_server(chain, "chain");
  // Taken before the request, while the test clock stands still, so it matches the stamp the route
  // puts into the file names.
  const std::string s1 = stamp();
  RouteReply r = adopt(cert, key);
  EXPECT_EQ(r.status, 200);
  const std::string cert_copy = kDir + "/cert_" + s1 + ".pem";
  const std::string key_copy = kDir + "/key_" + s1 + ".pem";
  EXPECT_EQ(r.json, (json{{"success", true},
                          {"message", ssl::SSL_PATHS_SAVED_MESSAGE},
                          {"cert_path", cert_copy},
                          {"key_path", key_copy}}));
  EXPECT_EQ(root().mode(kDir), 0700);
  EXPECT_EQ(root().read(cert_copy), chain.certificate);  // the whole chain
  EXPECT_EQ(root().mode(cert_copy), 0644);
  EXPECT_EQ(root().mode(key_copy), 0600);  // whatever the source's bits
  // read_symlink returns the link's own target without following it, which proves a link to this
  // very copy and not just equal content.
  EXPECT_EQ(fs::read_symlink(root().path(kDir + "/cert.pem")), root().path(cert_copy));
  EXPECT_EQ(fs::read_symlink(root().path(kDir + "/key.pem")), root().path(key_copy));
  EXPECT_EQ(core::get_latest_ssl_common_name(), "127.0.0.1");
  // Adoption restarts the unit as "tarvocore.service", removal as plain "tarvocore"; the expected
  // commands differ on purpose.
  expect_restart(3, "systemctl restart tarvocore.service");

  // The root pair itself, a second later, with a dangling key link: new copies, new links.
  timeutil::advance(1);
  // key.pem still points at this copy and now dangles. An existence check that follows links would
  // report nothing there, yet creating a new link under that name would fail.
  fs::remove(root().path(key_copy));
  const std::string s2 = stamp();
  RouteReply again = adopt(cert, key);
  EXPECT_EQ(again.status, 200) << again.body;
  timeutil::advance(1);
  // The certificate half is valid, so the refusal can only come from the key check.
  RouteReply self = adopt(kDir + "/cert.pem", kDir + "/cert.pem");
  EXPECT_EQ(self.status, 400);  // a certificate is no key
  fs::remove(root().path(kDir + "/key.pem"));
  fs::create_symlink(root().path(kDir + "/gone.pem"), root().path(kDir + "/key.pem"));
  root().write("/srv/chain2.key", chain.key);
  // The source is the link that this adoption replaces, so its content has to be read before the
  // link changes.
  RouteReply relinked = adopt(kDir + "/cert.pem", "/srv/chain2.key");
  EXPECT_EQ(relinked.status, 200) << relinked.body;
  // Read through the link, so this also shows that it no longer points at gone.pem.
  EXPECT_EQ(root().read(kDir + "/key.pem"), chain.key);
  EXPECT_TRUE(root().exists(kDir + "/cert_" + s2 + ".pem"));
  EXPECT_TRUE(root().exists(cert_copy));  // old copies stay
  // Moves the clock on for the restarts still pending from the last adoptions, then waits for them
  // so that none outlives the test.
  timeutil::advance(5);
  core::wait_for_panel_restarts();
}

TEST_P(SslPathsRemovalTest, RefusedPairsWriteNothing) {
  // Two pairs, each valid by itself: mixing them can only be refused by the check that certificate
  // and key belong together.
  const tarvo::testing::PemPair one = pairs_->fresh("one.example");
  const tarvo::testing::PemPair other = pairs_->fresh("other.example");
  auto [cert, key] = on_server(one, "one");
  auto [other_cert, other_key] = on_server(other, "other");
  root().write("/srv/protected.key", pairs_->with_pass_phrase(one.key));
  // openssl runs outside the panel and needs the real path, hence root().path(). The result is
  // empty on failure, so it is asserted before being used.
  const std::optional<std::string> der =
      tarvo::testing::tool_output({"openssl", "x509", "-in", root().path(cert), "-outform", "DER"});
  ASSERT_TRUE(der);
  root().write("/srv/one.der", *der);
  struct Case {
    const char* name;
    json body;
    int status;
    std::string message;  // the whole message, or its start
  };
  // Messages that end in a colon are followed by a variable detail, so only the start is compared.
  // A body that is no object is answered with 500 here, unlike the 400 of the other cases.
  const Case cases[] = {
      {"no key path", {{"cert_path", cert}}, 400, "Both certificate and key paths are required"},
      {"empty cert path",
       {{"cert_path", ""}, {"key_path", key}},
       400,
       "Both certificate and key paths are required"},
      {"key file absent",
       {{"cert_path", cert}, {"key_path", "/srv/none.key"}},
       400,
       "One or both files do not exist"},
      {"a DER certificate",
       {{"cert_path", "/srv/one.der"}, {"key_path", key}},
       400,
       "Invalid certificate file: "},
      {"a key in the certificate's place",
       {{"cert_path", key}, {"key_path", key}},
       400,
       "Invalid certificate file: "},
      {"a key under a pass phrase",
       {{"cert_path", cert}, {"key_path", "/srv/protected.key"}},
       400,
       "Invalid private key file: "},
      {"another pair's key",
       {{"cert_path", cert}, {"key_path", other_key}},
       400,
       "Certificate and key do not match: "},
      {"a body that is no object", json::array({cert, key}), 500, "Error saving SSL paths: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posted directly, since adopt() always sends an object with both keys and could not express
    // some of the cases.
    RouteReply r = post_json("/set_ssl_paths", admin(), c.body.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json["success"], false);
    // A message that is no text becomes "", which starts with none of the expected texts: the case
    // fails without an exception ending the loop.
    const std::string message = r.json["message"].is_string() ? r.json["message"] : "";
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
  EXPECT_FALSE(root().exists(kDir));  // not even created

  // Anybody but the main admin: 401 before the body is read.
  for (const pyjson::Json& session : {seller(sub_admin()), pyjson::Json(nullptr)}) {
    // The pair is a valid one, so only the session can be the reason for the refusal.
    RouteReply r = adopt(cert, key, session);
    if (session.is_null()) {
      EXPECT_EQ(r.status, 403);  // no session, no CSRF token to match
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.json, answer(false, "Unauthorized"));
    }
  }
  EXPECT_FALSE(root().exists(kDir));
  expect_no_restart();
}

TEST_P(SslPathsRemovalTest, RemovalDeletesDomainsAndLiveAndRestartsToHttp) {
  ::setenv("PANEL_PORT", "8090", 1);
  // The slash at the end is dropped: "/panel/" becomes the suffix "/panel" in the redirect
  // address.
  root().write("/root/settings.json",
               R"({"custom_admin_path": "/panel/", "custom_admin_path_enabled": true})");
  domain("a.example");
  domain("*.b.example");
  root().write(kDir + "/live/a.example/cert.pem", "c");
  root().write(kDir + "/live/a.example/key.pem", "k");
  root().write(kDir + "/live/wildcard.b.example/cert.pem", "c");
  // The port in Host is replaced by PANEL_PORT, 9999 by 8090, and the scheme is http because no
  // root pair exists.
  RouteReply r = remove("panel.example:9999");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, (json{{"success", true},
                          {"message", ssl::SSL_REMOVED_MESSAGE},
                          {"redirect_url", "http://panel.example:8090/panel"}}));
  EXPECT_EQ(domains(), 0);
  EXPECT_FALSE(root().exists(kDir + "/live"));
  expect_restart(2, "systemctl restart tarvocore");

  // Nothing left to remove: the same reply; a root pair left makes the address https; the path
  // switched off gives no suffix; an IPv6 host keeps its brackets.
  root().write("/root/settings.json",
               R"({"custom_admin_path": "/panel/", "custom_admin_path_enabled": false})");
  // The host cannot simply be cut at its first colon, which would leave "[2001" of this address.
  EXPECT_EQ(remove("[2001:db8::1]:9999").json["redirect_url"], "http://[2001:db8::1]:8090");
  expect_restart(2, "systemctl restart tarvocore");
  // Neither file holds a real certificate or key: their presence is enough to make the address
  // https.
  root().write(kDir + "/cert.pem", "c");
  root().write(kDir + "/key.pem", "k");
  root().write("/root/settings.json",
               R"({"custom_admin_path": "/", "custom_admin_path_enabled": true})");
  // A custom path of just "/" leaves no suffix even when switched on, and a Host without a port
  // works as well.
  EXPECT_EQ(remove("panel.example").json["redirect_url"], "https://panel.example:8090");
  EXPECT_TRUE(root().exists(kDir + "/cert.pem"));
  expect_restart(2, "systemctl restart tarvocore");

  // Without PANEL_PORT and with a unit that names no port: 500 after the deletions, and the
  // restart still follows.
  ::unsetenv("PANEL_PORT");
  root().write("/etc/systemd/system/tarvocore.service", "[Service]\nExecStart=/opt/tarvocore\n");
  // Gives the failing request something to delete, so that the count afterwards shows how far it
  // got.
  domain("c.example");
  RouteReply failed = remove("panel.example");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["success"], false);
  EXPECT_TRUE(failed.json["message"].get<std::string>().starts_with("Error reading service file: "))
      << failed.body;
  EXPECT_NE(panel_log().find("Error removing SSL: Error reading service file: "),
            std::string::npos);
  // The 500 does not bring the row back: the deletion was committed before the port was looked up.
  EXPECT_EQ(domains(), 0);
  expect_restart(2, "systemctl restart tarvocore");

  // The unit's port when PANEL_PORT is not set.
  root().write("/etc/systemd/system/tarvocore.service",
               "[Service]\nEnvironment=PANEL_PORT=7443\nExecStart=/opt/tarvocore\n");
  // Still https, because the root pair written earlier in this test is left in place; 7443 comes
  // from the unit's Environment line.
  EXPECT_EQ(remove("panel.example").json["redirect_url"], "https://panel.example:7443");
  expect_restart(2, "systemctl restart tarvocore");
}

TARVO_ON_BOTH_ENGINES(SslPathsRemovalTest);

}  // namespace
}  // namespace tarvo::app
