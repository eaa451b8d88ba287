/*
 * Lists the backup's tables as the merge takes them and tries them out on a staging database, so
 * that a bad backup is refused before the restore changes anything. One fixed list pairs each
 * table with its label, its key columns and a reader that streams its rows; the other functions
 * walk that list. The key check looks only at column names and has to run before the alignment
 * adds missing columns. The trial read comes after the alignment and runs the readers in list
 * order within a bound of rows and time. Both return their problems as text, and an empty result
 * means none was found.
 */
#include "backup/restore/staging/read.hpp"

#include <algorithm>

#include "backup/restore/merge.hpp"
#include "backup/restore/staging.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "db/unreadable.hpp"

namespace tarvo::backup {
namespace {

// The generic merge's reader (read_staging_rows).
StagedTable generic(const db::Table& table, std::string label, std::vector<std::string> keys) {
  // The reader keeps a reference to the table, not a copy, so the table passed in must outlive the
  // list entry.
  return {&table, std::move(label), std::move(keys),
          [&table](db::UnitOfWork& uow, const std::string& tail, const db::Params& params,
                   const std::function<void()>& row) {
            // The row's content is dropped here; the caller only learns that one more row could be
            // read.
            stream_live_rows(uow, table, tail, params, [&](MergeRow) { row(); });
          }};
}

// The reader of a step that reads its rows through the table's model (read_staging).
template <class M>
StagedTable modelled(const db::Model<M>& model, std::string label, std::vector<std::string> keys) {
  return {&model.table(), std::move(label), std::move(keys),
          [&model](db::UnitOfWork& uow, const std::string& tail, const db::Params& params,
                   const std::function<void()>& row) {
            std::vector<std::string> columns;
            // Every declared column is asked for, so a bad value in any of them makes the trial
            // read fail.
            for (const db::Column& column : model.table().columns) columns.push_back(column.name);
            // As the merge reads them: a row that cannot be read is refused, never passed over.
            uow.read_every_row();
            model.stream_columns(uow, columns, tail, params, [&](const M&) { row(); });
          }};
}

// The first line of a read's error without the SQLite layer's name of its call; a value that is
// not of its column's kind as its reader says it.
std::string read_error_text(const std::exception& e) {
  // Tried first because this error carries the kind that was wanted and the text found, which say
  // more than its general message.
  if (const auto* row = dynamic_cast<const db::UnreadableRow*>(&e)) {
    return first_error_line("not " + row->wanted() + " in the database: " + row->text(), 200);
  }
  std::string said = first_error_line(e.what(), 200);
  // Only the part up to the first ": " goes, so "sqlite3_step: no such column: tag" becomes "no
  // such column: tag".
  if (said.rfind("sqlite3_", 0) == 0 && said.find(": ") != std::string::npos) {
    said = said.substr(said.find(": ") + 2);
  }
  return said;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference and pointers
// into it stay valid. The order matters to the trial read too: when its time runs out, the tables
// at the end are the ones left unread.
const std::vector<StagedTable>& staged_tables() {
  // The labels, keys and readers of the merge's steps (merge/*.cpp), in their order.
  static const std::vector<StagedTable> tables = {
      generic(core::sub_admin_table(), "staging_sub_admins", {"username"}),
      generic(core::node_table(), "staging_nodes", {"ip_address"}),
      generic(core::wireguard_instance_table(), "staging_wg", {"name"}),
      generic(core::wireguard_server_association_table(), "staging_wg_assoc",
              {"instance_id", "server_identifier"}),
      generic(core::tunnel_profile_table(), "staging_tunnels", {"server_type", "node_id", "name"}),
      generic(core::port_protocol_table(), "staging_ports", {"public_port", "protocol"}),
      generic(core::port_server_association_table(), "staging_port_assoc",
              {"port_id", "server_identifier"}),
      generic(core::ssl_domain_table(), "staging_ssl", {"domain"}),
      generic(core::singbox_inbound_table(), "staging_singbox_inbounds", {"tag"}),
      generic(core::singbox_server_association_table(), "staging_singbox_assoc",
              {"inbound_id", "server_identifier"}),
      generic(core::user_table(), "staging_users", {"username"}),
      generic(core::sub_admin_api_key_table(), "staging_keys", {"key"}),
      modelled(core::sub_admin_daily_usages(), "staging_daily", {"sub_admin_id", "usage_date"}),
      modelled(core::user_logs(), "staging_user_logs",
               {"username", "action_type", "details", "created_at"}),
      modelled(core::sub_admin_logs(), "staging_sub_logs",
               {"sub_admin_username", "action_type", "details", "created_at"}),
      modelled(core::tickets(), "staging_tickets", {"ticket_id"}),
      modelled(core::ticket_replies(), "staging_replies",
               {"ticket_id", "username", "message", "created_at"}),
      modelled(core::user_hwids(), "staging_hwid", {"user_id", "hwid"}),
      modelled(core::debug_snapshots(), "staging_debug", {"created_at", "source", "data"}),
      generic(core::routing_node_table(), "staging_routing_nodes", {"tag"}),
      generic(core::routing_group_table(), "staging_routing_groups", {"name"}),
      generic(core::routing_rule_table(), "staging_routing_rules", {"type", "value", "target"}),
      generic(core::routing_mapping_table(), "staging_routing_mappings", {"singbox_inbound_id"}),
      generic(core::routing_range_mapping_table(), "staging_routing_ranges",
              {"protocol", "range_value"}),
      generic(core::routing_relay_table(), "staging_routing_relays", {"name"}),
      generic(core::routing_relay_tunnel_table(), "staging_routing_relay_tunnels",
              {"relay_id", "public_port"}),
      generic(core::routing_traffic_total_table(), "staging_routing_traffic_totals",
              {"source_key"}),
  };
  return tables;
}

// Labels are compared exactly, and one that no entry carries gives nothing.
std::optional<std::string> staged_table_of_label(const std::string& label) {
  for (const StagedTable& staged : staged_tables()) {
    if (staged.label == label) return staged.table->name;
  }
  return std::nullopt;
}

// Works from column names alone and reads no rows. A table the staging does not have is passed
// over, not reported. Each table gives at most one entry, naming all the keys it lacks.
std::vector<std::string> staged_tables_lacking_keys(db::Database& staging) {
  std::vector<std::string> problems;
  db::UnitOfWork look(staging);
  db::Inspector inspector(look.raw(), staging.engine());
  for (const StagedTable& staged : staged_tables()) {
    const db::Table& table = *staged.table;
    if (!inspector.has_table(table.name)) continue;
    const std::vector<std::string> have = inspector.column_names(table.name);
    std::vector<std::string> lacking;
    for (const std::string& key : staged.key_columns) {
      auto column = std::find_if(table.columns.begin(), table.columns.end(),
                                 [&](const db::Column& c) { return c.name == key; });
      // A key the schema fills by itself may come from a panel older than the column.
      if (column == table.columns.end() || column->insert_default != db::ColumnDefault::none) {
        continue;
      }
      if (std::find(have.begin(), have.end(), key) == have.end()) lacking.push_back(key);
    }
    if (lacking.empty()) continue;
    std::string listed;
    for (const std::string& key : lacking) listed += (listed.empty() ? "" : ", ") + key;
    // With two keys missing the text reads "<table> has no columns instance_id,
    // server_identifier"; with one, "column" stays singular.
    problems.push_back(table.name + " has no column" + (lacking.size() > 1 ? "s " : " ") + listed);
  }
  return problems;
}

// Tries each table's reader and collects one problem per table that fails, going on to the next so
// that a single call can report several. An empty result does not prove that everything was read,
// since rows past the bound and tables after the time limit are only logged.
std::vector<std::string> read_staged_tables(db::Database& staging, const StagedReadBound& bound) {
  std::vector<std::string> problems;
  const double start = timeutil::monotonic();
  db::UnitOfWork read(staging);
  read.raw();  // the connection: an error here reaches the caller
  for (const StagedTable& staged : staged_tables()) {
    const std::string& name = staged.table->name;
    // The clock is looked at between tables only, so a long read under way is not cut short and
    // the total can exceed the bound. With a bound of 0 seconds no table is read.
    if (timeutil::monotonic() - start >= bound.seconds) {
      log::warning(
          "Restore: the backup's tables from {} on were not read ahead of the merge: the read "
          "took its {} s",
          name, bound.seconds);
      break;
    }
    int64_t rows = 0;
    try {
      // The limit goes in as a bound parameter, and the callback counts the rows that came through
      // before the end or an error.
      staged.read(read, "LIMIT :bound_rows", {{"bound_rows", bound.rows_per_table}},
                  [&rows] { ++rows; });
    } catch (const std::exception& e) {
      log::warning("Restore: the backup's table {} cannot be read: {}", name, e.what());
      problems.push_back(name + ": " + read_error_text(e));
    }
    // Ends this table's transaction whether its read worked or threw, so the next table does not
    // start inside it. An error from the rollback itself is not added to the problems.
    try {
      read.rollback();
    } catch (const std::exception&) {
    }
    // A table holding exactly the bound's number of rows is logged as well, because the count
    // alone cannot tell whether more rows follow.
    if (rows >= bound.rows_per_table) {
      log::info(
          "Restore: the backup's table {} was read up to its first {} rows ahead of the merge",
          name, bound.rows_per_table);
    }
  }
  return problems;
}

}  // namespace tarvo::backup
