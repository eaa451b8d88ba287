// The generic row merge and its row access on the four engine pairs: identifiers, foreign keys,
// modes, unique-value rules, dependants of a replaced row, values across engines and the
// insert-time defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/restore/merge.hpp"
#include "backup/restore/merge/fixture.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"

namespace tarvo::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class SmartUpsertTest : public testing::MergeFixture {
 protected:
  static core::Node node(int64_t id, const std::string& ip) {
    core::Node n;
    n.id = id;
    n.name = "n" + std::to_string(id);
    n.ip_address = ip;
    n.ssh_password = "pw";
    return n;
  }
  // Rows written with their ids as given.
  static void put_nodes(db::Database& database, const std::vector<core::Node>& rows) {
    write(database, [&](db::UnitOfWork& uow) {
      for (const auto& n : rows) {
        MergeRow row(core::node_table());
        row.set("id", n.id);
        row.set("name", n.name);
        row.set("ip_address", n.ip_address);
        row.set("ssh_password", n.ssh_password);
        insert_merge_row(uow, row);
      }
    });
  }
  static void put_sub_admin(db::Database& database, int64_t id, const std::string& name,
                            std::optional<std::string> path = std::nullopt,
                            std::optional<int64_t> port = std::nullopt) {
    write(database, [&](db::UnitOfWork& uow) {
      MergeRow row(core::sub_admin_table());
      row.set("id", id);
      row.set("username", name);
      row.set("password_hash", "h");
      if (path) row.set("panel_path", *path);
      if (port) row.set("panel_port", *port);
      insert_merge_row(uow, row);
    });
  }
  std::vector<MergeRow> staged(const db::Table& table) {
    return read_staging_rows(ctx(), table, "staging_test");
  }
  int64_t summary(const std::string& key) { return ctx().summary.value(key, int64_t{-1}); }
};

TEST_P(SmartUpsertTest, KeepsFreeIdsAndMovesCollidingOnesAboveEveryId) {
  put_nodes(live(), {node(1, "10.0.0.1"), node(2, "10.0.0.2"), node(3, "10.0.0.3")});
  put_nodes(staging(), {node(2, "10.9.0.2"), node(5, "10.9.0.5")});
  std::vector<int64_t> written;
  IdMap map = smart_upsert(ctx(), {.table = &core::node_table(),
                                   .staging_rows = staged(core::node_table()),
                                   .key_fields = {"ip_address"},
                                   .inserted_ids = &written});
  EXPECT_THAT(map, ElementsAre(Pair(2, 6), Pair(5, 5)));
  EXPECT_THAT(written, ElementsAre(6, 5));
  EXPECT_EQ(summary("node_added"), 2);
  commit_context();
  db::UnitOfWork uow(live());
  auto moved = core::nodes().get(uow, 6);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ip_address, "10.9.0.2");
  EXPECT_EQ(moved->openvpn_port, "1194");  // null in the write: the declared default
}

TEST_P(SmartUpsertTest, ManyRowsOfMixedColumnsAndAKeyTwiceInTheBackup) {
  // More rows than one statement writes, the columns written changing from row to row, and a
  // backup row whose key an earlier backup row took: it matches the row that one wrote.
  put_nodes(live(), {node(1, "10.0.0.1")});
  write(staging(), [](db::UnitOfWork& uow) {
    for (int64_t id = 1; id <= 150; ++id) {
      MergeRow row(core::node_table());
      row.set("id", id);
      row.set("name", "b" + std::to_string(id));
      row.set("ip_address", id == 150 ? std::string("10.9.0.7") : "10.9.0." + std::to_string(id));
      row.set("ssh_password", "pw");
      if (id % 3 == 0) row.set("openvpn_port", "1" + std::to_string(id));
      insert_merge_row(uow, row);
    }
  });
  IdMap map = smart_upsert(ctx(), {.table = &core::node_table(),
                                   .staging_rows = staged(core::node_table()),
                                   .key_fields = {"ip_address"}});
  EXPECT_EQ(summary("node_added"), 149);
  EXPECT_EQ(summary("node_skipped"), 1);
  EXPECT_EQ(map.at(1), 151);  // id 1 is the live node's
  EXPECT_EQ(map.at(2), 2);
  EXPECT_EQ(map.at(150), 7);
  commit_context();
  db::UnitOfWork uow(live());
  EXPECT_EQ(core::nodes().count(uow), 150);
  auto moved = core::nodes().get(uow, 151);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ip_address, "10.9.0.1");
  EXPECT_EQ(moved->openvpn_port, "1194");
  auto third = core::nodes().get(uow, 141);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, "b141");
  EXPECT_EQ(third->openvpn_port, "1141");
  EXPECT_EQ(core::nodes().count(uow, "WHERE ip_address = :ip", {{"ip", std::string("10.9.0.7")}}),
            1);
}

