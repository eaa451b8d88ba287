#include "maintenance/db_cleanup.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"

namespace tarvo::maintenance {
namespace {

using IdSet = std::set<int64_t>;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

IdSet ids_of(db::UnitOfWork& uow, const std::string& table) {
  IdSet ids;
  for (const db::Row& row : db::query(uow, "SELECT id FROM " + table)) {
    if (auto id = row.integer("id")) ids.insert(*id);
  }
  return ids;
}

// The summary line of a pass.
struct PassWords {
  const char* label;
  const char* real_icon;
  const char* real_verb;
  const char* tail;
  const char* clean;
};

std::string pass_line(const PassWords& w, int64_t count, bool dry_run) {
  if (count == 0) return w.clean;
  return std::string(dry_run ? "⚠️" : w.real_icon) + w.label +
         (dry_run ? "Found" : w.real_verb) + " " + std::to_string(count) + w.tail;
}

constexpr PassWords kPorts{" Port Associations: ", "🗑️", "Removed",
                           " broken links to dead nodes.", "✅ Port Associations: Clean."};
constexpr PassWords kUsers{" User Permissions: ", "👤", "Fixed", " users with invalid node access.",
                           "✅ User Permissions: Clean."};
constexpr PassWords kSubAdmins{" Sub-Admins: ", "👮", "Cleaned", " admins with dead server access.",
                               "✅ Sub-Admins: Clean."};
constexpr PassWords kTunnels{" Tunnels: ", "🚇", "Deleted",
                             " orphaned profiles (Parent node missing).", "✅ Tunnels: Clean."};

int64_t clean_port_bindings(db::UnitOfWork& uow, const IdSet& nodes, bool dry_run) {
  int64_t count = 0;
  for (const db::Row& row :
       db::query(uow, "SELECT port_id, server_identifier FROM port_server_association")) {
    const std::string server = row["server_identifier"].value_or("");
    if (!server.starts_with("node_")) continue;
    std::vector<std::string> pieces = split(server, '_');
    std::optional<int64_t> id = pieces.size() > 1 ? pytext::to_int(pieces[1]) : std::nullopt;
    if (!id || nodes.count(*id)) continue;
    if (!dry_run) {
      db::execute(uow,
                  "DELETE FROM port_server_association WHERE port_id = :p AND "
                  "server_identifier = :s",
                  {{"p", row.integer("port_id").value_or(0)}, {"s", server}});
      uow.mark_written();
    }
    ++count;
  }
  return count;
}

int64_t clean_user_nodes(db::UnitOfWork& uow, const IdSet& nodes, bool dry_run) {
  int64_t count = 0;
  const std::string user = db::quote_identifier("user");
  for (const db::Row& row :
       db::query(uow, "SELECT id, allowed_nodes FROM " + user +
                          " WHERE allowed_nodes IS NOT NULL AND allowed_nodes != ''")) {
    const std::string stored = row["allowed_nodes"].value_or("");
    std::string kept;
    for (const std::string& piece : split(stored, ',')) {
      if (!pytext::isdecimal(piece)) continue;
      std::optional<int64_t> id = pytext::to_int(piece);
      if (!id || !nodes.count(*id)) continue;
      kept += (kept.empty() ? "" : ",") + piece;
    }
    if (kept == stored) continue;
    ++count;
    if (!dry_run) {
      db::execute(uow, "UPDATE " + user + " SET allowed_nodes = :v WHERE id = :id",
                  {{"v", kept}, {"id", row.integer("id").value_or(0)}});
      uow.mark_written();
    }
  }
  return count;
}

// The id at the end of a "..._<id>" key, when it is a number in `ids`.
bool names_present(const std::string& key, const IdSet& ids) {
  std::optional<int64_t> id = pytext::to_int(key.substr(key.rfind('_') + 1));
  return id && ids.count(*id);
}

int64_t clean_sub_admin_servers(db::UnitOfWork& uow, const IdSet& nodes, const IdSet& tunnels,
                                bool dry_run) {
  int64_t count = 0;
  for (const db::Row& row : db::query(
           uow, "SELECT id, allowed_servers FROM sub_admin WHERE allowed_servers IS NOT NULL")) {
    pyjson::Json items;
    try {
      items = pyjson::loads(row["allowed_servers"].value_or(""));
    } catch (const std::exception&) {
      continue;
    }
    if (!items.is_array()) continue;
    pyjson::Json kept = pyjson::Json::array();
    bool walkable = true;
    for (const pyjson::Json& item : items) {
      if (!item.is_string()) {
        walkable = false;
        break;
      }
      const std::string key = item.get<std::string>();
      if (key.find("node_config_") != std::string::npos) {
        if (!names_present(key, nodes)) continue;
      } else if (key.find("node_tunnel_") != std::string::npos) {
        if (!names_present(key, tunnels)) continue;
      }
      kept.push_back(item);
    }
    if (!walkable || kept.size() == items.size()) continue;
    ++count;
    if (!dry_run) {
      db::execute(uow, "UPDATE sub_admin SET allowed_servers = :v WHERE id = :id",
                  {{"v", pyjson::dumps(kept)}, {"id", row.integer("id").value_or(0)}});
      uow.mark_written();
    }
  }
  return count;
}

int64_t clean_tunnel_profiles(db::UnitOfWork& uow, const IdSet& nodes, bool dry_run) {
  db::Params params;
  std::vector<int64_t> valid(nodes.begin(), nodes.end());
  std::string sql =
      "SELECT id FROM tunnel_profile WHERE server_type = 'node' AND node_id IS NOT NULL";
  if (!valid.empty()) sql += " AND node_id NOT IN (" + db::in_list("n", valid, params) + ")";
  int64_t count = 0;
  for (const db::Row& row : db::query(uow, sql, params)) {
    ++count;
    if (!dry_run) {
      db::execute(uow, "DELETE FROM tunnel_profile WHERE id = :id",
                  {{"id", row.integer("id").value_or(0)}});
      uow.mark_written();
    }
  }
  return count;
}

}  // namespace

CleanupResult perform_database_cleanup(db::Database& db, bool dry_run) {
  CleanupResult result;
  result.logs.push_back(dry_run ? "🔍 STARTING ANALYSIS (SIMULATION MODE)..."
                                : "🚨 STARTING REAL CLEANUP (DESTRUCTIVE MODE)...");
  try {
    db::UnitOfWork uow(db);
    if (!dry_run) uow.begin_write();
    const IdSet nodes = ids_of(uow, "node");
    const IdSet tunnels = ids_of(uow, "tunnel_profile");
    result.logs.push_back("ℹ️  Reference Data: " + std::to_string(nodes.size()) +
                          " Active Nodes | " + std::to_string(tunnels.size()) + " Active Tunnels");
    const std::pair<const PassWords*, int64_t> passes[] = {
        {&kPorts, clean_port_bindings(uow, nodes, dry_run)},
        {&kUsers, clean_user_nodes(uow, nodes, dry_run)},
        {&kSubAdmins, clean_sub_admin_servers(uow, nodes, tunnels, dry_run)},
        {&kTunnels, clean_tunnel_profiles(uow, nodes, dry_run)},
    };
    for (const auto& [words, count] : passes) {
      result.logs.push_back(pass_line(*words, count, dry_run));
      result.garbage_count += count;
    }
    if (dry_run) {
      uow.rollback();
      result.logs.push_back(result.garbage_count == 0
                                ? "✨ PERFECT! Database is strictly clean. No action needed."
                                : "🛑 CONCLUSION: Found " + std::to_string(result.garbage_count) +
                                      " garbage items. Ready to clean.");
    } else {
      uow.commit();
      result.logs.push_back("🎉 SUCCESS: All garbage has been incinerated. Database is clean.");
    }
    result.success = true;
    return result;
  } catch (const std::exception& e) {
    log::error("Cleanup Failed: {}", e.what());
    return {false, {std::string("❌ CRITICAL ERROR: ") + e.what()}, 0};
  }
}

std::string fix_tunnel_profile_columns(db::Database& db) {
  try {
    db::UnitOfWork uow(db);
    std::vector<std::string> present =
        db::Inspector(uow.raw(), db.engine()).column_names("tunnel_profile");
    std::vector<std::string> queued;
    for (const char* column : {"show_openvpn", "show_cisco", "show_l2tp"}) {
      if (std::find(present.begin(), present.end(), column) != present.end()) continue;
      queued.push_back(std::string("ALTER TABLE tunnel_profile ADD COLUMN ") + column +
                       " BOOLEAN DEFAULT TRUE NOT NULL;");
    }
    if (queued.empty()) return "Database is already OK! No changes needed.";
    for (const std::string& statement : queued) {
      db::execute(uow, statement);
      uow.mark_written();
    }
    uow.commit();
    return "SUCCESS! Added " + std::to_string(queued.size()) +
           " missing columns. Restart panel now.";
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  }
}

}  // namespace tarvo::maintenance
