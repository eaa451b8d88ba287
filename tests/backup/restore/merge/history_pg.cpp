// The merge steps of the daily usage, the activity logs, tickets and replies, devices and
// diagnostics snapshots, on the four (staging, live) engine pairs.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/merge_step_fixture.hpp"
#include "backup/restore/merge.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"

namespace tarvo::backup {
namespace {

using ::testing::HasSubstr;
using testing::MergeStepTest;
using ::testing::Not;

db::DateTime at(int day, int second = 0, int microsecond = 0) {
  return {2024, 3, day, 10, 0, second, microsecond};
}
db::Date on(int day) {
  return {2024, 3, day};
}

int64_t add_sub_admin(db::UnitOfWork& uow, const std::string& username) {
  core::SubAdmin row;
  row.username = username;
  core::sub_admins().insert(uow, row);
  return row.id;
}
int64_t add_user(db::UnitOfWork& uow, const std::string& username,
                 std::optional<int64_t> owner = std::nullopt) {
  core::User row;
  row.username = username;
  row.sub_admin_id = owner;
  core::users().insert(uow, row);
  return row.id;
}
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MergeHistoryTest : public MergeStepTest {};

// ---- Daily usage ----

core::SubAdminDailyUsage day(int64_t owner, int d, std::optional<int64_t> down,
                             std::optional<int64_t> up) {
  core::SubAdminDailyUsage row;
  row.sub_admin_id = owner;
  row.usage_date = on(d);
  row.download_bytes = down;
  row.upload_bytes = up;
  return row;
}

std::map<std::pair<int64_t, int>, std::pair<int64_t, int64_t>> live_days(db::UnitOfWork& uow) {
  std::map<std::pair<int64_t, int>, std::pair<int64_t, int64_t>> out;
  for (const auto& row : core::sub_admin_daily_usages().select(uow)) {
    out[{row.sub_admin_id, row.usage_date->day}] = {row.download_bytes.value_or(-1),
                                                    row.upload_bytes.value_or(-1)};
  }
  return out;
}

TEST_P(MergeHistoryTest, DailyUsageKeepsOrSumsTheLiveDayByMode) {
  struct Case {
    std::string mode;
    int64_t day1_down, day2_down, day2_up;
    int64_t added, replaced, skipped;
  };
  for (const Case& c : {Case{"merge", 1000, 5, 6, 1, 0, 3}, Case{"insert", 1000, 5, 6, 1, 0, 3},
                        Case{"replace", 1300, 15, 26, 1, 2, 1}}) {
    SCOPED_TRACE(c.mode);
    fresh();
    int64_t live_owner = add_sub_admin(live_uow(), "alice");
    auto daily = day(live_owner, 1, 1000, 2000);
    core::sub_admin_daily_usages().insert(live_uow(), daily);
    int64_t a = add_sub_admin(staging_uow(), "alice");
    int64_t b = add_sub_admin(staging_uow(), "bob");
    int64_t ghost = add_sub_admin(staging_uow(), "ghost");
    for (auto row :
         {day(a, 1, 300, std::nullopt), day(a, 2, 5, 6), day(b, 2, 10, 20), day(ghost, 1, 1, 1)}) {
      core::sub_admin_daily_usages().insert(staging_uow(), row);
    }
    staged();
    begin(c.mode);
    // bob's days land on alice's, as two backup sub-admins matched to one live one would.
    ctx().sub_admin_id_map = {{a, live_owner}, {b, live_owner}};
    merge_sub_admin_daily_usage(ctx());

    auto days = live_days(live_uow());
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[std::pair(live_owner, 1)], std::pair(c.day1_down, int64_t{2000}));
    EXPECT_EQ(days[std::pair(live_owner, 2)], std::pair(c.day2_down, c.day2_up));
    EXPECT_EQ(counter("sub_admin_daily_usage_added"), c.added);
    EXPECT_EQ(counter("sub_admin_daily_usage_replaced"), c.replaced);
    EXPECT_EQ(counter("sub_admin_daily_usage_skipped"), c.skipped);
  }
}

TEST_P(MergeHistoryTest, DailyUsageDayWrittenByAnEarlierBatchTakesTheSum) {
  int64_t live_owner = add_sub_admin(live_uow(), "alice");
  int64_t a = add_sub_admin(staging_uow(), "alice");
  int64_t b = add_sub_admin(staging_uow(), "bob");
  std::vector<core::SubAdminDailyUsage> rows;
  for (int i = 0; i < 500; ++i) {
    core::SubAdminDailyUsage row;
    row.sub_admin_id = a;
    row.usage_date = timeutil::add_days(on(1), i);
    row.download_bytes = 1;
    row.upload_bytes = 2;
    rows.push_back(row);
  }
  rows.push_back(day(b, 1, 10, std::nullopt));  // the 501st row: day 1 again, batch 1 written
  auto last = day(b, 2, 3, 3);
  last.usage_date = timeutil::add_days(on(1), 500);
  rows.push_back(last);
  core::sub_admin_daily_usages().insert_many(staging_uow(), rows);
  staged();
  begin("replace");
  ctx().sub_admin_id_map = {{a, live_owner}, {b, live_owner}};
  merge_sub_admin_daily_usage(ctx());

  EXPECT_EQ(core::sub_admin_daily_usages().count(live_uow()), 501);
  auto first =
      core::sub_admin_daily_usages().first(live_uow(), "WHERE usage_date = :d", {{"d", on(1)}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->download_bytes, 11);
  EXPECT_EQ(first->upload_bytes, 2);
  EXPECT_EQ(counter("sub_admin_daily_usage_added"), 501);
  EXPECT_EQ(counter("sub_admin_daily_usage_replaced"), 1);
}

// ---- Activity logs ----

core::UserLog user_log(const std::string& username, std::optional<int64_t> owner,
                       std::optional<int64_t> performer, std::optional<db::DateTime> when,
                       std::optional<std::string> details = "edit") {
  core::UserLog row;
  row.username = username;
  row.sub_admin_id = owner;
  row.action_type = "update";
  row.details = details;
  row.performed_by = "admin";
  row.performed_by_sub_admin_id = performer;
  row.created_at = when;
  return row;
}

TEST_P(MergeHistoryTest, UserLogOwnersKeysAndASecondRestore) {
  int64_t l1 = add_sub_admin(live_uow(), "s1");
  int64_t l2 = add_sub_admin(live_uow(), "s2");
  add_user(live_uow(), "kept_sub", l2);
  add_user(live_uow(), "kept_main");
  auto present = user_log("gone", std::nullopt, std::nullopt, at(1));
  core::user_logs().insert(live_uow(), present);
  int64_t s1 = add_sub_admin(staging_uow(), "s1");
  int64_t s9 = add_sub_admin(staging_uow(), "s9");
  auto duplicate = user_log("gone", s1, std::nullopt, at(2, 0, 5));
  duplicate.old_value = "other";
  std::vector<core::UserLog> rows = {
      user_log("kept_sub", s1, s1, at(2)),   // owner from the live user, performer mapped
      user_log("kept_main", s1, s9, at(2)),  // the main admin's user; performer unmapped
      user_log("gone", s1, std::nullopt, at(2, 0, 5)),  // owner mapped
      duplicate,                                        // same key: skipped
      user_log("gone", s9, std::nullopt, at(1)),        // the live entry again: skipped
      user_log("gone2", s9, s1, at(3), std::nullopt),   // null details ...
      user_log("gone2", s9, s1, at(3), ""),             // ... differ from empty ones
      user_log("gone2", s9, s1, at(3, 0, 1)),           // microseconds count
      user_log("gone2", s9, s1, at(3, 0, 0)),
      user_log("nodate", s1, s1, std::nullopt),
      user_log("nodate", s1, s1, std::nullopt),  // same key, the empty created-at text
  };
  core::user_logs().insert_many(staging_uow(), rows);
  // The staging read gives a null created_at for both; the model filled it on insert.
  db::execute(staging_uow(), "UPDATE user_logs SET created_at = NULL WHERE username = 'nodate'");
  staged();
  begin();
  ctx().sub_admin_id_map = {{s1, l1}};
  merge_user_logs(ctx());

  EXPECT_EQ(counter("user_log_added"), 8);
  EXPECT_EQ(counter("user_log_skipped"), 3);
  auto live_rows = core::user_logs().select(live_uow(), "ORDER BY id");
  ASSERT_EQ(live_rows.size(), 9u);
  auto find = [&](const std::string& username) {
    return *std::find_if(live_rows.begin(), live_rows.end(),
                         [&](const core::UserLog& r) { return r.username == username; });
  };
  EXPECT_EQ(find("kept_sub").sub_admin_id, l2);
  EXPECT_EQ(find("kept_sub").performed_by_sub_admin_id, l1);
  EXPECT_EQ(find("kept_main").sub_admin_id, std::nullopt);
  EXPECT_EQ(find("kept_main").performed_by_sub_admin_id, std::nullopt);
  EXPECT_EQ(live_rows[3].username, "gone");
  EXPECT_EQ(live_rows[3].sub_admin_id, l1);
  EXPECT_EQ(live_rows[3].old_value, std::nullopt);
  EXPECT_EQ(find("gone2").sub_admin_id, std::nullopt);
  EXPECT_EQ(find("gone2").performed_by_sub_admin_id, l1);
  EXPECT_TRUE(find("nodate").created_at.has_value());
  EXPECT_THAT(log_text(), HasSubstr("Processing 11 UserLog records..."));
  EXPECT_THAT(log_text(), HasSubstr("UserLog: Added 8 records (Total: 8)"));

  // The same backup again: only the entry without a time comes back (its live copy got one).
  begin();
  ctx().sub_admin_id_map = {{s1, l1}};
  merge_user_logs(ctx());
  EXPECT_EQ(counter("user_log_added"), 1);
  EXPECT_EQ(counter("user_log_skipped"), 10);
}

TEST_P(MergeHistoryTest, UserLogTextsComeBackAsTheyWere) {
  const std::vector<std::string> texts = {"say \"hi\"", "back\\slash\\", "a,b", "{x}", "NULL", "",
                                          " spaced ",   "\u00fcber\n2"};
  std::vector<core::UserLog> rows;
  for (size_t i = 0; i < texts.size(); ++i) {
    core::UserLog row = user_log("u" + std::to_string(i), {}, {}, at(5, 0, static_cast<int>(i)));
    row.details = texts[i];
    row.new_value = texts[texts.size() - 1 - i];
    rows.push_back(row);
  }
  core::user_logs().insert_many(staging_uow(), rows);
  staged();
  begin();
  merge_user_logs(ctx());
  EXPECT_EQ(counter("user_log_added"), static_cast<int64_t>(texts.size()));
  auto live_rows = core::user_logs().select(live_uow(), "ORDER BY created_at");
  ASSERT_EQ(live_rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(live_rows[i].details, texts[i]);
    EXPECT_EQ(live_rows[i].new_value, texts[texts.size() - 1 - i]);
    EXPECT_EQ(live_rows[i].old_value, std::nullopt);
    EXPECT_EQ(live_rows[i].created_at, at(5, 0, static_cast<int>(i)));
  }
}

TEST_P(MergeHistoryTest, LogBatchesOfFiveHundredAndSubAdminLogs) {
  std::vector<core::UserLog> rows;
  for (int i = 0; i < 501; ++i) rows.push_back(user_log("u" + std::to_string(i), {}, {}, at(4)));
  core::user_logs().insert_many(staging_uow(), rows);
  auto sub_log = [](const std::string& name, std::optional<std::string> details) {
    core::SubAdminLog row;
    row.sub_admin_username = name;
    row.action_type = "login";
    row.details = details;
    row.created_at = at(5, 1, 250000);
    return row;
  };
  auto live_sub_log = sub_log("s1", "ok");
  core::sub_admin_logs().insert(live_uow(), live_sub_log);
  std::vector<core::SubAdminLog> sub_rows = {sub_log("s1", "ok"), sub_log("s1", std::nullopt),
                                             sub_log("nobody", "ok")};
  core::sub_admin_logs().insert_many(staging_uow(), sub_rows);
  staged();
  begin("replace");
  merge_user_logs(ctx());
  merge_sub_admin_logs(ctx());

  EXPECT_EQ(counter("user_log_added"), 501);
  EXPECT_EQ(counter("sub_admin_log_added"), 2);
  EXPECT_EQ(counter("sub_admin_log_skipped"), 1);
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("UserLog: Added 500 records (Total: 500)"));
  EXPECT_THAT(log, HasSubstr("UserLog: Added 1 records (Total: 501)"));
  EXPECT_THAT(log, HasSubstr("Processing 3 SubAdminLog records..."));
  EXPECT_THAT(log, HasSubstr("SubAdminLog: Added 2 records (Total: 2)"));

  begin("merge");
  merge_user_logs(ctx());
  merge_sub_admin_logs(ctx());
  EXPECT_EQ(counter("user_log_added"), 0);
  EXPECT_EQ(counter("user_log_skipped"), 501);
  EXPECT_EQ(counter("sub_admin_log_skipped"), 3);
  EXPECT_EQ(count_of(log_text(), "UserLog: Added"), 2u);
  EXPECT_EQ(core::user_logs().count(live_uow()), 501);
}

// ---- Tickets and replies ----

core::Ticket ticket(const std::string& number, std::optional<int64_t> owner,
                    std::optional<std::string> status) {
  core::Ticket row;
  row.ticket_id = number;
  row.username = "alice";
  row.sub_admin_id = owner;
  row.subject = "help " + number;
  row.status = status;
  row.created_at = at(1);
  row.updated_at = at(1);
  return row;
}
core::TicketReply reply(int64_t ticket_row, const std::string& who, const std::string& message,
                        std::optional<db::DateTime> when) {
  core::TicketReply row;
  row.ticket_id = ticket_row;
  row.username = who;
  row.message = message;
  row.created_at = when;
  return row;
}

TEST_P(MergeHistoryTest, TicketsByNumberAndRepliesByContent) {
  int64_t l1 = add_sub_admin(live_uow(), "s1");
  auto live_ticket = ticket("TKT-1", std::nullopt, "open");
  core::tickets().insert(live_uow(), live_ticket);
  auto live_reply = reply(live_ticket.id, "alice", "hello", at(1, 1));
  core::ticket_replies().insert(live_uow(), live_reply);

  int64_t s1 = add_sub_admin(staging_uow(), "s1");
  int64_t s9 = add_sub_admin(staging_uow(), "s9");
  std::vector<core::Ticket> tickets = {ticket("TKT-1", s1, "closed"), ticket("TKT-2", s9, "x"),
                                       ticket("TKT-3", s1, "open")};
  core::tickets().insert_many(staging_uow(), tickets);
  db::execute(staging_uow(), "UPDATE tickets SET status = NULL WHERE id = :id",
              {{"id", tickets[1].id}});
  auto staff = reply(tickets[1].id, "bob", "x", at(2));
  staff.is_staff = true;
  staff.seen_by_staff = true;
  std::vector<core::TicketReply> replies = {
      reply(tickets[0].id, "alice", "hello", at(1, 1)),  // the live reply: skipped
      reply(tickets[0].id, "alice", "new", at(2)),       // joins the live ticket
      reply(tickets[1].id, "bob", "x", at(2)),
      staff,  // differs only in flags from the one before: skipped
      reply(tickets[2].id, "carol", "no time", std::nullopt),
      reply(tickets[2].id, "carol", "no time", std::nullopt),  // matches on the other three
  };
  core::ticket_replies().insert_many(staging_uow(), replies);
  db::execute(staging_uow(),
              "UPDATE ticket_replies SET created_at = NULL WHERE username = 'carol'");
  staged();
  begin("replace");
  ctx().sub_admin_id_map = {{s1, l1}};
  merge_tickets(ctx());
  merge_ticket_replies(ctx());

  EXPECT_EQ(counter("ticket_added"), 2);
  EXPECT_EQ(counter("ticket_skipped"), 1);
  EXPECT_EQ(counter("ticket_reply_added"), 3);
  EXPECT_EQ(counter("ticket_reply_skipped"), 3);
  auto kept = core::tickets().get(live_uow(), live_ticket.id);
  EXPECT_EQ(kept->status, "open");
  EXPECT_EQ(kept->sub_admin_id, std::nullopt);
  auto second = core::tickets().first(live_uow(), "WHERE ticket_id = 'TKT-2'");
  EXPECT_EQ(second->status, "open");  // the backup's null takes the default
  EXPECT_EQ(second->sub_admin_id, std::nullopt);
  EXPECT_EQ(core::tickets().first(live_uow(), "WHERE ticket_id = 'TKT-3'")->sub_admin_id, l1);
  EXPECT_EQ(core::reply_count(live_uow(), live_ticket.id), 2);
  auto joined = core::replies_of(live_uow(), second->id);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].is_staff, false);
  EXPECT_THAT(log_text(), HasSubstr("Processing 3 Ticket records..."));
  EXPECT_THAT(log_text(), HasSubstr("Tickets: Added 2 records"));
  EXPECT_THAT(log_text(), HasSubstr("TicketReply: Added 3 records (Total: 3)"));

  // Again in merge mode: only the reply without a time is added again.
  begin("merge");
  ctx().sub_admin_id_map = {{s1, l1}};
  merge_tickets(ctx());
  merge_ticket_replies(ctx());
  EXPECT_EQ(counter("ticket_added"), 0);
  EXPECT_EQ(counter("ticket_skipped"), 3);
  EXPECT_EQ(counter("ticket_reply_added"), 1);
  EXPECT_EQ(counter("ticket_reply_skipped"), 5);
}

