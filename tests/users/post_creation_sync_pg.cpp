// The background sync after a panel creation and after an API creation on both engines: the
// main server's L2TP and Cisco files under a temporary root, user rows, sing-box inbounds, and
// fake node agents on 127.0.176.61-70 (SQLite) and .161-170 (PostgreSQL) for the panel's form,
// 127.0.200.101-120 for the API's. The pause after a batch chunk is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"
#include "users/batch_node_sync.hpp"
#include "users/post_creation_sync.hpp"

namespace tarvo::users {
namespace post_creation_sync_pg {
namespace {

using pyjson::Json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

// Each case gets its tables, a queue of syncs and at most one fake agent at a time. The tests
// either start syncs on the queue and drain it, or call the task functions directly and check the
// results once they return.
class PostCreationSyncTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the code
    // below would go on without a usable database.
    if (IsSkipped()) return;
    core::create_all_tables(database());
    // The failure cache and the batch pause live outside the fixture. Clearing the one keeps a
    // node failure seen in an earlier test from affecting this one; the other is put back in
    // TearDown.
    nodes::clear_node_failure_cache();
    set_batch_sync_pause([](double) {});
    syncs_ = std::make_unique<PostCreationSyncs>(database(), client_);
  }
  void TearDown() override {
    // The queue goes first, while the agent, the HTTP client and the database it works with still
    // exist. After a skipped SetUp the pointers are null and the resets do nothing.
    syncs_.reset();
    set_batch_sync_pause({});
    agent_.reset();
    EngineTest::TearDown();
  }

  // An online node whose agent answers every batch after `delay`, calling `seen` first.
  int64_t node(std::function<void(const Json&)> seen, std::chrono::milliseconds delay = {}) {
    core::Node row;
    row.name = "n";
    // One address per case: 127.0.176.61-70 on SQLite, .161-170 on PostgreSQL; the API form's
    // cases 127.0.200.101-120.
    std::string shared = case_address(176, 176, 0, 1);
    int host = std::stoi(shared.substr(shared.rfind('.') + 1));
    // The address range hangs on the test's name: a case for the API form must begin with
    // "RequestForm" to land in the range set aside for it.
    bool api_case = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .starts_with("RequestForm");
    row.ip_address =
        api_case
            ? "127.0.200." + std::to_string(100 + host)
            : "127.0.176." + std::to_string(60 + host + (engine() == db::Engine::sqlite ? 0 : 100));
    row.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    // A second call replaces the first agent, so a test can have one live node. The handler runs
    // on the server's thread while the test waits, so whatever `seen` touches must be atomic or
    // locked.
    agent_ = std::make_unique<HttpServer>(
        [seen, delay](const HttpRequest& request) {
          // Runs before the reply is built, so a command has been noted by the time the sync gets
          // its answer, even with a delay.
          seen(pyjson::loads(request.body).at("commands"));
          HttpReply reply = HttpReply::json(R"({"results": []})");
          reply.delay = delay;
          return reply;
        },
        row.ip_address, nodes::AGENT_PORT);
    return row.id;
  }
  core::User user(const std::string& name, const std::function<void(core::User&)>& edit = {}) {
    core::User row;
    row.username = name;
    if (edit) edit(row);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert(uow, row); }));
    return row;
  }
  // Opens its own unit of work, so it shows what the sync stored rather than the copy that user()
  // returned.
  std::optional<core::User> row(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }
  std::string chap() { return root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH); }
  // An online node whose agent keeps every command it receives in `received`.
  int64_t recording_node() {
    return node([this](const Json& commands) {
      // Guards against the agent's thread. The tests read the list without the lock, which holds
      // as long as they do so after the sync has returned.
      std::lock_guard guard(received_lock);
      for (const Json& command : commands) received.push_back(command);
    });
  }
  // The inbounds vl (VLESS), off (VLESS, inactive) and tr (Trojan), all on the node.
  void inbounds_on(const std::string& node_id) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      for (auto [tag, type, active] :
           {std::tuple{"vl", "vless", true}, {"off", "vless", false}, {"tr", "trojan", true}}) {
        core::SingboxInbound inbound{.tag = tag, .type = type, .listen_port = 443};
        inbound.is_active = active;
        core::singbox_inbounds().insert(uow, inbound);
        // The link needs inbound.id, so the inbound is inserted first. A node is named by its id
        // with a prefix, for example "node_7" for node 7.
        core::singbox_servers().add(uow, inbound.id, "node_" + node_id);
      }
    }));
  }

  std::mutex received_lock;
  std::vector<Json> received;

  // Declared before the queue that is built on it, so it is also destroyed after it.
  httpclient::Client client_;
  std::unique_ptr<HttpServer> agent_;
  std::unique_ptr<PostCreationSyncs> syncs_;
};

