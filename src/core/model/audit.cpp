#include "core/model/audit.hpp"

#include "base/pyjson_optional.hpp"
#include "base/timeutil.hpp"

#include "core/model/stored_json.hpp"
#include "db/column_defaults.hpp"

namespace tarvo::core {
namespace {

using db::Column;
using db::ColumnType;
using db::InsertDefault;
using pyjson::Json;

Column id_column(ColumnType type = ColumnType::integer) {
  return {.name = "id", .type = type, .primary_key = true};
}
Column string_column(const char* name, int length, bool required = false) {
  return {.name = name, .type = ColumnType::string, .length = length, .required = required};
}
Column text_column(const char* name, bool required = false) {
  return {.name = name, .type = ColumnType::text, .required = required};
}
Column datetime_column(const char* name) {
  return {.name = name, .type = ColumnType::datetime};
}
Column boolean_column(const char* name) {
  return {.name = name, .type = ColumnType::boolean};
}
Column sub_admin_key(const char* name) {
  return {.name = name, .type = ColumnType::integer, .references = "sub_admin.id"};
}

Json time_json(const std::optional<db::DateTime>& t) {
  return t ? Json(ticket_time_text(*t)) : Json();
}

}  // namespace

const db::Table& sub_admin_logs_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"sub_admin_logs",
                                  {id_column(), string_column("sub_admin_username", 150, true),
                                   string_column("action_type", 100, true), text_column("details"),
                                   datetime_column("created_at")},
                                  {},
                                  {},
                                  {}},
                        {{"created_at", db::ColumnDefault::now_utc}});
  return t;
}

const db::Table& user_logs_table() {
  static const db::Table t = db::with_defaults(
      db::Table{
          "user_logs",
          {id_column(), string_column("username", 80, true), sub_admin_key("sub_admin_id"),
           string_column("action_type", 50, true), text_column("details"), text_column("old_value"),
           text_column("new_value"), string_column("performed_by", 100, true),
           sub_admin_key("performed_by_sub_admin_id"), datetime_column("created_at")},
          {},
          {{"idx_user_logs_username", {"username"}},
           {"idx_user_logs_sub_admin_id", {"sub_admin_id"}},
           {"idx_user_logs_action_type", {"action_type"}},
           {"idx_user_logs_created_at", {"created_at"}}},
          {}},
      {{"created_at", db::ColumnDefault::now_utc}});
  return t;
}

const db::Table& tickets_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"tickets",
                                  {id_column(),
                                   {.name = "ticket_id",
                                    .type = ColumnType::string,
                                    .length = 20,
                                    .required = true,
                                    .unique = true},
                                   string_column("username", 80, true),
                                   sub_admin_key("sub_admin_id"),
                                   string_column("subject", 200, true),
                                   string_column("status", 20),
                                   string_column("priority", 20),
                                   string_column("department", 50),
                                   datetime_column("created_at"),
                                   datetime_column("updated_at"),
                                   datetime_column("closed_at"),
                                   string_column("closed_by", 100)},
                                  {},
                                  {{"idx_tickets_username", {"username"}},
                                   {"idx_tickets_sub_admin_id", {"sub_admin_id"}},
                                   {"idx_tickets_status", {"status"}},
                                   {"idx_tickets_priority", {"priority"}},
                                   {"idx_tickets_department", {"department"}},
                                   {"idx_tickets_created_at", {"created_at"}}},
                                  {}},
                        {{"status", "open"},
                         {"priority", "normal"},
                         {"department", "general"},
                         {"created_at", db::ColumnDefault::now_utc},
                         {"updated_at", db::ColumnDefault::now_utc}});
  return t;
}

const db::Table& ticket_replies_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"ticket_replies",
                                  {id_column(),
                                   {.name = "ticket_id",
                                    .type = ColumnType::integer,
                                    .required = true,
                                    .references = "tickets.id"},
                                   string_column("username", 80, true),
                                   string_column("reply_type", 20),
                                   text_column("message", true),
                                   boolean_column("is_staff"),
                                   text_column("attachments"),
                                   datetime_column("created_at"),
                                   boolean_column("seen_by_user"),
                                   boolean_column("seen_by_staff")},
                                  {},
                                  {{"idx_ticket_replies_ticket_id", {"ticket_id"}},
                                   {"idx_ticket_replies_created_at", {"created_at"}}},
                                  {}},
                        {{"reply_type", "user"},
                         {"is_staff", "false"},
                         {"seen_by_user", "false"},
                         {"seen_by_staff", "false"},
                         {"created_at", db::ColumnDefault::now_utc}});
  return t;
}

const db::Table& debug_snapshot_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"debug_snapshot",
                                  {id_column(ColumnType::big_integer),
                                   {.name = "created_at",
                                    .type = ColumnType::datetime_tz,
                                    .required = true,
                                    .indexed = true},
                                   string_column("source", 64, true),
                                   {.name = "data", .type = ColumnType::json, .required = true}},
                                  {},
                                  {},
                                  {}},
                        {{"source", "panel"}, {"created_at", db::ColumnDefault::now_utc}});
  return t;
}

std::vector<const db::Table*> audit_tables() {
  return {&sub_admin_logs_table(), &user_logs_table(), &tickets_table(), &ticket_replies_table(),
          &debug_snapshot_table()};
}

