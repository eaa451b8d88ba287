// The batches that take many users off the main server or bring them back, beside the users' own
// changes through the real HTTP routes on both engines: the held-user sweep and a sub-admin's
// disable run while some of their users are renewed (16 at once), and a sub-admin's re-enable run
// while some of its users have L2TP and Cisco switched off by an edit. In the end every user's
// OpenVPN per-client file, L2TP and Cisco lines agree with its row: each renewed user is whole and
// on, each edit stands, and every other user is as the batch left it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/openvpn/paths.hpp"
#include "support/user_route_fixture.hpp"
#include "users/sub_admins/disable_worker.hpp"
#include "users/sub_admins/reenable_worker.hpp"
#include "users/traffic/held_sweep.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;

constexpr int kUsers = 240;
// Renewals at once; an edit of the REST API holds its connection while it runs, and the tests'
// PostgreSQL pool of 8 serves the batch beside them, so edits go 4 at once.
constexpr int kRenewals = 16;
constexpr int kEdits = 4;

class BatchesBesideEditsTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }

  static std::string name_of(int i) { return "u" + std::to_string(1000 + i); }

  // kUsers users on OpenVPN, L2TP and Cisco, their main-server files as `on` says.
  void users_with(std::optional<int64_t> owner, bool on,
                  const std::function<void(core::User&)>& edit) {
    std::string chap = l2tp_cisco::L2TP_CHAP_SECRETS_HEADER, oc;
    for (int i = 0; i < kUsers; ++i) {
      const std::string name = name_of(i);
      user(name, owner, [&](core::User& u) {
        u.enable_openvpn = true;
        u.enable_l2tp = true;
        u.l2tp_password = "l2tp-" + name;
        u.enable_cisco = true;
        u.cisco_password = "cisco-" + name;
        edit(u);
      });
      if (!on) continue;
      root().write(std::string(openvpn::CCD_DIR) + "/" + name, "");
      chap += "\"" + name + "\" l2tpd \"l2tp-" + name + "\" *\n";
      oc += name + ":*:$6$x\n";
    }
    root().write(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, chap);
    root().write(l2tp_cisco::CISCO_OCPASSWD_PATH, oc);
  }

  // Every second user of the first two thirds: the part the batch is at work on while they go.
  static std::vector<std::string> picked() {
    std::vector<std::string> names;
    for (int i = 0; i < kUsers * 2 / 3; i += 2) names.push_back(name_of(i));
    return names;
  }

  // The request `request_of(name)` for every name, `parallel` at once, each thread on a client
  // of its own; the names whose answer was not a 200 (with "success" where it says).
  std::set<std::string> send_all(
      const std::vector<std::string>& names, int parallel,
      const std::function<httpclient::Request(const std::string&)>& request_of) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::set<std::string> refused;
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t) {
      threads.emplace_back([&] {
        httpclient::Client client;
        for (std::size_t i = next++; i < names.size(); i = next++) {
          httpclient::Request request = request_of(names[i]);
          request.read_timeout = std::chrono::seconds(300);
          const httpclient::Response response = client.send(request);
          const auto json = response.json();
          if (response.status != 200 || !json || !json->value("success", true)) {
            std::lock_guard lock(mutex);
            refused.insert(names[i]);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return refused;
  }
  // The renewals of the admin's page.
  std::set<std::string> renew_all(const std::vector<std::string>& names) {
    return send_all(names, kRenewals, [this](const std::string& name) {
      httpclient::Request request;
      request.method = "POST";
      request.url = base() + "/renew_user/" + name;
      request.headers.add("X-CSRFToken", kToken);
      request.headers.add("Cookie", cookie(admin()));
      return request;
    });
  }
  // An edit of the REST API with the owner's key that switches L2TP and Cisco off.
  std::set<std::string> switch_off_all(const std::vector<std::string>& names,
                                       const std::string& key) {
    return send_all(names, kEdits, [this, key](const std::string& name) {
      httpclient::Request request;
      request.method = "PUT";
      request.url = base() + "/api/v1/users/" + name;
      request.body = R"({"enable_l2tp": false, "enable_cisco": false})";
      request.headers.add("Content-Type", "application/json");
      request.headers.add("X-API-KEY", key);
      return request;
    });
  }

  // Runs the batch on a thread of its own while `beside` runs, and waits for both.
  static void beside_batch(const std::function<void()>& batch,
                           const std::function<void()>& beside) {
    std::thread running(batch);
    beside();
    running.join();
  }

  // The users whose main-server files disagree with their row (on: no disable end stored; L2TP and
  // Cisco lines only where switched on), each with what its files hold; and the users that are on.
  struct Agreement {
    std::vector<std::string> apart;
    std::set<std::string> on;
  };
  Agreement agreement() {
    Agreement out;
    const std::string chap = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH);
    const std::string oc = root().read(l2tp_cisco::CISCO_OCPASSWD_PATH);
    for (int i = 0; i < kUsers; ++i) {
      const std::string name = name_of(i);
      const core::User row = reload(name);
      const bool on = !row.disabled_until.has_value();
      const bool ccd = root().exists(std::string(openvpn::CCD_DIR) + "/" + name);
      const bool l2tp = chap.find("\"" + name + "\"") != std::string::npos;
      const bool cisco =
          oc.find("\n" + name + ":") != std::string::npos || oc.starts_with(name + ":");
      if (on) out.on.insert(name);
      if (ccd != on || l2tp != (on && row.enable_l2tp) || cisco != (on && row.enable_cisco)) {
        out.apart.push_back(name + (on ? " on" : " off") + ": ccd " + std::to_string(ccd) +
                            ", chap-secrets " + std::to_string(l2tp) + ", ocpasswd " +
                            std::to_string(cisco));
      }
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
};

TEST_P(BatchesBesideEditsTest, RenewalsBesideTheHeldUserSweepStayWhole) {
  const timeutil::DateTime lapsed = timeutil::add_days(timeutil::now_local(), -1);
  users_with(std::nullopt, true, [&](core::User& u) {
    u.expiry_date = lapsed;
    u.disable_reason = "EXPIRED";
  });
  const std::vector<std::string> renewed = picked();
  beside_batch([&] { traffic::take_held_users_off(database(), client_); },
               [&] { EXPECT_TRUE(renew_all(renewed).empty()); });

  const Agreement seen = agreement();
  EXPECT_TRUE(seen.apart.empty()) << seen.apart.size() << " of " << kUsers << " apart:\n"
                                  << joined(seen.apart);
  EXPECT_EQ(seen.on, std::set<std::string>(renewed.begin(), renewed.end()));
}

TEST_P(BatchesBesideEditsTest, RenewalsBesideASubAdminsDisableRunStayWhole) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.is_active = false;
    s.quota_exceeded = true;
  });
  users_with(shop, true, [](core::User& u) { u.disable_reason = "SUB_ADMIN_QUOTA"; });
  std::vector<std::string> names;
  for (int i = 0; i < kUsers; ++i) names.push_back(name_of(i));
  const std::vector<std::string> renewed = picked();
  beside_batch([&] { users::sub_admin_disable_body(database(), client_)(shop, names); },
               [&] { EXPECT_TRUE(renew_all(renewed).empty()); });

  const Agreement seen = agreement();
  EXPECT_TRUE(seen.apart.empty()) << seen.apart.size() << " of " << kUsers << " apart:\n"
                                  << joined(seen.apart);
  EXPECT_EQ(seen.on, std::set<std::string>(renewed.begin(), renewed.end()));
  // A renewed user keeps what its renewal left: no reason of the run's.
  for (const std::string& name : renewed) EXPECT_EQ(reload(name).disable_reason, std::nullopt);
}

TEST_P(BatchesBesideEditsTest, EditsBesideASubAdminsReenableRunStand) {
  users::clear_sub_admin_reenable_failures();
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) { s.is_active = true; });
  const timeutil::DateTime until = timeutil::add_days(timeutil::now_local(), 3650);
  users_with(shop, false, [&](core::User& u) {
    u.disable_reason = "SUB_ADMIN_QUOTA";
    u.disabled_until = until;
  });
  const std::vector<std::string> edited = picked();
  const std::string key = sub_admin_key(shop);
  beside_batch([&] { users::sub_admin_reenable_body(database(), client_, nullptr)(shop); },
               [&] { EXPECT_TRUE(switch_off_all(edited, key).empty()); });

  const Agreement seen = agreement();
  EXPECT_TRUE(seen.apart.empty()) << seen.apart.size() << " of " << kUsers << " apart:\n"
                                  << joined(seen.apart);
  EXPECT_EQ(seen.on.size(), static_cast<std::size_t>(kUsers));
  for (const std::string& name : edited) EXPECT_FALSE(reload(name).enable_l2tp) << name;
}

TARVO_ON_BOTH_ENGINES(BatchesBesideEditsTest);

}  // namespace
}  // namespace tarvo::app
