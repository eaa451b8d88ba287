// The sequential bulk creation task on both engines: the real creation service with a
// throw-away OpenVPN PKI under a temporary root, the main server's L2TP file, and a fake node
// agent on 127.0.176.91 (SQLite) or .191 (PostgreSQL).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"
#include "support/standins.hpp"
#include "users/batch_node_sync.hpp"
#include "users/bulk_creation_task.hpp"
#include "users/creation/journal.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/provisioning.hpp"
#include "users/sub_links_file.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::users {
namespace bulk_creation_task_pg {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

class BulkCreationTaskTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    if (!tarvo::testing::have_openvpn_tools())
      GTEST_SKIP() << "easy-rsa or openvpn is not installed";
    core::create_all_tables(database());
    root().write("/root/settings.json", R"({"subscription_port": "2096"})");
    log::setup_panel_log(root().path("/panel.log"));
    standins_ = std::make_unique<tarvo::testing::Standins>(tarvo::testing::Standins::host_tools());
    nodes::clear_node_failure_cache();
    set_batch_sync_pause([](double) {});
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  }
  void TearDown() override {
    set_provision_step_hook({});
    set_batch_sync_pause({});
    agent_.reset();
    standins_.reset();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  std::vector<std::string> links_files() {
    std::vector<std::string> out;
    if (!root().exists(TXT_SUB_DIR)) return out;
    for (const auto& entry : fs::directory_iterator(root().path(TXT_SUB_DIR))) {
      out.push_back(std::string(TXT_SUB_DIR) + "/" + entry.path().filename().string());
    }
    return out;
  }

  httpclient::Client client_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::unique_ptr<HttpServer> agent_;
};

TEST_P(BulkCreationTaskTest, CreatesInOrderThenPushesSyncsAndWritesTheLinks) {
  core::Node node;
  node.name = "n";
  node.ip_address = "127.0.176." + std::string(engine() == db::Engine::sqlite ? "91" : "191");
  node.status = "online";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
  agent_ = std::make_unique<HttpServer>(
      [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, node.ip_address,
      nodes::AGENT_PORT);

  bulk_user_creation_task(database(), client_, "k", {}, {});
  EXPECT_TRUE(links_files().empty());

  int profiles = 0;
  std::vector<std::vector<std::string>> journal_while_signed;
  set_provision_step_hook([&](std::string_view step) {
    if (step == "openvpn") journal_while_signed.push_back(creation_journal_names());
    if (step == "profile" && ++profiles == 2) throw std::runtime_error("disk full");
  });
  BulkCreationParams params;
  params.selected_nodes = {std::to_string(node.id)};
  params.enable_l2tp = true;
  params.l2tp_password = "Shared-9";
  bulk_user_creation_task(database(), client_, "k", {"b1", "b2", "b3"}, params);

  // Each creation was in the journal once it had changed the server, and none stays there, the
  // undone one included.
  EXPECT_EQ(journal_while_signed, (std::vector<std::vector<std::string>>{{"b1"}, {"b2"}, {"b3"}}));
  EXPECT_EQ(creation_journal_names(), std::vector<std::string>{});

  db::UnitOfWork uow(database());
  EXPECT_FALSE(core::users().first(uow, "WHERE username = :u", {{"u", std::string("b2")}}));
  std::vector<std::string> links;
  std::string secrets = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH);
  for (const std::string name : {"b1", "b3"}) {
    auto row = core::users().first(uow, "WHERE username = :u", {{"u", name}});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->l2tp_password, "Shared-9");
    EXPECT_NE(secrets.find("\"" + name + "\" l2tpd \"Shared-9\""), std::string::npos) << secrets;
    links.push_back(":2096/sub/" + generate_obfuscated_token("k", name, row->token_salt) + "/" +
                    name);
  }
  std::vector<std::string> names;
  for (const HttpRequest& request : agent_->requests()) {
    Json batch = pyjson::loads(request.body);
    for (const Json& command : batch.at("commands")) {
      names.push_back(command["command"].get<std::string>() + " " +
                      command["username"].get<std::string>());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"l2tp_single_action b1", "l2tp_single_action b3",
                                             "upload_ovpn b1", "upload_ccd b1", "enable_user b1",
                                             "upload_ovpn b3", "upload_ccd b3", "enable_user b3"}));
  std::vector<std::string> files = links_files();
  ASSERT_EQ(files.size(), 1u);
  std::string text = root().read(files[0]);
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_TRUE(text.ends_with("\n"));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(lines[i].starts_with("http://") && lines[i].ends_with(links[i])) << lines[i];
  }
  EXPECT_EQ(root().mode(files[0]), 0600);
}

TARVO_ON_BOTH_ENGINES(BulkCreationTaskTest);

}  // namespace
}  // namespace bulk_creation_task_pg
}  // namespace tarvo::users
