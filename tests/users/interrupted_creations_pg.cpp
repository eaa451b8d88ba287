// The start-up's undo of creations that a killed process left in the creation journal, on both
// engines under a temporary root: the real client script against a throw-away PKI left in each
// state a kill can leave it in, the real L2TP, Cisco and wg1 files (the live `wg set` calls and
// systemctl stand in), and the real openssl to check the renewed revocation list.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"
#include "support/tools.hpp"
#include "users/creation/journal.hpp"
#include "users/interrupted_creations.hpp"
#include "users/openvpn_client.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/provisioning.hpp"
#include "users/provisioning_fixture.hpp"

namespace tarvo::users {
namespace interrupted_creations_pg {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::kPkiDir;
using tarvo::testing::pki_status;

class InterruptedCreationsTest : public tarvo::testing::ProvisioningTest {
 protected:
  void script(const std::vector<std::string>& argv) {
    proc::Result run = run_openvpn_client_script(argv, OPENVPN_ADD_CLIENT_TIMEOUT);
    ASSERT_TRUE(run.ok()) << argv[1] << " " << argv[2] << ": " << script_failure_text(run);
  }
  void add_client(const std::string& name) { script(openvpn_client_files(name).add_command()); }
  void new_request(const std::string& name) {
    script(openvpn_client_files(name).request_command());
  }
  std::string pki(const std::string& rest) const { return std::string(kPkiDir) + "/" + rest; }
  void journal(const std::string& text) { root().write(CREATION_JOURNAL_PATH, text, 0600); }
  std::string panel_log() { return root().read("/panel.log"); }
  std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  // What openssl says of a certificate against the servers' revocation list.
  std::string verified(const std::string& cert) {
    proc::Result r =
        proc::run({"openssl", "verify", "-crl_check", "-CAfile", root().path(pki("ca.crt")),
                   "-CRLfile", root().path(std::string(openvpn::SERVER_CRL)), root().path(cert)});
    return r.out + r.err;
  }
  void add_row(const std::string& name) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::User user;
      user.username = name;
      core::users().insert(uow, user);
    }));
  }

  httpclient::Client client_;
};