TEST_P(PostCreationSyncTest, SyncsRunOneAtATimeInStartOrderBatchSyncIncluded) {
  std::atomic<int> batches{0};
  std::atomic<bool> second_started_early{false};
  int64_t id = node(
      [&](const Json&) {
        ++batches;
        // Looks at the local secrets file at the moment of each push for the first user. With
        // answers held back 300 ms, a second sync running alongside would have time to write b1
        // there and be caught.
        if (chap().find("\"b1\"") != std::string::npos) second_started_early = true;
      },
      std::chrono::milliseconds(300));
  SyncMeta a = sync_meta_of(user("a1", [&](core::User& u) {
    u.enable_l2tp = true;
    u.l2tp_password = "pa-1";
    u.allowed_nodes = std::to_string(id);
  }));
  SyncMeta b = sync_meta_of(user("b1", [](core::User& u) {
    u.enable_l2tp = true;
    u.l2tp_password = "pb-1";
  }));
  SyncSwitches l2tp{.enable_l2tp = true};

  syncs_->start({a}, {std::to_string(id)}, l2tp);
  // b1 has no allowed nodes and the call names none, so this sync adds nothing to the batch count;
  // both pushes belong to a1.
  syncs_->start({b}, {}, l2tp);
  syncs_->drain();

  EXPECT_EQ(batches, 2) << "the first user's L2TP push and the batch push";
  EXPECT_FALSE(second_started_early);
  std::string secrets = chap();
  ASSERT_NE(secrets.find("\"a1\" l2tpd \"pa-1\""), std::string::npos) << secrets;
  ASSERT_NE(secrets.find("\"b1\" l2tpd \"pb-1\""), std::string::npos) << secrets;
  // New lines follow the earlier ones in the file, so their positions confirm the order in which
  // the syncs ran.
  EXPECT_LT(secrets.find("\"a1\""), secrets.find("\"b1\""));
}

TEST_P(PostCreationSyncTest, RequestSwitchesStoredValuesAndActiveEntriesDecideEachStep) {
  std::string node_id = std::to_string(recording_node());
  ASSERT_NO_FATAL_FAILURE(inbounds_on(node_id));
  std::vector<SyncMeta> metas = {
      sync_meta_of(user("u1",
                        [&](core::User& u) {
                          u.enable_l2tp = true;
                          u.l2tp_password = "p-1";
                          // A stored Cisco password is not enough: the request's Cisco switch is
                          // off, so no ocpasswd line may appear for u1.
                          u.cisco_password = "c-1";
                          u.allowed_nodes = node_id;
                          u.allowed_singbox_inbounds = R"(["vl", "off", "tr"])";
                        })),
      // No stored L2TP password: nothing local, nothing to the nodes.
      sync_meta_of(user("u2",
                        [&](core::User& u) {
                          u.enable_l2tp = true;
                          u.allowed_nodes = node_id;
                        })),
      // Expired and without wg1 keys: no keys are made, no peer is added.
      sync_meta_of(user("u3",
                        [](core::User& u) {
                          u.enable_wg1 = true;
                          u.expiry_date = timeutil::DateTime{2001, 1, 1};
                          // A list that cannot be parsed must not stop the task; u3 simply gets no
                          // sing-box commands.
                          u.allowed_singbox_inbounds = "not json";
                        })),
  };
  // The node list is empty, so there is no batch push and the agent sees only the per-user
  // commands.
  background_sync_task(database(), client_, metas, {},
                       {.enable_l2tp = true, .enable_cisco = false, .enable_wg1 = true});

  EXPECT_NE(chap().find("\"u1\" l2tpd \"p-1\""), std::string::npos);
  EXPECT_EQ(chap().find("\"u2\""), std::string::npos);
  EXPECT_EQ(root().read(l2tp_cisco::CISCO_OCPASSWD_PATH).find("u1:"), std::string::npos);
  std::optional<core::User> u1 = row("u1");
  // The user was stored without sing-box credentials, so the sync must have made and saved them.
  ASSERT_TRUE(u1 && u1->singbox_uuid && u1->singbox_password);
  EXPECT_FALSE(row("u3")->wg1_public_key.has_value());

  std::vector<std::string> seen;
  for (const Json& command : received) {
    std::string line = command.value("command", "") + " " + command.value("username", "");
    if (command.contains("inbound_tag")) {
      std::string tag = command["inbound_tag"];
      line += " " + tag;
      // VLESS identifies a user by UUID and Trojan by password, so the expected credential depends
      // on the inbound's type. Comparing with the stored row shows that the node got the values
      // that were saved.
      EXPECT_EQ(command["credential"], tag == "vl" ? *u1->singbox_uuid : *u1->singbox_password);
    }
    if (command["command"] == "l2tp_single_action") {
      EXPECT_EQ(command["password"], "p-1");
    }
    seen.push_back(line);
  }
  // The whole sequence is compared, so an extra command fails as well. The inactive "off" is left
  // out, sing-box comes before L2TP, and u2 is missing because it has neither a password nor
  // inbounds.
  EXPECT_EQ(seen, (std::vector<std::string>{"singbox_user_action u1 vl",
                                            "singbox_user_action u1 tr", "l2tp_single_action u1"}));
}