TEST_P(SmartUpsertTest, EmptyStagingLeavesTheMapAsGiven) {
  IdMap map = smart_upsert(
      ctx(), {.table = &core::node_table(), .key_fields = {"ip_address"}, .id_map = {{7, 8}}});
  EXPECT_THAT(map, ElementsAre(Pair(7, 8)));
  EXPECT_EQ(summary("node_added"), 0);
}

TEST_P(SmartUpsertTest, ForeignKeysAreRewrittenDanglingOnesSkippedOrphansCleared) {
  put_sub_admin(staging(), 4, "alice");
  put_sub_admin(staging(), 9, "bob");  // not restored: missing from the map
  write(staging(), [](db::UnitOfWork& uow) {
    for (auto [domain, owner] : std::vector<std::pair<std::string, std::optional<int64_t>>>{
             {"a.example", 4}, {"b.example", 9}, {"c.example", std::nullopt}}) {
      MergeRow row(core::ssl_domain_table());
      row.set("domain", domain);
      if (owner) row.set("sub_admin_id", *owner);
      insert_merge_row(uow, row);
    }
    for (auto [key, owner] : std::vector<std::pair<std::string, int64_t>>{{"k4", 4}, {"k9", 9}}) {
      MergeRow row(core::sub_admin_api_key_table());
      row.set("key", key);
      row.set("sub_admin_id", owner);
      insert_merge_row(uow, row);
    }
  });
  const IdMap owners{{4, 40}};
  put_sub_admin(live(), 40, "alice-live");
  smart_upsert(ctx(), {.table = &core::ssl_domain_table(),
                       .staging_rows = staged(core::ssl_domain_table()),
                       .key_fields = {"domain"},
                       .fk_maps = {{"sub_admin_id", &owners}},
                       .orphan_ok = {"sub_admin_id"}});
  smart_upsert(ctx(), {.table = &core::sub_admin_api_key_table(),
                       .staging_rows = staged(core::sub_admin_api_key_table()),
                       .key_fields = {"key"},
                       .fk_maps = {{"sub_admin_id", &owners}}});
  EXPECT_EQ(summary("ssl_domain_added"), 3);
  EXPECT_EQ(summary("sub_admin_api_key_added"), 1);
  EXPECT_EQ(summary("sub_admin_api_key_skipped"), 1);
  EXPECT_TRUE(ctx().restore_warnings.empty());
  std::map<std::string, std::optional<int64_t>> owner_of;
  for (const auto& row : select_live_rows(ctx().live, core::ssl_domain_table())) {
    owner_of[*row.text("domain")] = row.integer("sub_admin_id");
  }
  EXPECT_EQ(owner_of["a.example"], 40);
  EXPECT_EQ(owner_of["b.example"], std::nullopt);
  EXPECT_EQ(owner_of["c.example"], std::nullopt);
  auto keys = select_live_rows(ctx().live, core::sub_admin_api_key_table());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].integer("sub_admin_id"), 40);
}

