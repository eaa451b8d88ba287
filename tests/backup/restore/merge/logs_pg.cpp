// The user-log merge at the size that writes its entries by the engine's bulk load with the
// table's indexes set aside: the live table ends row for row as the entries one by one give it.
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "backup/merge_step_fixture.hpp"
#include "backup/restore/merge.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"

namespace tarvo::backup {
namespace merge_logs_pg {
namespace {

using testing::MergeStepTest;

using Stored =
    std::tuple<int64_t, std::string, std::optional<int64_t>, std::string,
               std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
               std::string, std::optional<int64_t>, std::optional<db::DateTime>>;

Stored stored(const core::UserLog& row) {
  return {row.id,          row.username,     row.sub_admin_id,
          row.action_type, row.details,      row.old_value,
          row.new_value,   row.performed_by, row.performed_by_sub_admin_id,
          row.created_at};
}

class MergeLogsTest : public MergeStepTest {
 protected:
  std::vector<std::string> user_log_indexes() {
    std::vector<std::string> names;
    for (const auto& index :
         db::Inspector(live_uow().raw(), GetParam().live).indexes("user_logs")) {
      names.push_back(index.name);
    }
    return names;
  }
};

TEST_P(MergeLogsTest, ManyEntriesComeInRowForRowWithTheirTextsAndIndexes) {
  core::SubAdmin live_owner;
  live_owner.username = "s1";
  core::sub_admins().insert(live_uow(), live_owner);
  core::User owned;
  owned.username = "owned";
  owned.sub_admin_id = live_owner.id;
  core::users().insert(live_uow(), owned);
  const db::DateTime t0{2024, 3, 1, 10, 0, 0, 0};
  auto entry = [&](int i) {
    static const std::vector<std::optional<std::string>> texts = {
        "tab\there", "line\nbreak", "back\\slash\\", "carriage\rreturn", "\\N",
        "",          std::nullopt,  "NULL",          "\u00fcber"};
    core::UserLog row;
    row.username = i % 5 == 0 ? "owned" : "u" + std::to_string(i % 40);
    row.action_type = i % 3 == 0 ? "create" : "edit";
    row.details = texts[static_cast<size_t>(i) % texts.size()];
    row.old_value =
        i % 4 == 0 ? std::optional<std::string>("old\t" + std::to_string(i)) : std::nullopt;
    row.new_value = texts[static_cast<size_t>(i + 3) % texts.size()];
    row.performed_by = "admin";
    db::DateTime when = timeutil::add_seconds(t0, i);
    when.microsecond = i % 7;
    row.created_at = when;
    return row;
  };
  // Live: three entries, one of which the backup holds too.
  std::vector<core::UserLog> live_rows = {entry(100000), entry(7), entry(100001)};
  core::user_logs().insert_many(live_uow(), live_rows);
  core::SubAdmin staged_owner;
  staged_owner.username = "s1";
  core::sub_admins().insert(staging_uow(), staged_owner);
  core::SubAdmin unmapped;  // a sub-admin the merge did not bring over
  unmapped.username = "s9";
  core::sub_admins().insert(staging_uow(), unmapped);
  constexpr int kStaged = 2600;
  std::vector<core::UserLog> staged_rows;
  for (int i = 0; i < kStaged; ++i) {
    core::UserLog row = entry(i);
    row.sub_admin_id = i % 2 ? std::optional<int64_t>(staged_owner.id) : std::nullopt;
    row.performed_by_sub_admin_id = i % 6 == 1   ? std::optional<int64_t>(staged_owner.id)
                                    : i % 6 == 2 ? std::optional<int64_t>(unmapped.id)
                                                 : std::nullopt;
    staged_rows.push_back(row);
    if (i % 1000 == 10) staged_rows.push_back(row);  // the same entry twice in the backup
  }
  core::user_logs().insert_many(staging_uow(), staged_rows);
  staged();
  begin();
  const auto indexes = user_log_indexes();
  ASSERT_EQ(indexes.size(), 4u);

  // What the entries give one by one: the live ones, then each new staged one in its order.
  std::vector<Stored> expected;
  std::set<
      std::tuple<std::string, std::string, std::optional<std::string>, std::optional<db::DateTime>>>
      keys;
  for (const auto& row : core::user_logs().select(live_uow(), "ORDER BY id")) {
    expected.push_back(stored(row));
    keys.insert({row.username, row.action_type, row.details, row.created_at});
  }
  int64_t next_id = std::get<0>(expected.back()) + 1;
  int64_t skipped = 0;
  for (core::UserLog row : staged_rows) {
    if (!keys.insert({row.username, row.action_type, row.details, row.created_at}).second) {
      ++skipped;
      continue;
    }
    row.id = next_id++;
    row.sub_admin_id = row.username == "owned" ? std::optional<int64_t>(live_owner.id)
                       : row.sub_admin_id      ? std::optional<int64_t>(live_owner.id)
                                               : std::nullopt;
    row.performed_by_sub_admin_id = row.performed_by_sub_admin_id == staged_owner.id
                                        ? std::optional<int64_t>(live_owner.id)
                                        : std::nullopt;
    expected.push_back(stored(row));
  }
  ASSERT_EQ(skipped, 4);  // three doubles and the live entry

  ctx().sub_admin_id_map = {{staged_owner.id, live_owner.id}};
  merge_user_logs(ctx());
  EXPECT_EQ(counter("user_log_added"), kStaged - 1);
  EXPECT_EQ(counter("user_log_skipped"), skipped);
  std::vector<Stored> merged;
  for (const auto& row : core::user_logs().select(live_uow(), "ORDER BY id")) {
    merged.push_back(stored(row));
  }
  ASSERT_EQ(merged.size(), expected.size());
  for (size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i], expected[i]) << "row " << i;
  EXPECT_EQ(user_log_indexes(), indexes);
  EXPECT_NE(log_text().find("UserLog: Added 103 records (Total: 2599)"), std::string::npos)
      << log_text();
  commit_context();
}

TARVO_ON_MERGE_ENGINE_PAIRS(MergeLogsTest);

}  // namespace
}  // namespace merge_logs_pg
}  // namespace tarvo::backup