// The sync acts on the row as it is when it runs: a user switched off or changed since its
// creation is synced as it is now, and one that is off gets nothing.
TEST_P(PostCreationSyncTest, TheSyncTakesTheUsersRowAsItIsWhenItRuns) {
  auto l2tp = [](const char* password) {
    return [password](core::User& u) {
      u.enable_l2tp = true;
      u.l2tp_password = password;
    };
  };
  std::vector<SyncMeta> metas = {
      sync_meta_of(user("s1", l2tp("p-1"))),
      sync_meta_of(user("s2", l2tp("p-2"))),
      sync_meta_of(user("s3", l2tp("p-3"))),
  };
  // The metas above were taken before these changes, so a sync that trusted them would still write
  // all three users with their old passwords. The table name is quoted because "user" is a
  // reserved word in PostgreSQL.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(
        uow,
        "UPDATE " + db::quote_identifier("user") + " SET disabled_until = :d WHERE username = 's1'",
        {{"d", timeutil::add_days(timeutil::now_local(), 1)}});
    db::execute(uow, "UPDATE " + db::quote_identifier("user") +
                         " SET l2tp_password = 'p-2b' WHERE username = 's2'");
    db::execute(
        uow,
        "UPDATE " + db::quote_identifier("user") + " SET enable_l2tp = :off WHERE username = 's3'",
        {{"off", false}});
  }));
  background_sync_task(database(), client_, metas, {}, {.enable_l2tp = true});
  EXPECT_EQ(chap().find("\"s1\""), std::string::npos) << chap();
  EXPECT_NE(chap().find("\"s2\" l2tpd \"p-2b\""), std::string::npos) << chap();
  EXPECT_EQ(chap().find("\"s3\""), std::string::npos) << "L2TP was switched off since";
}

// The request's lists and nodes count as far as the row holds them when the sync runs; a user
// deleted since is skipped everywhere, the batch push included.
TEST_P(PostCreationSyncTest, RequestFormTakesTheRequestsListsAndNodesAndSkipsMissingUsers) {
  std::string node_id = std::to_string(recording_node());
  ASSERT_NO_FATAL_FAILURE(inbounds_on(node_id));
  // r1 has left "tr" since its creation; r2 has no stored L2TP password.
  user("r1", [&](core::User& u) {
    u.enable_l2tp = true;
    u.l2tp_password = "p-1";
    u.enable_cisco = true;
    u.cisco_password = "c-1";
    u.allowed_nodes = node_id;
    u.allowed_singbox_inbounds = R"(["vl", "off"])";
  });
  user("r2", [&](core::User& u) {
    u.enable_l2tp = true;
    u.allowed_nodes = node_id;
    u.allowed_singbox_inbounds = R"(["vl", "off", "tr"])";
  });
  RequestSync request{.usernames = {"r1", "gone", "r2"},
                      .node_ids = {node_id},
                      .switches = {.enable_l2tp = true, .enable_cisco = false},
                      .wg_instances = {"wg1"},
                      .singbox_inbounds = {"vl", "off", "tr"}};
  request_sync_task(database(), client_, request);

  EXPECT_NE(chap().find("\"r1\" l2tpd \"p-1\""), std::string::npos);
  EXPECT_EQ(chap().find("\"r2\""), std::string::npos);
  // r1 has Cisco enabled and a password stored, yet the request's switch is off, so the file is
  // not even created.
  EXPECT_FALSE(root().exists(l2tp_cisco::CISCO_OCPASSWD_PATH));
  std::optional<core::User> r1 = row("r1");
  ASSERT_TRUE(r1 && r1->singbox_uuid && r1->singbox_password);
  EXPECT_FALSE(r1->wg1_public_key) << "wg1 is no extra instance";
  std::vector<std::string> seen;
  for (const Json& command : received) {
    std::string line = command.value("command", "") + " " + command.value("username", "");
    if (command.contains("inbound_tag")) {
      std::string tag = command["inbound_tag"];
      line += " " + tag;
      // Only r1's row was loaded above, so r2's credentials are left unchecked.
      if (command["username"] == "r1") {
        EXPECT_EQ(command["credential"], tag == "vl" ? *r1->singbox_uuid : *r1->singbox_password);
      }
    }
    seen.push_back(line);
  }
  // Users come in request order, then the batch push. r1 gets "vl" alone because its row no longer
  // lists "tr", r2 gets both active inbounds but no L2TP command, and "gone" leaves no trace in
  // either part.
  EXPECT_EQ(seen, (std::vector<std::string>{"singbox_user_action r1 vl", "l2tp_single_action r1",
                                            "singbox_user_action r2 vl",
                                            "singbox_user_action r2 tr", "upload_ccd r1",
                                            "enable_user r1", "upload_ccd r2", "enable_user r2"}));

  // Without nodes: no batch push, the per-user push goes to the user's allowed nodes.
  received.clear();
  user("r3", [&](core::User& u) {
    u.enable_l2tp = true;
    u.l2tp_password = "p-3";
    u.allowed_nodes = node_id;
  });
  request_sync_task(database(), client_, {.usernames = {"r3"}, .switches = {.enable_l2tp = true}});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["command"], "l2tp_single_action");
  EXPECT_EQ(received[0]["password"], "p-3");
}