TEST_P(SmartUpsertTest, AMatchedRowIsKeptOutsideReplaceAndOverwrittenWithoutDependantsInIt) {
  put_nodes(live(), {node(3, "10.0.0.3")});
  write(live(), [](db::UnitOfWork& uow) {
    core::TunnelProfile t;
    t.server_type = "node";
    t.node_id = 3;
    t.name = "live tunnel";
    t.address = "t.example";
    core::tunnel_profiles().insert(uow, t);
  });
  core::Node backup = node(8, "10.0.0.3");
  backup.name = "from backup";
  put_nodes(staging(), {backup, node(9, "10.0.0.3")});
  for (const std::string mode : {"merge", "replace"}) {
    SCOPED_TRACE(mode);
    reset_context();
    ctx(mode);
    IdMap map = smart_upsert(ctx(), {.table = &core::node_table(),
                                     .staging_rows = staged(core::node_table()),
                                     .key_fields = {"ip_address"}});
    EXPECT_THAT(map, ElementsAre(Pair(8, 3), Pair(9, 3)));
    auto rows = select_live_rows(ctx().live, core::node_table());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].integer("id"), 3);
    const int64_t tunnels = core::tunnel_profiles().count(ctx().live);
    if (mode == "merge") {
      EXPECT_EQ(summary("node_skipped"), 2);
      EXPECT_EQ(rows[0].text("name"), "n3");
      EXPECT_EQ(tunnels, 1);
    } else {
      // The second staged row with the same key overwrites the row the first one wrote.
      EXPECT_EQ(summary("node_replaced"), 2);
      EXPECT_EQ(rows[0].text("name"), "n9");
      EXPECT_EQ(tunnels, 0);
    }
  }
}

TEST_P(SmartUpsertTest, UniqueClashesAreResolvedClearedOrSkippedWithTheirWarnings) {
  put_sub_admin(live(), 1, "live", "/shop", 8001);
  put_sub_admin(staging(), 1, "a", "/shop", 8001);          // path cleared, port moved
  put_sub_admin(staging(), 2, "b", "/own", 8002);           // clashes with a's new port
  put_sub_admin(staging(), 3, "c", "/own-2", 8002);         // port clashes with b's, moved
  put_sub_admin(staging(), 4, "d", std::string(""), 8001);  // empty path never clashes
  SmartUpsert call{
      .table = &core::sub_admin_table(),
      .staging_rows = staged(core::sub_admin_table()),
      .key_fields = {"username"},
      .unique_fields = {{"panel_path", nullptr}, {"panel_port", restore_resolve_next_free}}};
  IdMap map = smart_upsert(ctx(), call);
  EXPECT_THAT(map, ElementsAre(Pair(1, 5), Pair(2, 2), Pair(3, 3), Pair(4, 4)));
  EXPECT_THAT(
      ctx().restore_warnings,
      ElementsAre("sub_admin a: panel_path /shop is already used on this panel, set to "
                  "empty",
                  "sub_admin a: panel_port 8001 is already used on this panel, set to 8002",
                  "sub_admin b: panel_port 8002 is already used on this panel, set to 8003",
                  "sub_admin c: panel_port 8002 is already used on this panel, set to 8004",
                  "sub_admin d: panel_port 8001 is already used on this panel, set to 8005"));
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<int64_t>>> got;
  for (const auto& row : select_live_rows(ctx().live, core::sub_admin_table())) {
    got[*row.text("username")] = {row.text("panel_path"), row.integer("panel_port")};
  }
  EXPECT_EQ(got["a"], std::make_pair(std::optional<std::string>{}, std::optional<int64_t>{8002}));
  EXPECT_EQ(got["b"].second, 8003);
  EXPECT_EQ(got["c"].second, 8004);
  EXPECT_EQ(got["d"], std::make_pair(std::optional<std::string>{""}, std::optional<int64_t>{8005}));
}

