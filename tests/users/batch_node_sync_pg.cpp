// The batch sync of new users to nodes on both engines: real profile and per-client files under
// a temporary root, node and user rows, and fake agents on 127.0.176.1-60 (SQLite) and .101-160
// (PostgreSQL), four per case, one of them behind an offline node row; one more node refuses
// connections. The pause after each chunk is recorded instead of slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"
#include "users/batch_node_sync.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace batch_node_sync_pg {
namespace {

using pyjson::Json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

class BatchNodeSyncTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    core::create_all_tables(database());
    nodes::clear_node_failure_cache();
    pauses_ = 0;
    set_batch_sync_pause([this](double seconds) {
      EXPECT_DOUBLE_EQ(seconds, 1.2);
      ++pauses_;
    });
  }
  void TearDown() override {
    set_batch_sync_pause({});
    agents_.clear();
    nodes::clear_node_failure_cache();
    EngineTest::TearDown();
  }

  // Four addresses per case: 127.0.176.1-12 on SQLite, .101-112 on PostgreSQL.
  std::string address(int k) const {
    std::string shared = case_address(176, 176, k, 4);
    int host = std::stoi(shared.substr(shared.rfind('.') + 1));
    return "127.0.176." + std::to_string(host + (engine() == db::Engine::sqlite ? 0 : 100));
  }
  // A node row; with `agent` a fake agent answers at its address.
  int64_t node(int k, const std::string& status, bool agent = true) {
    core::Node row;
    row.name = "n" + std::to_string(k);
    row.ip_address = address(k);
    row.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    if (agent) {
      agents_[row.id] = std::make_unique<HttpServer>(
          [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, address(k),
          nodes::AGENT_PORT);
    }
    return row.id;
  }
  // The command lists a node's agent received, request by request.
  std::vector<Json> chunks(int64_t id) const {
    std::vector<Json> out;
    for (const HttpRequest& request : agents_.at(id)->requests()) {
      EXPECT_EQ(request.path, "/api/execute_commands");
      out.push_back(pyjson::loads(request.body).at("commands"));
    }
    return out;
  }
  void profile(const std::string& name, const std::string& text = "") {
    root().write(std::string(OVPN_FILES_DIR) + "/" + name + ".ovpn",
                 text.empty() ? "client\n# " + name + "\n" : text);
  }
  // User rows of the names, in service, allowed on the nodes of `allowed` (ids joined by ",").
  void users_on(const std::vector<std::string>& users, const std::string& allowed) {
    std::vector<core::User> rows(users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
      rows[i].username = users[i];
      rows[i].allowed_nodes = allowed;
    }
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert_many(uow, rows); }));
  }
  static std::vector<std::string> names(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("u" + std::to_string(i));
    return out;
  }
  void sync(const std::vector<std::string>& users, const std::vector<std::string>& ids) {
    batch_sync_to_nodes(database(), client_, users, ids);
  }

  std::map<int64_t, std::unique_ptr<HttpServer>> agents_;
  httpclient::Client client_;
  std::atomic<int> pauses_{0};
};

TEST_P(BatchNodeSyncTest, ChunksFollowTheBatchSizeOnEveryNodeOfflineOnesIncluded) {
  EXPECT_EQ(batch_sync_chunk_size(1000), 150u);
  EXPECT_EQ(batch_sync_chunk_size(1001), 75u);
  EXPECT_EQ(batch_sync_chunk_size(2000), 75u);
  EXPECT_EQ(batch_sync_chunk_size(2001), 45u);
  std::vector<std::string> all = names(2001);
  for (const std::string& name : all) profile(name);
  int64_t online = node(0, "online");
  int64_t offline = node(1, "offline");
  int64_t refusing = node(2, "offline", /*agent=*/false);
  std::vector<std::string> ids = {std::to_string(online), std::to_string(offline),
                                  std::to_string(refusing)};
  ASSERT_NO_FATAL_FAILURE(users_on(all, ids[0] + "," + ids[1] + "," + ids[2]));

  struct Case {
    int users;
    std::size_t chunk;
    std::size_t requests;
  };
  for (const Case& c : {Case{1000, 150, 20}, Case{1001, 75, 41}, Case{2001, 45, 134}}) {
    SCOPED_TRACE(c.users);
    for (auto& [id, agent] : agents_) {
      std::string at = agent->address();
      agent.reset();
      agent = std::make_unique<HttpServer>(
          [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, at,
          nodes::AGENT_PORT);
    }
    nodes::clear_node_failure_cache();
    pauses_ = 0;
    std::vector<std::string> users(all.begin(), all.begin() + c.users);
    sync(users, ids);
    Json expected = batch_sync_commands(users);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.users) * 3);
    for (int64_t id : {online, offline}) {
      std::vector<Json> got = chunks(id);
      ASSERT_EQ(got.size(), c.requests);
      Json joined = Json::array();
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (i + 1 < got.size()) {
          EXPECT_EQ(got[i].size(), c.chunk);
        }
        for (const Json& command : got[i]) joined.push_back(command);
      }
      EXPECT_EQ(joined, expected);
    }
    // The refusing node's run pauses after each of its chunks as well.
    EXPECT_EQ(pauses_, static_cast<int>(c.requests * 3));
  }
}

