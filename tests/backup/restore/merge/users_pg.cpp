#include "backup/restore/merge/users.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/restore/files.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "seed_fixture.hpp"

namespace tarvo::backup {
namespace {

using ::testing::ElementsAre;

std::optional<std::string> text_of(const db::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

TEST(FinalizeRestoredUser, KeysWithoutTheirPairAndNodesByLiveId) {
  DetachedContext detached;
  MergeContext& ctx = detached.ctx;
  ctx.node_id_map = {{3, 10}, {5, 11}, {6, 6}};
  using Text = std::optional<std::string>;
  struct Case {
    const char* mode;
    Text allowed_nodes, private_key, public_key;
    Text expect_nodes, expect_private, expect_ip;
  };
  const std::vector<Case> cases = {
      {"merge", " 3,x,,5 ,7", "k", "p", "10,11", "k", "10.8.0.2"},
      {"replace", "9", "k", "p", "", "k", "10.8.0.2"},
      {"merge", "3,3,6", std::nullopt, std::nullopt, "10,10,6", std::nullopt, "10.8.0.2"},
      {"insert", "6", "k", "p", "6", "k", "10.8.0.2"},  // ids kept: the same list
      {"insert", "3,5", "k", "p", "10,11", "k", "10.8.0.2"},
      {"merge", "", "k", "", "", std::nullopt, std::nullopt},
      {"merge", std::nullopt, "k", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"merge", "٣", "", std::nullopt, "10", "", "10.8.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed_nodes.value_or("null"));
    ctx.mode = c.mode;
    MergeRow values(core::user_table());
    auto put = [&](const char* column, const Text& value) {
      if (value) values.set(column, *value);
    };
    put("allowed_nodes", c.allowed_nodes);
    put("wg1_private_key", c.private_key);
    put("wg1_public_key", c.public_key);
    put("wg1_ip", "10.8.0.2");
    finalize_restored_user(ctx, values);
    EXPECT_EQ(text_of(values.get("allowed_nodes")), c.expect_nodes);
    EXPECT_EQ(text_of(values.get("wg1_private_key")), c.expect_private);
    EXPECT_EQ(text_of(values.get("wg1_public_key")), c.public_key);
    EXPECT_EQ(text_of(values.get("wg1_ip")), c.expect_ip);
  }
}

class MergeUsers : public SeededMergeTest {
 protected:
  std::optional<core::User> live_user(const std::string& name) {
    return core::users().first(ctx().live, "WHERE username = :u", {{"u", name}});
  }
};

TEST_P(MergeUsers, UnreadableUsersStopTheRestoreWithTheirCount) {
  for (int i = 0; i < 42; ++i)
    put(staging(), core::users(), seeded_user("u" + std::to_string(i)), i + 1);
  on_staging("ALTER TABLE \"user\" DROP COLUMN wg1_ip");
  ctx().mode = "insert";
  try {
    merge_users(ctx());
    FAIL() << "the merge went on";
  } catch (const std::runtime_error& e) {
    ASSERT_THAT(failed_labels(), ElementsAre("staging_users"));
    const std::string reason = ctx().staging_failures.front().error;
    EXPECT_THAT(reason, ::testing::HasSubstr("wg1_ip"));
    EXPECT_THAT(reason, ::testing::Not(::testing::HasSubstr("SELECT")));
    EXPECT_EQ(std::string(e.what()),
              "Restore aborted: the backup contains 42 users but they "
              "could not be read (" +
                  reason + ").");
  }
  EXPECT_EQ(core::users().count(ctx().live), 0);
}

TEST_P(MergeUsers, TheAbortLeavesTheLiveDatabaseAsItWas) {
  put(staging(), core::sub_admins(), seeded_sub_admin("bob"), 1);
  for (int i = 0; i < 42; ++i) {
    put(staging(), core::users(), seeded_user("u" + std::to_string(i), 1), i + 1);
  }
  on_staging("ALTER TABLE \"user\" DROP COLUMN wg1_ip");
  StagingSteps staging_steps;
  staging_steps.prepare = [this](const std::string&, const std::string&, const std::string&) {
    return prepared();
  };
  staging_steps.dispose = [](const std::shared_ptr<PreparedStaging>&) {};
  staging_steps.note_failure = note_staging_failure;
  const std::vector<MergeStep> steps = {merge_sub_admins, merge_nodes, merge_users};
  EXPECT_THAT(
      [&] {
        merge_restore_database(live(), extract_dir(), "u", "p", prepared(), false, staging_steps,
                               steps);
      },
      ::testing::ThrowsMessage<std::runtime_error>(::testing::StartsWith(
          "Restore aborted: the backup contains 42 users but they could not be read (")));
  db::UnitOfWork uow(live());
  EXPECT_EQ(core::sub_admins().count(uow), 0);
  EXPECT_EQ(core::users().count(uow), 0);
}

TEST_P(MergeUsers, NeitherReadNorCountMeansNoUsers) {
  on_staging(GetParam().staging == db::Engine::postgres ? "DROP TABLE \"user\" CASCADE"
                                                        : "DROP TABLE \"user\"");
  ctx().mode = "merge";
  merge_users(ctx());
  EXPECT_THAT(failed_labels(), ElementsAre("staging_users"));
  EXPECT_EQ(counter("user_added"), 0);
  EXPECT_EQ(counter("user_skipped"), 0);
  EXPECT_TRUE(ctx().user_id_map.empty());
}

TEST_P(MergeUsers, TakenWireGuardValuesAreClearedAndTheKeyPairStaysWhole) {
  allow_dangling("user", "sub_admin_id");
  core::User taken = seeded_user("a");
  taken.wg1_ip = "10.8.0.2";
  taken.wg1_public_key = "PUB-A";
  put(live(), core::users(), taken, 1);
  put(staging(), core::users(), taken, 1);  // matched: skipped
  core::User b = seeded_user("b");
  b.wg1_ip = "10.8.0.3";
  b.wg1_private_key = "PRIV-B";
  b.wg1_public_key = "PUB-A";
  put(staging(), core::users(), b, 2);
  core::User c = seeded_user("c");
  c.wg1_ip = "10.8.0.2";
  c.wg1_private_key = "PRIV-C";
  c.wg1_public_key = "PUB-C";
  put(staging(), core::users(), c, 3);
  core::User d = seeded_user("d");
  d.wg1_ip = "10.8.0.9";
  d.wg1_private_key = "PRIV-D";
  d.wg1_public_key = "";
  d.sub_admin_id = 77;  // a reseller the backup does not hold
  d.allowed_nodes = "3, 4";
  put(staging(), core::users(), d, 4);
  ctx().mode = "merge";
  ctx().node_id_map = {{3, 10}};
  merge_users(ctx());
  EXPECT_EQ(ctx().user_id_map, (IdMap{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(counter("user_added"), 3);
  EXPECT_EQ(counter("user_skipped"), 1);
  EXPECT_THAT(ctx().restore_warnings,
              ElementsAre("user b: wg1_public_key PUB-A is already used on this panel, set to "
                          "empty",
                          "user c: wg1_ip 10.8.0.2 is already used on this panel, set to empty"));
  std::optional<core::User> restored = live_user("b");
  EXPECT_EQ(restored->wg1_private_key, std::nullopt);
  EXPECT_EQ(restored->wg1_public_key, std::nullopt);
  EXPECT_EQ(restored->wg1_ip, std::nullopt);
  restored = live_user("c");
  EXPECT_EQ(restored->wg1_ip, std::nullopt);
  EXPECT_EQ(restored->wg1_private_key, "PRIV-C");
  EXPECT_EQ(restored->wg1_public_key, "PUB-C");
  restored = live_user("d");
  EXPECT_EQ(restored->wg1_private_key, std::nullopt);
  EXPECT_EQ(restored->wg1_ip, std::nullopt);
  EXPECT_EQ(restored->sub_admin_id, std::nullopt);
  EXPECT_EQ(restored->allowed_nodes, "10");
}

TEST_P(MergeUsers, ApiKeysNeedTheirRestoredOwner) {
  allow_dangling("sub_admin_api_key", "sub_admin_id");
  put(live(), core::sub_admins(), seeded_sub_admin("bob"), 1);
  put(staging(), core::sub_admins(), seeded_sub_admin("bob"), 1);
  put(staging(), core::sub_admins(), seeded_sub_admin("carol"), 5);
  put(staging(), core::sub_admin_api_keys(), seeded_key("k-carol", 5), 1);
  put(staging(), core::sub_admin_api_keys(), seeded_key("k-orphan", 9), 2);
  put(live(), core::sub_admin_api_keys(), seeded_key("k-bob", 1), 1);
  core::SubAdminApiKey changed = seeded_key("k-bob", 1);
  changed.description = "changed";
  put(staging(), core::sub_admin_api_keys(), changed, 3);
  ctx().mode = "merge";
  merge_sub_admins(ctx());
  merge_sub_admin_api_keys(ctx());
  EXPECT_EQ(counter("sub_admin_api_key_added"), 1);
  EXPECT_EQ(counter("sub_admin_api_key_skipped"), 2);
  std::vector<core::SubAdminApiKey> keys =
      core::sub_admin_api_keys().select(ctx().live, "ORDER BY key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, "k-bob");
  EXPECT_EQ(keys[0].description, std::nullopt);
  EXPECT_EQ(keys[1].key, "k-carol");
  EXPECT_EQ(keys[1].sub_admin_id, 5);
}

// Replacing a sub-admin deletes what belongs to it; the backup's rows then bring back its own.
TEST_P(MergeUsers, AReplacedSubAdminGetsTheBackupsUsersKeysAndDomains) {
  core::SubAdmin bob = seeded_sub_admin("bob");
  bob.password_hash = "live";
  put(live(), core::sub_admins(), bob, 1);
  put(live(), core::users(), seeded_user("live-user", 1), 1);
  put(live(), core::sub_admin_api_keys(), seeded_key("live-key", 1), 1);
  put(live(), core::ssl_domains(), seeded_domain("live.example", 1), 1);
  bob.password_hash = "backup";
  put(staging(), core::sub_admins(), bob, 7);
  put(staging(), core::users(), seeded_user("backup-user", 7), 1);
  put(staging(), core::sub_admin_api_keys(), seeded_key("backup-key", 7), 1);
  put(staging(), core::ssl_domains(), seeded_domain("backup.example", 7), 1);
  ctx().mode = "replace";
  for (const MergeStep& step : std::vector<MergeStep>{merge_sub_admins, merge_ssl_domains,
                                                      merge_users, merge_sub_admin_api_keys}) {
    step(ctx());
  }
  EXPECT_EQ(ctx().sub_admin_id_map, (IdMap{{7, 1}}));
  EXPECT_EQ(core::sub_admins().get(ctx().live, 1)->password_hash, "backup");
  std::vector<core::User> users = core::users().select(ctx().live);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].username, "backup-user");
  EXPECT_EQ(users[0].sub_admin_id, 1);
  std::vector<core::SubAdminApiKey> keys = core::sub_admin_api_keys().select(ctx().live);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, "backup-key");
  EXPECT_EQ(keys[0].sub_admin_id, 1);
  std::vector<core::SSLDomain> domains = core::ssl_domains().select(ctx().live);
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].domain, "backup.example");
  EXPECT_EQ(counter("user_added"), 1);
  EXPECT_EQ(counter("sub_admin_replaced"), 1);
}

// A merge decides each restored user's wg1 address and key once, for the row and the peer store:
// an address a live user holds (switched on or off, so in the store or not) is left out of the
// restored row and of the store alike, and after the merge every peer of the store is its row's
// and no address is held twice.
TEST_P(MergeUsers, TheRestoredPeersFollowTheirRowsAndNoAddressIsHeldTwice) {
  allow_dangling("user", "sub_admin_id");
  auto wg_user = [](const char* name, const char* ip, const char* key) {
    core::User row = seeded_user(name);
    row.enable_wg1 = true;
    row.wg1_ip = ip;
    row.wg1_public_key = key;
    row.wg1_private_key = std::string("PRIV-") + key;
    return row;
  };
  // The backup: r1 on the address of a live user who is switched off, r2 on a free one, off1
  // the live switched-off user's name with another address, r3 on the key of a live peer; the
  // store a peer of each, and one of no user.
  put(staging(), core::users(), wg_user("r1", "10.8.0.3", "PUB-R1"), 1);
  put(staging(), core::users(), wg_user("r2", "10.8.0.4", "PUB-R2"), 2);
  put(staging(), core::users(), wg_user("off1", "10.8.0.9", "PUB-OFF-B"), 3);
  put(staging(), core::users(), wg_user("r3", "10.8.0.5", "PUB-ON"), 4);
  root_.write("/tmp/extract/etc/wireguard/wg1_peers.json",
              R"({"r1": {"public_key": "PUB-R1", "allowed_ip": "10.8.0.3/32"},
                  "r2": {"public_key": "PUB-R2", "allowed_ip": "10.8.0.4/32"},
                  "off1": {"public_key": "PUB-OFF-B", "allowed_ip": "10.8.0.9/32"},
                  "r3": {"public_key": "PUB-ON", "allowed_ip": "10.8.0.5/32"},
                  "ghost": {"public_key": "PUB-G", "allowed_ip": "10.8.0.6/32"}})",
              0600);
  StagingSteps staging_steps;
  staging_steps.dispose = [](const std::shared_ptr<PreparedStaging>&) {};
  staging_steps.note_failure = note_staging_failure;
  struct Case {
    bool replace;
    std::map<std::string, std::optional<std::string>> addresses;  // the rows' wg1_ip
    std::map<std::string, std::string> peers;                     // the store's, name to address
  } cases[] = {
      {false,
       {{"on1", "10.8.0.2"},
        {"off1", "10.8.0.3"},
        {"r1", std::nullopt},
        {"r2", "10.8.0.4"},
        {"r3", std::nullopt}},
       {{"on1", "10.8.0.2/32"}, {"r2", "10.8.0.4/32"}}},
      // Replacing, off1 becomes the backup's, and its peer comes with it.
      {true,
       {{"on1", "10.8.0.2"},
        {"off1", "10.8.0.9"},
        {"r1", std::nullopt},
        {"r2", "10.8.0.4"},
        {"r3", std::nullopt}},
       {{"on1", "10.8.0.2/32"}, {"r2", "10.8.0.4/32"}, {"off1", "10.8.0.9/32"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replace ? "replace" : "merge");
    write(live(), [](db::UnitOfWork& uow) { db::execute(uow, "DELETE FROM \"user\""); });
    put(live(), core::users(), wg_user("on1", "10.8.0.2", "PUB-ON"), 1);
    core::User off = wg_user("off1", "10.8.0.3", "PUB-OFF");
    off.disable_reason = "GENERAL_DISABLE";
    off.disabled_until = timeutil::add_days(timeutil::now_local(), 3650);
    put(live(), core::users(), off, 2);
    root_.write("/etc/wireguard/wg1_peers.json",
                R"({"on1": {"public_key": "PUB-ON", "allowed_ip": "10.8.0.2/32"}})", 0600);

    // The worker's order: the files, then the database.
    merge_restore_files(extract_dir(), false);
    merge_restore_database(live(), extract_dir(), "u", "p", prepared(), c.replace, staging_steps,
                           {merge_sub_admins, merge_nodes, merge_users});

    std::map<std::string, std::optional<std::string>> addresses;
    std::map<std::string, core::User> rows;
    {
      db::UnitOfWork uow(live());
      for (core::User& user : core::users().select(uow)) {
        addresses[user.username] = user.wg1_ip;
        rows.emplace(user.username, std::move(user));
      }
    }
    EXPECT_EQ(addresses, c.addresses);
    const pyjson::Json store = pyjson::loads(root_.read("/etc/wireguard/wg1_peers.json"));
    std::map<std::string, std::string> peers;
    for (const auto& [name, entry] : store.items()) {
      peers[name] = entry.value("allowed_ip", "");
      // Every peer is its row's.
      ASSERT_TRUE(rows.count(name)) << name;
      EXPECT_EQ(entry.value("public_key", ""), rows[name].wg1_public_key.value_or("")) << name;
      EXPECT_EQ(entry.value("allowed_ip", ""), rows[name].wg1_ip.value_or("") + "/32") << name;
    }
    EXPECT_EQ(peers, c.peers);
    // No address is held by two users.
    std::map<std::string, std::set<std::string>> holders;
    for (const auto& [name, address] : addresses) {
      if (address) holders[*address].insert(name);
    }
    for (const auto& [name, address] : peers) {
      holders[address.substr(0, address.find('/'))].insert(name);
    }
    for (const auto& [address, names] : holders) EXPECT_EQ(names.size(), 1u) << address;
    reset_context();
  }
}

TARVO_ON_MERGE_ENGINE_PAIRS(MergeUsers);

}  // namespace
}  // namespace tarvo::backup