TEST_P(MergeHistoryTest, RepliesInBatchesOfFiveHundred) {
  auto t = ticket("TKT-9", std::nullopt, "open");
  core::tickets().insert(staging_uow(), t);
  std::vector<core::TicketReply> replies;
  for (int i = 0; i < 1001; ++i) {
    replies.push_back(reply(t.id, "alice", "m" + std::to_string(i), at(6, i % 60, i)));
  }
  core::ticket_replies().insert_many(staging_uow(), replies);
  staged();
  begin("insert");
  merge_tickets(ctx());
  merge_ticket_replies(ctx());

  EXPECT_EQ(counter("ticket_reply_added"), 1001);
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("TicketReply: Added 500 records (Total: 500)"));
  EXPECT_THAT(log, HasSubstr("TicketReply: Added 500 records (Total: 1000)"));
  EXPECT_THAT(log, HasSubstr("TicketReply: Added 1 records (Total: 1001)"));

  begin("merge");
  merge_tickets(ctx());
  merge_ticket_replies(ctx());
  EXPECT_EQ(counter("ticket_reply_added"), 0);
  EXPECT_EQ(counter("ticket_reply_skipped"), 1001);
  EXPECT_EQ(count_of(log_text(), "TicketReply: Added"), 3u);
}

TEST_P(MergeHistoryTest, ManyTicketsKeepTheirRepliesAndOrder) {
  // More new tickets than one write holds, behind a live one: every reply follows its ticket.
  auto live_ticket = ticket("TKT-0", std::nullopt, "open");
  core::tickets().insert(live_uow(), live_ticket);
  std::vector<core::Ticket> tickets;
  for (int i = 0; i < 600; ++i) tickets.push_back(ticket("TKT-" + std::to_string(i), {}, "open"));
  core::tickets().insert_many(staging_uow(), tickets);
  std::vector<core::TicketReply> replies;
  for (const core::Ticket& t : tickets) replies.push_back(reply(t.id, "alice", t.ticket_id, at(2)));
  core::ticket_replies().insert_many(staging_uow(), replies);
  staged();
  begin("merge");
  merge_tickets(ctx());
  merge_ticket_replies(ctx());

  EXPECT_EQ(counter("ticket_added"), 599);
  EXPECT_EQ(counter("ticket_skipped"), 1);
  EXPECT_EQ(counter("ticket_reply_added"), 600);
  auto live_tickets = core::tickets().select(live_uow(), "ORDER BY id");
  ASSERT_EQ(live_tickets.size(), 600u);
  for (size_t i = 1; i < live_tickets.size(); ++i) {
    EXPECT_EQ(live_tickets[i].ticket_id, "TKT-" + std::to_string(i));
  }
  for (const core::Ticket& t : live_tickets) {
    auto joined = core::replies_of(live_uow(), t.id);
    ASSERT_EQ(joined.size(), 1u) << t.ticket_id;
    EXPECT_EQ(joined[0].message, t.ticket_id);
  }
}

