// The REST API's subscription link of one user and its revocation on both engines, over
// loopback with the main key and sub-admins' keys: the link as the client's host gives it, the
// refusals, the new token at once, the reissue job queued once per user while the panel's job
// queue is busy, and the reissue itself with our client script on a throw-away PKI.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "api_user_write_fixture.hpp"
#include "base/timeutil.hpp"
#include "support/eventually.hpp"
#include "users/cert_reissue.hpp"
#include "users/edit/user_edit.hpp"
#include "users/openvpn_client.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/subscription_token.hpp"
#include "web/request/csrf.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

constexpr const char* kOldSalt = "0011223344556677";

class ApiUserSubTest : public testing::ApiUserWriteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  pyjson::Json settings() override { return {{"subscription_port", "2096"}}; }
  void before_stop() override {
    release_workers();
    // The reissue's pause holds until the manual clock moves.
    EXPECT_TRUE(tarvo::testing::eventually(
        [this] {
          timeutil::advance(0.25);
          return web_->jobs().pending().empty() && web_->jobs().inflight().empty();
        },
        std::chrono::seconds(120)));
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  // The link the salt stored now gives.
  std::string link(const std::string& name) {
    return users::get_subscription_url_for_user(database(), kSecret, name, host());
  }
  // Every worker of the panel's job queue busy until release_workers().
  void occupy_workers() {
    for (std::size_t i = 0; i < NUM_WORKERS; ++i) {
      ASSERT_TRUE(web_->jobs().submit("busy" + std::to_string(i), [gate = gate_] { gate.wait(); }));
    }
    ASSERT_TRUE(
        tarvo::testing::eventually([this] { return web_->jobs().inflight().size() == NUM_WORKERS; },
                                   std::chrono::seconds(30)));
  }
  void release_workers() {
    if (!released_) open_.set_value();
    released_ = true;
  }
  std::set<std::string> waiting_reissues() {
    std::set<std::string> keys = web_->jobs().pending();
    std::erase_if(keys, [](const std::string& key) { return !key.starts_with("reissue_cert_"); });
    return keys;
  }
  // A client of the script with its stored profile, as user creation leaves it.
  void client(const std::string& name) {
    proc::Result made = users::add_openvpn_client(users::openvpn_client_files(name));
    ASSERT_TRUE(made.ok()) << made.err;
    std::filesystem::create_directories(root().path("/root/ovpnfiles"));
    std::filesystem::rename(root().path("/root/" + name + ".ovpn"),
                            root().path("/root/ovpnfiles/" + name + ".ovpn"));
  }

  // The status letters of the user's certificates in the PKI's index, in file order ("RV": one
  // revoked, then a valid one).
  std::string pki_letters(const std::string& name) {
    std::istringstream index(root().read(std::string(tarvo::testing::kPkiDir) + "/index.txt"));
    std::string letters;
    for (std::string line; std::getline(index, line);) {
      if (line.ends_with("/CN=" + name)) letters += line.substr(0, 1);
    }
    return letters;
  }

  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  bool released_ = false;
};

TEST_P(ApiUserSubTest, TheKeyGuardComesFirstOnEveryRoute) {
  user("alice");
  struct Case {
    const char* method;
    const char* path;
  };
  const Case routes[] = {{"GET", "/api/v1/users/alice/sub"},
                         {"POST", "/api/v1/users/alice/revoke"},
                         {"POST", "/api/v1/users/alice/reset_traffic"},
                         {"DELETE", "/api/v1/users/alice"}};
  for (const Case& c : routes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const bool read = std::string(c.method) == "GET";
    // A write without a valid key meets the form-token check first.
    const json refused = read ? json({{"success", false}, {"message", "API key is missing"}})
                              : json({{"success", false}, {"message", web::CSRF_SCRIPT_MESSAGE}});
    RouteReply missing = api(c.method, c.path, "");
    EXPECT_EQ(missing.status, read ? 401 : 403);
    EXPECT_EQ(missing.json, refused);
    // A key the panel does not know is the key guard's to refuse, whatever the method.
    RouteReply inactive = api(c.method, c.path, "old-key");
    EXPECT_EQ(inactive.status, 403);
    EXPECT_EQ(inactive.json,
              json({{"success", false}, {"message", "Invalid or inactive API key"}}));
  }
  core::User after = reload("alice");
  EXPECT_FALSE(after.token_salt);
}

TEST_P(ApiUserSubTest, TheLinkFollowsTheClientsHostAndTheKeysReach) {
  expect_out_of_reach("GET", "/sub", "User not found or permission denied");
  const int64_t shop = sub_admin("shop2");
  const std::string key = sub_admin_key(shop);
  user("alice", shop, [](core::User& u) { u.token_salt = kOldSalt; });

  const json expected = {{"success", true}, {"sub_url", link("alice")}};
  EXPECT_EQ(expected["sub_url"], "http://" + std::string("127.0.0.1") + ":2096/sub/" +
                                     users::generate_obfuscated_token(kSecret, "alice", kOldSalt) +
                                     "/alice");
  for (const std::string& caller : {key, std::string(kMainKey), key}) {
    RouteReply reply = api("GET", "/api/v1/users/alice/sub", caller);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json, expected);
  }
  EXPECT_EQ(reload("alice").token_salt, std::optional<std::string>(kOldSalt));
  EXPECT_TRUE(audit("alice").empty());
}