// Every state a kill can leave a creation in, beside a client the panel never began to make and
// a user whose creation got as far as its row.
TEST_P(InterruptedCreationsTest, UndoesWhatEachKilledCreationLeftAndNothingElse) {
  // Signed, profile stored, every credential written (the undo of a creation that had stored its
  // row was cut short after the row's removal).
  ASSERT_NO_FATAL_FAILURE(add_client("k_full"));
  OpenvpnClientFiles full = openvpn_client_files("k_full");
  fs::create_directories(fs::path(root().path(full.stored_profile)).parent_path());
  fs::rename(root().path(full.script_profile), root().path(full.stored_profile));
  root().write(full.ccd_file, "");
  ASSERT_TRUE(l2tp_cisco::manage_l2tp_user_local_single("k_full", "Pass-1", "add"));
  ASSERT_TRUE(l2tp_cisco::manage_l2tp_user_local_single("other", "Pass-2", "add"));
  ASSERT_TRUE(l2tp_cisco::manage_cisco_user_local_single("k_full", "Pass-1", "add"));
  ASSERT_TRUE(l2tp_cisco::manage_cisco_user_local_single("other", "Pass-2", "add"));
  root().write(wireguard::WG1_PEERS_DB,
               R"({"other": {"public_key": "b3RoZXI=", "allowed_ip": "10.50.0.2/32"}, )"
               R"("k_full": {"public_key": "a2Z1bGw=", "allowed_ip": "10.50.0.3/32"}})",
               0600);
  root().write("/tmp/k_full.crt", root().read(pki("issued/k_full.crt")));
  // Signed by the script, its profile not moved yet.
  ASSERT_NO_FATAL_FAILURE(add_client("k_signed"));
  // Its key and request made, not signed.
  ASSERT_NO_FATAL_FAILURE(new_request("k_request"));
  // A signing cut short after the key and request went into the PKI...
  ASSERT_NO_FATAL_FAILURE(new_request("k_moved"));
  for (const char* kind : {"key", "req"}) {
    std::string folder = std::string(kind) == "key" ? "private" : "reqs";
    fs::rename(root().path(pki(".pending/ready/k_moved/k_moved." + std::string(kind))),
               root().path(pki(folder + "/k_moved." + kind)));
  }
  // ...and one cut short after the certificate was signed but before it was filed.
  ASSERT_NO_FATAL_FAILURE(add_client("k_unfiled"));
  root().write("/tmp/k_unfiled.crt", root().read(pki("issued/k_unfiled.crt")));
  fs::remove(root().path(pki("issued/k_unfiled.crt")));
  fs::remove(root().path("/root/k_unfiled.ovpn"));
  // Stored as a user before the kill.
  ASSERT_NO_FATAL_FAILURE(add_client("k_row"));
  ASSERT_NO_FATAL_FAILURE(add_row("k_row"));
  // The install's first client, never in the journal.
  ASSERT_NO_FATAL_FAILURE(add_client("client"));
  const std::string crl_before = root().read(openvpn::SERVER_CRL);
  journal(R"(["k_full", "k_signed", "k_request", "k_full", "k_moved", "k_unfiled", "k_row", )"
          R"("../x"])");

  undo_interrupted_creations(database());

  EXPECT_EQ(root().read(CREATION_JOURNAL_PATH), "[]");
  EXPECT_EQ(creation_journal_names(), std::vector<std::string>{});
  for (const char* name : {"k_full", "k_signed", "k_unfiled"}) {
    EXPECT_EQ(pki_status(root(), name), "R") << name;
  }
  for (const char* name : {"k_row", "client"}) EXPECT_EQ(pki_status(root(), name), "V") << name;
  EXPECT_EQ(pki_status(root(), "k_request"), "");
  EXPECT_NE(root().read(openvpn::SERVER_CRL), crl_before);
  EXPECT_NE(verified("/tmp/k_full.crt").find("certificate revoked"), std::string::npos);
  EXPECT_NE(verified("/tmp/k_unfiled.crt").find("certificate revoked"), std::string::npos);
  for (const char* left :
       {"/root/ovpnfiles/k_full.ovpn", "/root/k_signed.ovpn", "/etc/openvpn/server/ccd/k_full",
        "issued/k_full.crt", "private/k_moved.key", "reqs/k_moved.req", "private/k_unfiled.key"}) {
    std::string path = left[0] == '/' ? left : pki(left);
    EXPECT_FALSE(root().exists(path)) << path;
  }
  EXPECT_TRUE(root().exists("/root/k_row.ovpn"));
  EXPECT_TRUE(root().exists("/root/client.ovpn"));
  EXPECT_EQ(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("k_full"), std::string::npos);
  EXPECT_NE(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("\"other\""), std::string::npos);
  EXPECT_TRUE(root().read(l2tp_cisco::CISCO_OCPASSWD_PATH).starts_with("other:*:$6$"));
  EXPECT_EQ(root().read(wireguard::WG1_PEERS_DB),
            R"({"other": {"public_key": "b3RoZXI=", "allowed_ip": "10.50.0.2/32"}})");
  EXPECT_NE(root().read("/tmp/wg-calls").find("set wg1 peer a2Z1bGw= remove"), std::string::npos);

  const std::string log = panel_log();
  for (const std::string line :
       {"Interrupted creation of k_full undone: certificate revoked, profile removed, ccd file "
        "removed, wg1 peer removed, L2TP line removed, Cisco line removed.",
        "Interrupted creation of k_signed undone: certificate revoked, profile removed.",
        "Interrupted creation of k_request undone: nothing was left.",
        "Interrupted creation of k_moved undone: key and request removed.",
        "Interrupted creation of k_unfiled undone: certificate revoked, key and request removed.",
        "The creation journal's entry \"../x\" is not a user name and was dropped."}) {
    EXPECT_EQ(count(log, line), 1u) << line << "\n" << log;
  }
  EXPECT_EQ(count(log, "Interrupted creation of"), 5u) << log;

  // Every undone name can be created again.
  for (const char* name : {"k_full", "k_signed", "k_request", "k_moved", "k_unfiled"}) {
    EXPECT_EQ(create_and_provision_user(database(), client_, NewUserRequest{.username = name}),
              (pyjson::Json{{"success", true}, {"username", name}}));
    EXPECT_EQ(pki_status(root(), name), "V") << name;
  }
  EXPECT_EQ(creation_journal_names(), std::vector<std::string>{});
}

// A journal that cannot be read is kept for the operator, a fresh one is begun, and creations
// go on.
TEST_P(InterruptedCreationsTest, AnUnreadableJournalIsSetAside) {
  for (const std::string text : {"[\"k1\"", "{\"k1\": 1}", "[\"k1\", 2]"}) {
    SCOPED_TRACE(text);
    journal(text);
    EXPECT_THROW(creation_journal_names(), CreationJournalError);
    EXPECT_EQ(create_and_provision_user(database(), client_, NewUserRequest{.username = "k2"})
                  .value("success", true),
              false);
    EXPECT_EQ(pki_status(root(), "k2"), "");

    undo_interrupted_creations(database());
    EXPECT_EQ(root().read(CREATION_JOURNAL_CORRUPT_COPY), text);
    EXPECT_EQ(root().mode(CREATION_JOURNAL_CORRUPT_COPY), 0600);
    EXPECT_EQ(root().read(CREATION_JOURNAL_PATH), "[]");
  }
  EXPECT_EQ(count(panel_log(),
                  "The creation journal is set aside as "
                  "/root/instance/creations_under_way.json.corrupt: "),
            3u);
  EXPECT_EQ(create_and_provision_user(database(), client_, NewUserRequest{.username = "k2"}),
            (pyjson::Json{{"success", true}, {"username", "k2"}}));
}

TARVO_ON_BOTH_ENGINES(InterruptedCreationsTest);

}  // namespace
}  // namespace interrupted_creations_pg
}  // namespace tarvo::users