TEST_P(BatchNodeSyncTest, CommandsAreCutByCountAndOnlyUsableIdsAreServedOnce) {
  std::vector<std::string> users = names(51);
  for (std::size_t i = 1; i < users.size(); ++i) profile(users[i], "client\nremote a 1\n");
  root().write(std::string(CCD_DIR) + "/u1", "ifconfig-push 10.8.0.9 255.255.255.0\n");
  int64_t a = node(0, "online");
  int64_t b = node(1, "online");
  int64_t spaced = node(2, "online");
  ASSERT_NO_FATAL_FAILURE(
      users_on(users, std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(spaced)));
  sync(users, {std::to_string(a), std::to_string(b), "x", "", " " + std::to_string(spaced), "-1",
               std::to_string(a), "999999"});

  for (int64_t id : {a, b}) {
    std::vector<Json> got = chunks(id);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].size(), 150u);
    ASSERT_EQ(got[1].size(), 2u);
    EXPECT_EQ(got[0][0], Json({{"command", "upload_ccd"}, {"username", "u0"}, {"content", ""}}));
    EXPECT_EQ(got[0][1], Json({{"command", "enable_user"}, {"username", "u0"}}));
    EXPECT_EQ(got[0][2], Json({{"command", "upload_ovpn"},
                               {"username", "u1"},
                               {"ovpn_content", "client\nremote a 1\n"}}));
    EXPECT_EQ(got[0][3], Json({{"command", "upload_ccd"},
                               {"username", "u1"},
                               {"content", "ifconfig-push 10.8.0.9 255.255.255.0\n"}}));
    EXPECT_EQ(got[0][149], Json({{"command", "upload_ovpn"},
                                 {"username", "u50"},
                                 {"ovpn_content", "client\nremote a 1\n"}}));
    EXPECT_EQ(got[1][0]["command"], "upload_ccd");
    EXPECT_EQ(got[1][1], Json({{"command", "enable_user"}, {"username", "u50"}}));
  }
  EXPECT_EQ(agents_.at(spaced)->request_count(), 0u);
  EXPECT_EQ(pauses_, 4);
}

// Each chunk goes out as its users' rows and files are when it is sent: a node gets only the users
// in service with OpenVPN on that it is allowed to serve, with their files as they are then.
TEST_P(BatchNodeSyncTest, EachNodeGetsTheUsersTheirRowsStillWantThere) {
  const int64_t a = node(0, "online");
  const int64_t b = node(1, "online");
  const std::string as = std::to_string(a);
  const std::string bs = std::to_string(b);
  struct Case {
    const char* name;
    std::function<void(core::User&)> row;  // none: no row
    std::vector<int64_t> served;
  };
  const timeutil::DateTime held = timeutil::add_days(timeutil::now_local(), 1);
  const std::vector<Case> cases = {
      {"kept", [&](core::User& u) { u.allowed_nodes = as; }, {a}},
      {"both", [&](core::User& u) { u.allowed_nodes = as + "," + bs; }, {a, b}},
      {"moved", [&](core::User& u) { u.allowed_nodes = bs; }, {b}},
      {"gone", {}, {}},
      {"held",
       [&](core::User& u) {
         u.allowed_nodes = as + "," + bs;
         u.disabled_until = held;
       },
       {}},
      {"noovpn",
       [&](core::User& u) {
         u.allowed_nodes = as + "," + bs;
         u.enable_openvpn = false;
       },
       {}},
  };
  std::vector<std::string> users;
  for (const Case& c : cases) {
    users.push_back(c.name);
    profile(c.name);
    if (!c.row) continue;
    core::User row;
    row.username = c.name;
    c.row(row);
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert(uow, row); }));
  }
  sync(users, {as, bs});
  for (int64_t id : {a, b}) {
    SCOPED_TRACE(id);
    std::vector<std::string> got;
    for (const Json& chunk : chunks(id)) {
      for (const Json& command : chunk) {
        got.push_back(command.value("command", "") + " " + command.value("username", ""));
      }
    }
    std::vector<std::string> wanted;
    for (const Case& c : cases) {
      if (std::find(c.served.begin(), c.served.end(), id) == c.served.end()) continue;
      for (const char* command : {"upload_ovpn ", "upload_ccd ", "enable_user "}) {
        wanted.push_back(command + std::string(c.name));
      }
    }
    EXPECT_EQ(got, wanted);
  }
}

TEST_P(BatchNodeSyncTest, NothingIsSentWithoutNamesIdsOrReadableFiles) {
  int64_t a = node(0, "online");
  std::string id = std::to_string(a);
  sync({}, {id});
  sync({"u0"}, {});
  sync({"u0"}, {"x", " 1", "+1"});
  EXPECT_EQ(agents_.at(a)->request_count(), 0u);

  // A per-client file that cannot be read ends the call before the first send.
  profile("u0");
  std::filesystem::create_directories(root().path(std::string(CCD_DIR) + "/u1"));
  EXPECT_THROW(sync({"u0", "u1"}, {id}), std::exception);
  EXPECT_THROW(sync({"u0", "../x"}, {id}), UnsafeUsername);
  EXPECT_EQ(agents_.at(a)->request_count(), 0u);
  EXPECT_EQ(pauses_, 0);
}

TARVO_ON_BOTH_ENGINES(BatchNodeSyncTest);

}  // namespace
}  // namespace batch_node_sync_pg
}  // namespace tarvo::users
