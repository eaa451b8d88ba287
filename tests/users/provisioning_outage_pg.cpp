// Creation of a user whose row commit loses its connection, on PostgreSQL behind a proxy that
// cuts the connection at that COMMIT: the real client script against a throw-away PKI, the
// creation journal, the audit line. The creation ends as the server decided the commit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "db/outage.hpp"
#include "support/pg_cut_proxy.hpp"
#include "users/creation/journal.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/provisioning.hpp"
#include "users/provisioning_fixture.hpp"

namespace tarvo::users {
namespace provisioning_outage_pg {
namespace {

using tarvo::testing::PgCutProxy;

class ProvisioningOutageTest : public tarvo::testing::ProvisioningTest {
 protected:
  void SetUp() override {
    ProvisioningTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::Options options = database().options();
    proxy_.emplace(options.pg.host, std::stoi(options.pg.port));
    options.pg.host = "127.0.0.1";
    options.pg.port = std::to_string(proxy_->port());
    via_proxy_.emplace(options);
  }
  void TearDown() override {
    set_provision_step_hook({});
    via_proxy_.reset();
    proxy_.reset();
    ProvisioningTest::TearDown();
  }
  // Creates the user through the proxy, which cuts the COMMIT after the client script ran.
  pyjson::Json create_cut(const std::string& name, PgCutProxy::Cut cut) {
    set_provision_step_hook([&](std::string_view step) {
      if (step == "openvpn") proxy_->arm(cut);
    });
    NewUserRequest request;
    request.username = name;
    request.sync_secrets = false;
    pyjson::Json result = create_and_provision_user(*via_proxy_, client_, request);
    set_provision_step_hook({});
    return result;
  }
  std::vector<std::string> traces(const std::string& name) {
    std::vector<std::string> out;
    db::UnitOfWork uow(database());
    if (core::users().first(uow, "WHERE username = :u", {{"u", name}})) out.push_back("row");
    if (root().exists("/root/ovpnfiles/" + name + ".ovpn")) out.push_back("profile");
    out.push_back("certificate " + tarvo::testing::pki_status(root(), name));
    for (const core::UserLog& line :
         core::user_logs().select(uow, "WHERE username = :u ORDER BY id", {{"u", name}})) {
      out.push_back(line.action_type);
    }
    return out;
  }

  std::optional<PgCutProxy> proxy_;
  std::optional<db::Database> via_proxy_;
  httpclient::Client client_;
};

TEST_P(ProvisioningOutageTest, ARowCommitCutOffEndsAsTheServerDecidedIt) {
  struct Case {
    const char* name;
    PgCutProxy::Cut cut;
    bool success;
    std::vector<std::string> traces;
  } cases[] = {
      // The server committed: the user is made whole, with its audit line.
      {"answerlost", PgCutProxy::Cut::after, true, {"row", "profile", "certificate V", "CREATE"}},
      // The server never saw the commit: the creation is undone.
      {"commitlost", PgCutProxy::Cut::before, false, {"certificate R"}},
  };
  for (const Case& c : cases) {
    const int cuts = proxy_->cuts();
    pyjson::Json result = create_cut(c.name, c.cut);
    EXPECT_EQ(proxy_->cuts(), cuts + 1) << c.name;
    EXPECT_EQ(result.value("success", !c.success), c.success) << c.name << ": " << result.dump();
    // A commit whose connection was cut is told as an outage.
    if (!c.success) {
      EXPECT_EQ(result.value("error", ""), db::OUTAGE_MESSAGE);
    }
    EXPECT_EQ(traces(c.name), c.traces) << c.name;
  }
  EXPECT_EQ(creation_journal_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Engines, ProvisioningOutageTest, ::testing::Values(db::Engine::postgres),
                         tarvo::testing::engine_name);

}  // namespace
}  // namespace provisioning_outage_pg
}  // namespace tarvo::users
