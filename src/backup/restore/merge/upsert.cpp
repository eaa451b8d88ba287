// The generic row merge: one table of the staged backup brought into the live one by natural
// key, with identifier choice, foreign-key translation, unique-value rules and, before a live
// row is overwritten, the deletion of what depends on it.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "backup/restore/merge.hpp"
#include "backup/restore/merge/live_rows.hpp"

namespace tarvo::backup {
namespace {

using pyjson::Json;

bool empty_value(const db::Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return true;
  auto* s = std::get_if<std::string>(&value);
  return s && s->empty();
}

// The values of one column of the live table, read by the column's type.
std::vector<db::Value> live_column(db::UnitOfWork& uow, const db::Table& table,
                                   const std::string& column) {
  std::vector<std::string> only{column};
  const db::Column& declared = db::detail::column_of(table, column);
  std::vector<db::Value> out;
  db::query_typed(uow,
                  "SELECT " + db::detail::select_list(table, uow.database().engine(), &only) +
                      " FROM " + db::quote_identifier(table.name),
                  {}, [&](const db::TypedRow& row) { out.push_back(row.value(0, declared.type)); });
  return out;
}

// The live row whose key columns all equal the row's (null matching null), or nothing.
std::optional<MergeRow> live_match(db::UnitOfWork& uow, const MergeRow& row,
                                   const std::vector<std::string>& key_fields) {
  std::string where;
  db::Params params;
  for (size_t i = 0; i < key_fields.size(); ++i) {
    const std::string column = db::quote_identifier(key_fields[i]);
    where += i ? " AND " : "WHERE ";
    const db::Value& value = row.get(key_fields[i]);
    if (std::holds_alternative<std::monostate>(value)) {
      where += column + " IS NULL";
    } else {
      const std::string name = "k" + std::to_string(i);
      where += column + " = :" + name;
      params.emplace_back(name, value);
    }
  }
  std::vector<MergeRow> rows = select_live_rows(uow, row.table(), where + " LIMIT 1", params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void run(db::UnitOfWork& uow, const std::string& sql, int64_t id) {
  db::execute(uow, sql, {{"id", id}});
}

// What depends on a live row that is about to be overwritten, deleted first by table.
void delete_dependants(MergeContext& ctx, const MergeRow& live) {
  const std::string& table = live.table().name;
  const std::optional<int64_t> id = live.integer("id");
  if (!id) return;
  db::UnitOfWork& uow = ctx.live;
  if (table == "sub_admin") {
    run(uow,
        "DELETE FROM ticket_replies WHERE ticket_id IN (SELECT id FROM tickets WHERE "
        "sub_admin_id = :id)",
        *id);
    run(uow, "DELETE FROM tickets WHERE sub_admin_id = :id", *id);
    run(uow,
        "DELETE FROM user_hwid WHERE user_id IN (SELECT id FROM \"user\" WHERE sub_admin_id = :id)",
        *id);
    run(uow, "DELETE FROM user_logs WHERE sub_admin_id = :id", *id);
    run(uow,
        "UPDATE user_logs SET performed_by_sub_admin_id = NULL WHERE performed_by_sub_admin_id = "
        ":id",
        *id);
    run(uow, "DELETE FROM sub_admin_api_key WHERE sub_admin_id = :id", *id);
    run(uow, "DELETE FROM sub_admin_daily_usage WHERE sub_admin_id = :id", *id);
    run(uow, "DELETE FROM ssl_domain WHERE sub_admin_id = :id", *id);
    run(uow, "DELETE FROM \"user\" WHERE sub_admin_id = :id", *id);
    db::execute(uow, "DELETE FROM sub_admin_logs WHERE sub_admin_username = :name",
                {{"name", live.get("username")}});
  } else if (table == "wireguard_instance") {
    run(uow, "DELETE FROM wireguard_server_association WHERE instance_id = :id", *id);
  } else if (table == "singbox_inbound") {
    run(uow, "DELETE FROM singbox_server_association WHERE inbound_id = :id", *id);
  } else if (table == "port_protocol") {
    run(uow, "DELETE FROM port_server_association WHERE port_id = :id", *id);
  } else if (table == "node") {
    run(uow, "DELETE FROM tunnel_profile WHERE node_id = :id", *id);
  } else if (table == "user") {
    run(uow, "DELETE FROM user_hwid WHERE user_id = :id", *id);
  }
}

std::string json_text(const Json& value) {
  if (value.is_null()) return "empty";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return pyjson::dumps(value);
}

// PostgreSQL: the next id the table's sequence hands out lies above every id of the table, and
// never below where the sequence stood (a table without a sequence is left alone).
void move_sequence_past_ids(db::UnitOfWork& uow, const std::string& table,
                            const std::string& id_field) {
  const std::string column = db::quote_identifier(id_field);
  db::query(uow,
            "SELECT setval(pg_get_serial_sequence(:t, :c), GREATEST(coalesce(max(" + column +
                "), 0) + 1, nextval(pg_get_serial_sequence(:t, :c))), false) FROM " +
                db::quote_identifier(table),
            {{"t", db::quote_identifier(table)}, {"c", id_field}});
  uow.mark_written();
}

}  // namespace

IdMap smart_upsert(MergeContext& ctx, SmartUpsert call) {
  if (call.table == nullptr) throw std::invalid_argument("smart_upsert needs a table");
  if (call.key_fields.empty()) throw std::invalid_argument("smart_upsert needs a key field");
  const db::Table& table = *call.table;
  const std::string& name = table.name;
  IdMap id_map = std::move(call.id_map);
  const std::string& id_field = call.id_field;
  const bool ids = !id_field.empty();

  // Live writers go on beside a merge. On PostgreSQL they wait on the table's lock until the
  // merge commits (reads go on), so the ids, keys and unique values read below stay free for the
  // merge's rows; the table's sequence is moved past the merge's ids before that commit. On
  // SQLite the merge's write transaction holds every writer off already.
  const bool pg = ctx.live.database().is_postgres();
  if (pg && !call.staging_rows.empty()) {
    db::execute(ctx.live,
                "LOCK TABLE " + db::quote_identifier(name) + " IN SHARE ROW EXCLUSIVE MODE");
  }

  std::set<int64_t> used_ids;
  int64_t next_free_id = 1;
  if (ids) {
    int64_t top = 0;
    for (const db::Value& v : live_column(ctx.live, table, id_field)) {
      if (auto* i = std::get_if<int64_t>(&v)) {
        used_ids.insert(*i);
        top = std::max(top, *i);
      }
    }
    for (const MergeRow& row : call.staging_rows) {
      if (auto i = row.integer(id_field)) top = std::max(top, *i);
    }
    next_free_id = top + 1;
  }
  std::vector<std::set<Json>> used_values;
  for (const auto& [column, resolver] : call.unique_fields) {
    std::set<Json>& used = used_values.emplace_back();
    for (const db::Value& v : live_column(ctx.live, table, column)) {
      if (!empty_value(v)) used.insert(merge_value_json(v));
    }
  }

  // The live rows by key, read once (the table is locked against other writers on PostgreSQL,
  // and every write below goes through the index too).
  std::optional<LiveKeyIndex> index;
  if (!call.staging_rows.empty()) index.emplace(ctx.live, table, call.key_fields);
  MergeInserts inserts(ctx.live);

  bool added_any = false;
  for (MergeRow& staged : call.staging_rows) {
    // A row read from this table holds its columns in the table's order already (and is not
    // looked at again).
    const bool same_table = &staged.table() == &table;
    MergeRow values = same_table ? std::move(staged) : MergeRow(table);
    if (!same_table) {
      for (size_t i = 0; i < table.columns.size(); ++i) {
        values.set_at(i, staged.get(table.columns[i].name));
      }
    }
    const std::optional<int64_t> old_id = ids ? values.integer(id_field) : std::optional<int64_t>{};
    const std::string label = merge_value_text(values.get(call.key_fields.front()));

    bool dangling = false;
    for (const auto& [column, parent_map] : call.fk_maps) {
      if (values.is_null(column)) continue;
      std::optional<int64_t> old_ref = values.integer(column);
      std::optional<int64_t> new_ref;
      if (old_ref && parent_map) {
        if (auto it = parent_map->find(*old_ref); it != parent_map->end()) new_ref = it->second;
      }
      values.set(column, new_ref ? db::Value{*new_ref} : db::Value{});
      if (!new_ref && !call.orphan_ok.count(column)) dangling = true;
    }
    if (dangling) {
      ctx.count(name + "_skipped");
      continue;
    }

    std::optional<std::string> key = index->usable() ? index->key_of(values) : std::nullopt;
    std::optional<MergeRow> existing;
    if (key) {
      if (const MergeRow* found = index->find(*key)) existing = *found;
    } else {
      inserts.flush();
      existing = live_match(ctx.live, values, call.key_fields);
    }
    // The matched live row's id (0 when nothing matched).
    const int64_t existing_id = existing ? existing->integer("id").value_or(0) : 0;
    auto map_to_existing = [&] {
      if (ids && old_id && existing) id_map[*old_id] = existing_id;
    };
    if (existing && !ctx.replace()) {
      map_to_existing();
      ctx.count(name + "_skipped");
      continue;
    }

    bool skipped = false;
    for (size_t u = 0; u < call.unique_fields.size() && !skipped; ++u) {
      const auto& [column, resolver] = call.unique_fields[u];
      const db::Value value = values.get(column);
      if (empty_value(value)) continue;
      const Json key = merge_value_json(value);
      if (!used_values[u].count(key)) continue;
      if (existing && merge_value_json(existing->get(column)) == key) continue;
      ResolverResult result = resolver ? resolver(key, used_values[u]) : ResolverResult{Json()};
      const std::string value_text = merge_value_text(value);
      if (is_skip_row(result)) {
        ctx.restore_warnings.push_back(name + " " + label + " was not restored: its " + column +
                                       " " + value_text + " is already used on this panel");
        map_to_existing();
        ctx.count(name + "_skipped");
        skipped = true;
        continue;
      }
      const Json& replacement = std::get<Json>(result);
      ctx.restore_warnings.push_back(name + " " + label + ": " + column + " " + value_text +
                                     " is already used on this panel, set to " +
                                     json_text(replacement));
      values.set(column, merge_value_of_json(replacement, db::detail::column_of(table, column)));
    }
    if (skipped) continue;

    if (call.finalize) call.finalize(values);

    std::string outcome;
    int64_t written_id = 0;
    if (existing) {
      inserts.flush();
      delete_dependants(ctx, *existing);
      for (size_t u = 0; u < call.unique_fields.size(); ++u) {
        const db::Value& current = existing->get(call.unique_fields[u].first);
        if (!empty_value(current)) used_values[u].erase(merge_value_json(current));
      }
      values.set("id", existing_id);
      update_merge_row(ctx.live, values);
      if (key) index->note_replaced(*key, values);
      written_id = existing_id;
      outcome = "replaced";
    } else {
      if (ids) {
        int64_t chosen = 0;
        if (old_id && !used_ids.count(*old_id)) {
          chosen = *old_id;
        } else {
          chosen = next_free_id++;
        }
        values.set(id_field, chosen);
        used_ids.insert(chosen);
      } else {
        values.set("id", db::Value{});
      }
      inserts.add(values);
      if (index->usable()) index->note_added(values);
      written_id = values.integer("id").value_or(0);
      outcome = "added";
    }
    for (size_t u = 0; u < call.unique_fields.size(); ++u) {
      const db::Value& now = values.get(call.unique_fields[u].first);
      if (!empty_value(now)) used_values[u].insert(merge_value_json(now));
    }
    if (ids && old_id) id_map[*old_id] = written_id;
    if (call.inserted_ids && ids) call.inserted_ids->push_back(written_id);
    ctx.count(name + "_" + outcome);
    added_any = added_any || outcome == "added";
  }
  inserts.flush();
  if (pg && ids && added_any) move_sequence_past_ids(ctx.live, name, id_field);
  return id_map;
}

}  // namespace tarvo::backup