// ---- Devices and snapshots ----

core::UserHwid device(int64_t user, const std::string& hwid, const std::string& os) {
  core::UserHwid row;
  row.user_id = user;
  row.hwid = hwid;
  row.device_os = os;
  row.first_seen = at(7);
  row.last_seen = at(8);
  return row;
}

TEST_P(MergeHistoryTest, DevicesSkippedOrReplacedByMode) {
  for (const std::string mode : {"merge", "replace"}) {
    SCOPED_TRACE(mode);
    fresh();
    int64_t owner = add_user(live_uow(), "u1");
    auto live_device = device(owner, "hw-a", "old");
    live_device.first_seen = at(1);
    core::user_hwids().insert(live_uow(), live_device);
    int64_t su1 = add_user(staging_uow(), "u1");
    int64_t su2 = add_user(staging_uow(), "u2");
    for (auto row :
         {device(su1, "hw-a", "new"), device(su1, "hw-b", "b"), device(su2, "hw-c", "c")}) {
      core::user_hwids().insert(staging_uow(), row);
    }
    staged();
    begin(mode);
    ctx().user_id_map = {{su1, owner}};
    merge_user_hwids(ctx());

    bool replace = mode == "replace";
    auto a = core::user_hwids().first(live_uow(), "WHERE hwid = 'hw-a'");
    EXPECT_EQ(a->device_os, replace ? "new" : "old");
    EXPECT_EQ(a->first_seen, replace ? at(7) : at(1));
    EXPECT_EQ(a->user_id, owner);
    EXPECT_EQ(a->last_seen, at(8));
    EXPECT_EQ(core::user_hwids().count(live_uow()), 2);
    EXPECT_EQ(counter("user_hwid_added"), 1);
    EXPECT_EQ(counter("user_hwid_replaced"), replace ? 1 : 0);
    EXPECT_EQ(counter("user_hwid_skipped"), replace ? 1 : 2);
    EXPECT_THAT(log_text(), HasSubstr(replace ? "UserHwid: Added 2 records (Total: 1)"
                                              : "UserHwid: Added 1 records (Total: 1)"));
  }
}

