#include "core/model/audit.hpp"

#include <gtest/gtest.h>

#include "support/db_engines.hpp"

namespace tarvo::core {
namespace {

using db::DateTime;

// The table the audit keys name, as far as these tests need it.
const db::Table& sub_admin_stub() {
  static const db::Table t{"sub_admin",
                           {{.name = "id", .type = db::ColumnType::integer, .primary_key = true},
                            {.name = "username", .type = db::ColumnType::string, .length = 80}},
                           {},
                           {},
                           {}};
  return t;
}

class ModelAuditTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    std::vector<const db::Table*> tables = audit_tables();
    tables.push_back(&sub_admin_stub());
    db::create_all(database(), tables);
  }
  Ticket new_ticket(db::UnitOfWork& uow, const std::string& number) {
    Ticket t;
    t.ticket_id = number;
    t.username = "alice";
    t.subject = "No traffic";
    tickets().insert(uow, t);
    return t;
  }
};

const DateTime kNowUtc{2024, 3, 20, 8, 30, 0, 250000};

TEST_P(ModelAuditTest, TicketDefaultsAndUpdateMovesOnlyUpdatedAt) {
  db::UnitOfWork uow(database());
  Ticket t = new_ticket(uow, "TKT-00000001");
  uow.commit();
  auto got = tickets().get(uow, t.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "open");
  EXPECT_EQ(got->priority, "normal");
  EXPECT_EQ(got->department, "general");
  EXPECT_EQ(got->created_at, kNowUtc);
  EXPECT_EQ(got->updated_at, kNowUtc);
  EXPECT_FALSE(got->closed_at);
  EXPECT_FALSE(got->closed_by);
  EXPECT_FALSE(got->sub_admin_id);

  timeutil::advance(90);
  got->status = "in_progress";
  tickets().update(uow, *got);
  uow.commit();
  auto moved = tickets().get(uow, t.id);
  EXPECT_EQ(moved->status, "in_progress");
  EXPECT_EQ(moved->created_at, kNowUtc);
  EXPECT_EQ(moved->updated_at, (DateTime{2024, 3, 20, 8, 31, 30, 250000}));

  // The public number is unique.
  EXPECT_ANY_THROW(new_ticket(uow, "TKT-00000001"));
}

TEST_P(ModelAuditTest, TicketRecordsAndRepliesOldestFirst) {
  db::UnitOfWork uow(database());
  Ticket t = new_ticket(uow, "TKT-12345678");
  t.created_at = DateTime{2024, 3, 20, 8, 0, 0, 0};
  tickets().update(uow, t);
  uow.commit();
  auto record = ticket_to_dict(uow, t);
  EXPECT_EQ(record.dump(),
            R"({"id":)" + std::to_string(t.id) +
                R"(,"ticket_id":"TKT-12345678","username":"alice","subject":"No traffic",)"
                R"("status":"open","priority":"normal","department":"general",)"
                R"("created_at":"2024-03-20T08:00:00Z","updated_at":"2024-03-20T08:30:00.250000Z",)"
                R"("closed_at":null,"closed_by":null,"reply_count":0})");

  // Replies written later but stamped earlier come first; attachments decode as a list.
  struct Case {
    std::optional<std::string> attachments;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, "[]"}, {"", "[]"}, {R"(["a.png", "b.txt"])", R"(["a.png","b.txt"])"}};
  std::vector<int64_t> ids;
  int minute = 20;
  for (const auto& c : cases) {
    TicketReply r;
    r.ticket_id = t.id;
    r.username = "alice";
    r.message = "hello";
    r.attachments = c.attachments;
    r.created_at = DateTime{2024, 3, 20, 8, minute--, 0, 0};
    ticket_replies().insert(uow, r);
    ids.push_back(r.id);
  }
  uow.commit();
  auto replies = replies_of(uow, t.id);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].id, ids[2]);
  EXPECT_EQ(replies[2].id, ids[0]);
  EXPECT_EQ(reply_count(uow, t.id), 3);
  EXPECT_EQ(ticket_to_dict(uow, t)["reply_count"], 3);
  for (size_t i = 0; i < 3; ++i) {
    auto rec = reply_to_dict(replies[2 - i]);
    EXPECT_EQ(rec["attachments"].dump(), cases[i].shown);
    EXPECT_EQ(rec["ticket_id"], t.id);
    EXPECT_EQ(rec["reply_type"], "user");
    EXPECT_EQ(rec["is_staff"], false);
    EXPECT_EQ(rec["seen_by_user"], false);
    EXPECT_EQ(rec["seen_by_staff"], false);
  }
  EXPECT_EQ(reply_to_dict(replies[0])["created_at"], "2024-03-20T08:18:00Z");
  // Attachments that are not JSON (a hand edit) are given as none.
  TicketReply broken = replies[0];
  broken.attachments = "not json";
  EXPECT_EQ(reply_to_dict(broken)["attachments"], pyjson::Json::array());
}

TEST_P(ModelAuditTest, AuditRowsStampUtc) {
  db::UnitOfWork uow(database());
  SubAdminLog s;
  s.sub_admin_username = "reseller";
  s.action_type = "LOGIN";
  sub_admin_logs().insert(uow, s);
  UserLog u;
  u.username = "alice";
  u.action_type = "CREATE";
  u.performed_by = "System";
  user_logs().insert(uow, u);
  uow.commit();
  EXPECT_EQ(sub_admin_logs().get(uow, s.id)->created_at, kNowUtc);
  auto got = user_logs().get(uow, u.id);
  EXPECT_EQ(got->created_at, kNowUtc);
  EXPECT_FALSE(got->sub_admin_id);
  EXPECT_EQ(text_form(*got), "<UserLog alice - CREATE>");
}

TEST_P(ModelAuditTest, SnapshotKeepsItsDocumentAndUtcTimeWithZone) {
  db::UnitOfWork uow(database());
  DebugSnapshot d;
  d.data =
      pyjson::dumps(pyjson::Json::parse(R"({"threads": 12, "nodes": [{"id": 1}], "ok": true})"));
  debug_snapshots().insert(uow, d);
  uow.commit();
  auto got = debug_snapshots().get(uow, d.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, "panel");
  EXPECT_EQ(got->created_at, kNowUtc);
  EXPECT_EQ(nlohmann::json::parse(got->data), nlohmann::json::parse(d.data));
  db::Inspector inspector(uow.raw(), engine());
  auto columns = inspector.columns("debug_snapshot");
  EXPECT_EQ(columns[3].type, engine() == db::Engine::postgres ? "JSONB" : "JSON");
  if (engine() == db::Engine::postgres) {
    auto rows = db::query(uow,
                          "SELECT data_type FROM information_schema.columns WHERE "
                          "table_name = 'debug_snapshot' AND column_name = 'created_at'");
    EXPECT_EQ(rows[0]["data_type"], "timestamp with time zone");
  }
}

TARVO_ON_BOTH_ENGINES(ModelAuditTest);

}  // namespace
}  // namespace tarvo::core