const db::Model<SubAdminLog>& sub_admin_logs() {
  static const db::Model<SubAdminLog> m(
      sub_admin_logs_table(),
      {{"sub_admin_username", &SubAdminLog::sub_admin_username},
       {"action_type", &SubAdminLog::action_type},
       {"details", &SubAdminLog::details},
       {"created_at", &SubAdminLog::created_at, InsertDefault::now_utc}},
      &SubAdminLog::id);
  return m;
}

const db::Model<UserLog>& user_logs() {
  static const db::Model<UserLog> m(
      user_logs_table(),
      {{"username", &UserLog::username},
       {"sub_admin_id", &UserLog::sub_admin_id},
       {"action_type", &UserLog::action_type},
       {"details", &UserLog::details},
       {"old_value", &UserLog::old_value},
       {"new_value", &UserLog::new_value},
       {"performed_by", &UserLog::performed_by},
       {"performed_by_sub_admin_id", &UserLog::performed_by_sub_admin_id},
       {"created_at", &UserLog::created_at, InsertDefault::now_utc}},
      &UserLog::id);
  return m;
}

const db::Model<Ticket>& tickets() {
  static const db::Model<Ticket> m(
      tickets_table(),
      {{"ticket_id", &Ticket::ticket_id},
       {"username", &Ticket::username},
       {"sub_admin_id", &Ticket::sub_admin_id},
       {"subject", &Ticket::subject},
       {"status", &Ticket::status},
       {"priority", &Ticket::priority},
       {"department", &Ticket::department},
       {"created_at", &Ticket::created_at, InsertDefault::now_utc},
       {"updated_at", &Ticket::updated_at, InsertDefault::now_utc, true},
       {"closed_at", &Ticket::closed_at},
       {"closed_by", &Ticket::closed_by}},
      &Ticket::id);
  return m;
}

const db::Model<TicketReply>& ticket_replies() {
  static const db::Model<TicketReply> m(
      ticket_replies_table(),
      {{"ticket_id", &TicketReply::ticket_id},
       {"username", &TicketReply::username},
       {"reply_type", &TicketReply::reply_type},
       {"message", &TicketReply::message},
       {"is_staff", &TicketReply::is_staff},
       {"attachments", &TicketReply::attachments},
       {"created_at", &TicketReply::created_at, InsertDefault::now_utc},
       {"seen_by_user", &TicketReply::seen_by_user},
       {"seen_by_staff", &TicketReply::seen_by_staff}},
      &TicketReply::id);
  return m;
}

const db::Model<DebugSnapshot>& debug_snapshots() {
  static const db::Model<DebugSnapshot> m(
      debug_snapshot_table(),
      {{"created_at", &DebugSnapshot::created_at, InsertDefault::now_utc},
       {"source", &DebugSnapshot::source},
       {"data", &DebugSnapshot::data}},
      &DebugSnapshot::id);
  return m;
}

std::string text_form(const UserLog& log) {
  return "<UserLog " + log.username + " - " + log.action_type + ">";
}

std::vector<TicketReply> replies_of(db::UnitOfWork& uow, int64_t ticket_row_id) {
  return ticket_replies().select(uow, "WHERE ticket_id = :t ORDER BY created_at ASC, id ASC",
                                 {{"t", ticket_row_id}});
}

int64_t reply_count(db::UnitOfWork& uow, int64_t ticket_row_id) {
  return ticket_replies().count(uow, "WHERE ticket_id = :t", {{"t", ticket_row_id}});
}

std::string ticket_time_text(const db::DateTime& time) {
  return timeutil::isoformat(time) + "Z";
}

pyjson::Json ticket_to_dict(db::UnitOfWork& uow, const Ticket& t) {
  return ticket_to_dict(t, reply_count(uow, t.id));
}

pyjson::Json ticket_to_dict(const Ticket& t, int64_t replies) {
  Json out = Json::object();
  out["id"] = t.id;
  out["ticket_id"] = t.ticket_id;
  out["username"] = t.username;
  out["subject"] = t.subject;
  out["status"] = pyjson::stored(t.status);
  out["priority"] = pyjson::stored(t.priority);
  out["department"] = pyjson::stored(t.department);
  out["created_at"] = time_json(t.created_at);
  out["updated_at"] = time_json(t.updated_at);
  out["closed_at"] = time_json(t.closed_at);
  out["closed_by"] = pyjson::stored(t.closed_by);
  out["reply_count"] = replies;
  return out;
}

pyjson::Json reply_to_dict(const TicketReply& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["ticket_id"] = r.ticket_id;
  out["username"] = r.username;
  out["reply_type"] = pyjson::stored(r.reply_type);
  out["message"] = r.message;
  out["is_staff"] = pyjson::stored(r.is_staff);
  out["attachments"] =
      stored_json({"ticket_replies", r.id, std::nullopt, "attachments"}, r.attachments)
          .value_or(Json::array());
  out["created_at"] = time_json(r.created_at);
  out["seen_by_user"] = pyjson::stored(r.seen_by_user);
  out["seen_by_staff"] = pyjson::stored(r.seen_by_staff);
  return out;
}

}  // namespace tarvo::core