TEST_P(MergeHistoryTest, DevicesOfOnePairTwiceInTheBackupKeepOneRow) {
  int64_t owner = add_user(live_uow(), "u1");
  int64_t su1 = add_user(staging_uow(), "u1");
  int64_t su3 = add_user(staging_uow(), "u3");
  std::vector<core::UserHwid> rows;
  for (int i = 0; i < 500; ++i) rows.push_back(device(su1, "hw-" + std::to_string(i), "one"));
  rows.push_back(device(su3, "hw-0", "three"));  // its pair was written by the first batch
  rows.push_back(device(su1, "hw-x", "one"));
  rows.push_back(device(su3, "hw-x", "three"));  // its pair waits in the same batch
  core::user_hwids().insert_many(staging_uow(), rows);
  staged();
  for (const std::string mode : {"merge", "replace"}) {
    SCOPED_TRACE(mode);
    begin(mode);
    db::execute(live_uow(), "DELETE FROM user_hwid");
    // Both backup users stand for one live user, as matched ones would.
    ctx().user_id_map = {{su1, owner}, {su3, owner}};
    merge_user_hwids(ctx());
    bool replace = mode == "replace";
    EXPECT_EQ(core::user_hwids().count(live_uow()), 501);
    EXPECT_EQ(counter("user_hwid_added"), 501);
    EXPECT_EQ(counter(replace ? "user_hwid_replaced" : "user_hwid_skipped"), 2);
    for (const std::string hwid : {"hw-0", "hw-x"}) {
      EXPECT_EQ(core::user_hwids().first(live_uow(), "WHERE hwid = :h", {{"h", hwid}})->device_os,
                replace ? "three" : "one");
    }
  }
}