TEST_P(SmartUpsertTest, ASkipAfterAResetKeepsBothWarningsAndMapsOnlyAMatchedRow) {
  put_sub_admin(live(), 1, "same", "/p", 9000);
  put_sub_admin(live(), 2, "other", "/q", 9001);
  put_sub_admin(staging(), 5, "fresh", "/p", 9001);
  put_sub_admin(staging(), 6, "same", "/q", 9000);  // replace: its own port is no clash
  ctx("replace");
  IdMap map = smart_upsert(
      ctx(), {.table = &core::sub_admin_table(),
              .staging_rows = staged(core::sub_admin_table()),
              .key_fields = {"username"},
              .unique_fields = {{"panel_port", nullptr}, {"panel_path", restore_resolve_skip}}});
  EXPECT_THAT(map, ElementsAre(Pair(6, 1)));
  EXPECT_THAT(ctx().restore_warnings,
              ElementsAre("sub_admin fresh: panel_port 9001 is already used on this panel, set "
                          "to empty",
                          "sub_admin fresh was not restored: its panel_path /p is already used on "
                          "this panel",
                          "sub_admin same was not restored: its panel_path /q is already used on "
                          "this panel"));
  EXPECT_EQ(summary("sub_admin_skipped"), 2);
}

TEST_P(SmartUpsertTest, ValuesCrossEnginesByColumnTypeAndFinalizeSeesThem) {
  const db::DateTime expiry{2025, 1, 2, 3, 4, 5, 600000};
  write(staging(), [&](db::UnitOfWork& uow) {
    core::SubAdmin s;
    s.id = 3;
    s.username = "typed";
    s.password_hash = "h";
    s.is_active = false;
    s.expiry_date = expiry;
    s.total_usage_quota_gb = 12.5;
    s.total_data_used_bytes = int64_t{1} << 40;
    s.allowed_servers = "[\"main_config_0\"]";
    core::sub_admins().insert(uow, s);
  });
  bool finalized = false;
  smart_upsert(ctx(), {.table = &core::sub_admin_table(),
                       .staging_rows = staged(core::sub_admin_table()),
                       .key_fields = {"username"},
                       .finalize = [&](MergeRow& row) {
                         finalized = row.get("is_active") == db::Value{false};
                         row.set("notes", "finalized");
                       }});
  EXPECT_TRUE(finalized);
  commit_context();
  db::UnitOfWork uow(live());
  auto s = core::sub_admins().first(uow, "WHERE username = :u", {{"u", std::string("typed")}});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->is_active);
  EXPECT_EQ(s->expiry_date, expiry);
  EXPECT_EQ(s->total_usage_quota_gb, 12.5);
  EXPECT_EQ(s->total_data_used_bytes, int64_t{1} << 40);
  EXPECT_EQ(s->allowed_servers, "[\"main_config_0\"]");
  EXPECT_EQ(s->notes, "finalized");
}

TEST_P(SmartUpsertTest, AnInsertLeavingColumnsNullTakesTheirDeclaredDefaults) {
  timeutil::set_process_timezone();
  db::DateTime before = timeutil::now_local();
  MergeRow row(core::sub_admin_table());
  row.set("username", "bare");
  row.set("password_hash", "h");
  insert_merge_row(ctx().live, row);
  ASSERT_TRUE(row.integer("id"));
  auto read = select_live_rows(ctx().live, core::sub_admin_table(), "WHERE id = :id",
                               {{"id", *row.integer("id")}});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].get("is_active"), db::Value{true});
  EXPECT_EQ(read[0].get("allocation_mode"), db::Value{std::string("standard")});
  EXPECT_EQ(read[0].get("wallet_balance"), db::Value{0.0});
  auto* created = std::get_if<db::DateTime>(&read[0].get("created_at"));
  ASSERT_NE(created, nullptr);
  EXPECT_GE(*created, timeutil::add_seconds(before, -1));
  EXPECT_TRUE(read[0].is_null("expiry_date"));
}

TARVO_ON_MERGE_ENGINE_PAIRS(SmartUpsertTest);

}  // namespace
}  // namespace tarvo::backup
