// The merge of support tickets (matched by their public number, always given a new row id) and
// of their replies (matched by ticket, author, message and creation time).
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backup/restore/merge.hpp"
#include "backup/restore/merge/array_insert.hpp"
#include "backup/restore/merge/batches.hpp"
#include "core/model/audit.hpp"
#include "db/bulk_load.hpp"

namespace tarvo::backup {
namespace {

// (live ticket row id, author, message, creation time), referring to the reply's fields.
using ReplyKey =
    std::tuple<int64_t, const std::string&, const std::string&, const std::optional<db::DateTime>&>;

ReplyKey key_of(int64_t ticket, const core::TicketReply& reply) {
  return {ticket, reply.username, reply.message, reply.created_at};
}

// A copied value that is null leaves the field at the new row's default.
template <class T>
void copy_set(std::optional<T>& target, const std::optional<T>& value) {
  if (value) target = value;
}

core::Ticket new_ticket(const MergeContext& ctx, const core::Ticket& staged) {
  core::Ticket ticket;
  ticket.ticket_id = staged.ticket_id;
  ticket.username = staged.username;
  ticket.sub_admin_id = live_sub_admin_of(ctx.sub_admin_id_map, staged.sub_admin_id);
  ticket.subject = staged.subject;
  copy_set(ticket.status, staged.status);
  copy_set(ticket.priority, staged.priority);
  copy_set(ticket.department, staged.department);
  ticket.created_at = staged.created_at;
  ticket.updated_at = staged.updated_at;
  ticket.closed_at = staged.closed_at;
  ticket.closed_by = staged.closed_by;
  return ticket;
}

core::TicketReply new_reply(int64_t ticket, const core::TicketReply& staged) {
  core::TicketReply reply;
  reply.ticket_id = ticket;
  reply.username = staged.username;
  copy_set(reply.reply_type, staged.reply_type);
  reply.message = staged.message;
  copy_set(reply.is_staff, staged.is_staff);
  reply.attachments = staged.attachments;
  reply.created_at = staged.created_at;
  copy_set(reply.seen_by_user, staged.seen_by_user);
  copy_set(reply.seen_by_staff, staged.seen_by_staff);
  return reply;
}

db::Value optional_value(const auto& value) {
  return value ? db::Value{*value} : db::Value{std::monostate{}};
}

// A time the model's insert would fill in: UTC now.
db::Value time_or_now(const std::optional<db::DateTime>& value) {
  return value ? db::Value{*value} : db::Value{timeutil::now_utc()};
}

// The ticket and reply columns by name, in the order of their values below.
const std::vector<std::string>& ticket_columns() {
  static const std::vector<std::string> columns = {
      "ticket_id",  "username",   "sub_admin_id", "subject",   "status",   "priority",
      "department", "created_at", "updated_at",   "closed_at", "closed_by"};
  return columns;
}

std::vector<db::Value> ticket_values(const core::Ticket& t) {
  return {t.ticket_id,
          t.username,
          optional_value(t.sub_admin_id),
          t.subject,
          optional_value(t.status),
          optional_value(t.priority),
          optional_value(t.department),
          time_or_now(t.created_at),
          time_or_now(t.updated_at),
          optional_value(t.closed_at),
          optional_value(t.closed_by)};
}

const std::vector<std::string>& reply_columns() {
  static const std::vector<std::string> columns = {"ticket_id",  "username",     "reply_type",
                                                   "message",    "is_staff",     "attachments",
                                                   "created_at", "seen_by_user", "seen_by_staff"};
  return columns;
}

std::vector<db::Value> reply_values(const core::TicketReply& r) {
  return {r.ticket_id,
          r.username,
          optional_value(r.reply_type),
          r.message,
          optional_value(r.is_staff),
          optional_value(r.attachments),
          time_or_now(r.created_at),
          optional_value(r.seen_by_user),
          optional_value(r.seen_by_staff)};
}

// PostgreSQL, while the tables have exactly the columns above: rows by one array a column.
bool by_arrays(MergeContext& ctx, const db::Table& table, const std::vector<std::string>& columns) {
  return ctx.live.database().is_postgres() && table_has_exactly(table, columns);
}

// While the table has exactly the columns above: the replies by the engine's bulk load (`load`,
// made on first use and finished by the caller; one COPY on PostgreSQL). The replies' merge runs
// no other statement on the live unit while the slices are written, so the COPY may hold the
// connection until then.
SliceWriter<core::TicketReply> reply_writer(std::unique_ptr<db::BulkLoad>& load) {
  const db::Table& table = core::ticket_replies().table();
  if (!table_has_exactly(table, reply_columns())) return {};
  return [&table, &load](db::UnitOfWork& live, std::vector<core::TicketReply>& rows) {
    if (!load) load = std::make_unique<db::BulkLoad>(live, table, reply_columns());
    for (const core::TicketReply& row : rows) load->add(reply_values(row));
  };
}

// Writes the new tickets and sets their ids: one by one (on SQLite by one kept statement while
// the table has exactly the columns above), or on PostgreSQL by arrays of a few hundred (the
// ids drawn in the rows' order).
void insert_tickets(MergeContext& ctx, std::vector<core::Ticket>& tickets) {
  const auto& model = core::tickets();
  if (!by_arrays(ctx, model.table(), ticket_columns())) {
    if (tickets.empty() || ctx.live.database().is_postgres() ||
        !table_has_exactly(model.table(), ticket_columns())) {
      for (core::Ticket& ticket : tickets) model.insert(ctx.live, ticket);
      return;
    }
    db::BulkLoad load(ctx.live, model.table(), ticket_columns());
    for (core::Ticket& ticket : tickets) {
      load.add(ticket_values(ticket));
      ticket.id = load.last_row_id();
    }
    load.finish();
    return;
  }
  for (size_t start = 0; start < tickets.size(); start += kMergeBatchSize) {
    const size_t end = std::min(tickets.size(), start + kMergeBatchSize);
    std::vector<std::vector<db::Value>> values;
    for (size_t i = start; i < end; ++i) values.push_back(ticket_values(tickets[i]));
    std::vector<int64_t> ids =
        insert_by_column_arrays_returning_ids(ctx.live, model.table(), ticket_columns(), values);
    for (size_t i = start; i < end; ++i) tickets[i].id = ids[i - start];
  }
}

}  // namespace

void merge_tickets(MergeContext& ctx) {
  ctx.ticket_id_map.clear();
  const auto& model = core::tickets();
  std::vector<core::Ticket> staged = read_staging(ctx, model, "staging_tickets");
  if (staged.empty()) return;
  log::info("Processing {} Ticket records...", staged.size());

  std::map<std::string, int64_t> live_numbers;
  for (core::Ticket& ticket : model.select_columns(ctx.live, {"ticket_id"})) {
    live_numbers.emplace(std::move(ticket.ticket_id), ticket.id);
  }
  // A number met again (live, or added by an earlier backup row) maps to that ticket. The new
  // tickets are written after the walk, and the backup ids mapped to theirs then.
  constexpr int64_t kNew = -1;
  std::vector<core::Ticket> new_tickets;
  std::map<std::string, size_t> new_numbers;               // number to its new ticket
  std::vector<std::pair<int64_t, size_t>> to_new_tickets;  // backup id to a new ticket
  int64_t added = 0, skipped = 0;
  for (const auto& row : staged) {
    if (auto live = live_numbers.find(row.ticket_id); live != live_numbers.end()) {
      if (live->second == kNew) {
        to_new_tickets.emplace_back(row.id, new_numbers.at(row.ticket_id));
      } else {
        ctx.ticket_id_map[row.id] = live->second;
      }
      ++skipped;
      continue;
    }
    new_numbers[row.ticket_id] = new_tickets.size();
    to_new_tickets.emplace_back(row.id, new_tickets.size());
    new_tickets.push_back(new_ticket(ctx, row));
    live_numbers[row.ticket_id] = kNew;
    ++added;
  }
  insert_tickets(ctx, new_tickets);
  for (const auto& [backup_id, index] : to_new_tickets) {
    ctx.ticket_id_map[backup_id] = new_tickets[index].id;
  }
  if (added) ctx.count("ticket_added", added);
  if (skipped) ctx.count("ticket_skipped", skipped);
  log::info("Tickets: Added {} records", added);
}

void merge_ticket_replies(MergeContext& ctx) {
  const auto& model = core::ticket_replies();
  std::vector<core::TicketReply> staged = read_staging(ctx, model, "staging_replies");
  if (staged.empty()) return;
  log::info("Processing {} TicketReply records...", staged.size());

  // The keys encoded (encode_entry_key), one buffer kept for them.
  KeySet existing;
  std::string key;
  model.stream_columns(ctx.live, {"ticket_id", "username", "message", "created_at"}, "", {},
                       [&](const core::TicketReply& reply) {
                         encode_entry_key(key, key_of(reply.ticket_id, reply));
                         existing.insert(key);
                       });
  int64_t total_added = 0, skipped = 0;
  std::unique_ptr<db::BulkLoad> load;
  merge_in_batches(
      ctx.live, model, "TicketReply", staged, total_added,
      [&](const core::TicketReply& row, std::vector<core::TicketReply>& new_rows) {
        auto ticket = ctx.ticket_id_map.find(row.ticket_id);
        if (ticket == ctx.ticket_id_map.end()) {
          ++skipped;
          return;
        }
        encode_entry_key(key, key_of(ticket->second, row));
        if (!existing.insert(key)) {
          ++skipped;
          return;
        }
        new_rows.push_back(new_reply(ticket->second, row));
        ++total_added;
      },
      [] {}, reply_writer(load));
  if (load) load->finish();
  ctx.summary["ticket_reply_added"] = total_added;
  if (skipped) ctx.count("ticket_reply_skipped", skipped);
}

}  // namespace tarvo::backup