core::DebugSnapshot snapshot(db::DateTime when, const std::string& source,
                             const std::string& data) {
  core::DebugSnapshot row;
  row.created_at = when;
  row.source = source;
  row.data = data;
  return row;
}

TEST_P(MergeHistoryTest, SnapshotsByTimeSourceAndSortedData) {
  auto live_one = snapshot(at(9, 0, 123), "panel", R"({"b": 1, "a": {"d": [1, 2], "c": 2}})");
  core::debug_snapshots().insert(live_uow(), live_one);
  std::vector<core::DebugSnapshot> rows = {
      snapshot(at(9, 0, 123), "panel", R"({"a":{"c":2,"d":[1,2]},"b":1})"),  // the live one
      snapshot(at(9, 0, 123), "scheduler", R"({"a":{"c":2,"d":[1,2]},"b":1})"),
      snapshot(at(10), "panel", "{}"),
      snapshot(at(10), "panel", "[]"),  // empty data: the same key as the one before
  };
  core::debug_snapshots().insert_many(staging_uow(), rows);
  staged();
  begin("replace");
  merge_debug_snapshots(ctx());
  EXPECT_EQ(counter("debug_snapshot_added"), 2);
  EXPECT_EQ(counter("debug_snapshot_skipped"), 2);
  EXPECT_EQ(core::debug_snapshots().count(live_uow()), 3);
  EXPECT_THAT(log_text(), HasSubstr("DebugSnapshot: Added 2 records (Total: 2)"));

  begin("replace");
  merge_debug_snapshots(ctx());
  EXPECT_EQ(counter("debug_snapshot_added"), 0);
  EXPECT_EQ(counter("debug_snapshot_skipped"), 4);
}