TEST_P(PostCreationSyncTest, RequestFormEndsAtAnErrorWhichIsLoggedWithItsTrace) {
  std::atomic<int> batches{0};
  int64_t id = node([&](const Json& commands) {
    if (commands.at(0).value("command", "") == "enable_user") ++batches;
  });
  for (const char* name : {"good", "bad", "late"}) {
    user(name, [](core::User& u) {
      u.enable_l2tp = true;
      u.l2tp_password = "pw-1";
      // No inbound has this tag, but asking for it is enough to make the sync store credentials,
      // and that update is what the trigger below refuses.
      u.allowed_singbox_inbounds = R"(["any"])";
    });
  }
  bool pg = engine() == db::Engine::postgres;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    if (pg) {
      // PostgreSQL needs a function for the trigger, and it must return NEW, since a null from a
      // BEFORE trigger would silently drop the updates of the other users. SQLite puts the
      // condition and the abort in the trigger itself.
      db::execute(uow,
                  "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.username = 'bad' "
                  "THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
      db::execute(uow,
                  "CREATE TRIGGER refuse BEFORE UPDATE ON \"user\" FOR EACH ROW EXECUTE "
                  "FUNCTION refuse()");
    } else {
      db::execute(uow,
                  "CREATE TRIGGER refuse BEFORE UPDATE ON \"user\" WHEN NEW.username = 'bad' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
  }));
  log::setup_panel_log(root().path("/panel.log"));
  // The sing-box credentials of "bad" cannot be stored.
  syncs_->start(RequestSync{.usernames = {"good", "bad", "late"},
                            .node_ids = {std::to_string(id)},
                            .switches = {.enable_l2tp = true},
                            .singbox_inbounds = {"any"}});
  // The sync runs in the background, so the log and the secrets file are complete only after this
  // wait.
  syncs_->drain();
  std::string log_text = root().read("/panel.log");
  // Done after the log has been read and before the checks, so a failing assertion cannot leave
  // later tests logging into this root.
  log::reset_for_tests();
  EXPECT_NE(chap().find("\"good\""), std::string::npos);
  EXPECT_NE(chap().find("\"bad\""), std::string::npos) << "its local lines came first";
  // The error ends the whole run rather than skipping one user: "good" is done, "bad" got as far
  // as its local lines, and "late" is never reached.
  EXPECT_EQ(chap().find("\"late\""), std::string::npos);
  EXPECT_EQ(batches, 0);
  std::size_t at = log_text.find("Error in the background sync of API-created users: ");
  ASSERT_NE(at, std::string::npos) << log_text;
  // The search starts at the heading, so the database's message must follow it and not merely
  // appear somewhere in the log.
  EXPECT_NE(log_text.find("refused", at), std::string::npos);
  // All three users share this password, so one search shows that none of their secrets reached
  // the log.
  EXPECT_EQ(log_text.find("pw-1"), std::string::npos);
}

// Cases written with TEST_P run only once they are instantiated; this line does that for both
// engines.
TARVO_ON_BOTH_ENGINES(PostCreationSyncTest);

}  // namespace
}  // namespace post_creation_sync_pg
}  // namespace tarvo::users