TEST_P(ApiUserSubTest, ARefusedRevocationChangesNothing) {
  expect_out_of_reach("POST", "/revoke", "User not found or permission denied.");
  EXPECT_FALSE(reload("theirs").token_salt);
  EXPECT_FALSE(reload("nobodys").token_salt);
  EXPECT_TRUE(waiting_reissues().empty());
  EXPECT_TRUE(web_->jobs().inflight().empty());
}

TEST_P(ApiUserSubTest, ASaltThatCannotBeStoredAnswers500AndQueuesNothing) {
  user("alice", std::nullopt, [](core::User& u) { u.token_salt = kOldSalt; });
  ASSERT_NO_FATAL_FAILURE(refuse_user_rows("UPDATE"));
  RouteReply reply = api("POST", "/api/v1/users/alice/revoke");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json,
            json({{"success", false}, {"message", "Failed to start the revocation task."}}));
  EXPECT_EQ(reload("alice").token_salt, std::optional<std::string>(kOldSalt));
  EXPECT_TRUE(waiting_reissues().empty());
  EXPECT_TRUE(web_->jobs().inflight().empty());
  EXPECT_NE(panel_log().find("API: Failed to queue revoke job for alice: "), std::string::npos);
}

TEST_P(ApiUserSubTest, RevocationRenewsTheTokenAndQueuesOneReissuePerUser) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is missing";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  ASSERT_NO_FATAL_FAILURE(client("alice"));
  const std::string old_profile = root().read("/root/ovpnfiles/alice.ovpn");
  const int64_t shop = sub_admin("shop");
  const std::string key = sub_admin_key(shop);
  user("alice", shop, [](core::User& u) { u.token_salt = kOldSalt; });
  user("bob");
  const std::string old_link = link("alice");
  const std::string old_token = users::generate_obfuscated_token(kSecret, "alice", kOldSalt);
  ASSERT_NO_FATAL_FAILURE(occupy_workers());

  auto revoke = [&](const std::string& name, const std::string& caller) {
    RouteReply reply = api("POST", "/api/v1/users/" + name + "/revoke", caller, "{\"x\": 1}");
    EXPECT_EQ(reply.status, 202) << reply.body;
    EXPECT_EQ(reply.json,
              json({{"success", true},
                    {"message", "Token for '" + name +
                                    "' has been revoked instantly. Certificate generation is "
                                    "running in the background."},
                    {"new_subscription_url", link(name)}}));
    return reply.json.value("new_subscription_url", "");
  };
  const std::string first = revoke("alice", key);
  const std::optional<std::string> salt = reload("alice").token_salt;
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(salt->find_first_not_of("0123456789abcdef"), std::string::npos) << *salt;
  EXPECT_NE(first, old_link);
  EXPECT_FALSE(users::subscription_token_matches(kSecret, "alice", salt, old_token));
  EXPECT_EQ(waiting_reissues(), std::set<std::string>{"reissue_cert_alice"});

  // A second revocation while the job waits: a new salt again, and still one job.
  const std::string second = revoke("alice", kMainKey);
  EXPECT_NE(second, first);
  EXPECT_NE(reload("alice").token_salt, salt);
  EXPECT_EQ(waiting_reissues(), std::set<std::string>{"reissue_cert_alice"});
  EXPECT_EQ(web_->jobs().queued(), 1u);
  revoke("bob", kMainKey);
  EXPECT_EQ(waiting_reissues(), (std::set<std::string>{"reissue_cert_alice", "reissue_cert_bob"}));
  EXPECT_EQ(web_->jobs().queued(), 2u);
  // Nothing of the certificate has been touched yet.
  EXPECT_EQ(root().read("/root/ovpnfiles/alice.ovpn"), old_profile);

  before_stop();
  EXPECT_EQ(pki_letters("alice"), "RV");
  EXPECT_NE(root().read("/root/ovpnfiles/alice.ovpn"), old_profile);
  EXPECT_FALSE(reload("alice").disable_reason);
  const std::string log = panel_log();
  for (const char* line : {"[API FAST] Revoking token for alice by generating new salt...",
                           "[API FAST] New token salt generated and saved for alice.",
                           "[API SLOW] Queuing background certificate generation for alice.",
                           "[SLOW JOB] Starting background CERTIFICATE generation for: alice",
                           "[SLOW JOB] Certificate re-issue for alice completed."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Bob has no certificate to revoke: his job fails and ends his service.
  EXPECT_NE(log.find("[SLOW JOB] CRITICAL ERROR during revoke task for bob: "), std::string::npos);
  // The revocation itself writes no audit line.
  for (const core::UserLog& line : audit("alice")) EXPECT_NE(line.action_type, "REVOKE_CERT");
}

TEST_P(ApiUserSubTest, RevocationWaitsForAnEditOfTheSameUser) {
  core::User alice = user("alice", std::nullopt, [](core::User& u) { u.token_salt = kOldSalt; });
  ASSERT_NO_FATAL_FAILURE(occupy_workers());
  auto edit = std::make_unique<exec::KeyLocks::Guard>(users::lock_user_edit(alice.id));
  auto pending =
      std::async(std::launch::async, [&] { return api("POST", "/api/v1/users/alice/revoke"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(reload("alice").token_salt, std::optional<std::string>(kOldSalt));
  edit.reset();
  EXPECT_EQ(pending.get().status, 202);
  EXPECT_NE(reload("alice").token_salt, std::optional<std::string>(kOldSalt));
}

TARVO_ON_BOTH_ENGINES(ApiUserSubTest);

}  // namespace
}  // namespace tarvo::app