TEST_P(MergeHistoryTest, EmptyAndUnreadableStagingTables) {
  begin("replace");
  for (auto step : {merge_sub_admin_daily_usage, merge_user_logs, merge_sub_admin_logs,
                    merge_tickets, merge_ticket_replies, merge_user_hwids, merge_debug_snapshots}) {
    step(ctx());
  }
  EXPECT_EQ(ctx().summary, merge_summary_template());
  EXPECT_THAT(log_text(), Not(HasSubstr("Processing")));

  // Replies whose tickets cannot be read are all skipped.
  add_sub_admin(staging_uow(), "s1");
  auto t = ticket("TKT-1", std::nullopt, "open");
  core::tickets().insert(staging_uow(), t);
  auto r = reply(t.id, "alice", "hi", at(1));
  core::ticket_replies().insert(staging_uow(), r);
  bool pg = staging_uow().database().is_postgres();
  for (const char* table : {"tickets", "user_logs", "user_hwid"}) {
    db::execute(staging_uow(), std::string("DROP TABLE ") + table + (pg ? " CASCADE" : ""));
  }
  staged();
  begin("merge");
  for (auto step : {merge_sub_admin_daily_usage, merge_user_logs, merge_sub_admin_logs,
                    merge_tickets, merge_ticket_replies, merge_user_hwids, merge_debug_snapshots}) {
    step(ctx());
  }
  std::vector<std::string> labels;
  for (const auto& failure : ctx().staging_failures) labels.push_back(failure.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"staging_user_logs", "staging_tickets", "staging_hwid"}));
  EXPECT_EQ(counter("ticket_reply_skipped"), 1);
  EXPECT_EQ(counter("ticket_added"), 0);
  EXPECT_THAT(log_text(), HasSubstr("Processing 1 TicketReply records..."));
  EXPECT_THAT(log_text(), Not(HasSubstr("TicketReply: Added")));
}

TEST(CreatedAtText, IsoFormWithMicrosecondsOnlyWhenSet) {
  EXPECT_EQ(created_at_text(std::nullopt), "");
  EXPECT_EQ(created_at_text(at(1)), "2024-03-01T10:00:00");
  EXPECT_EQ(created_at_text(at(1, 7, 5)), "2024-03-01T10:00:07.000005");
}

TARVO_ON_MERGE_ENGINE_PAIRS(MergeHistoryTest);

}  // namespace
}  // namespace tarvo::backup
