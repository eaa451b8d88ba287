#include "core/upkeep_postgres.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/regex.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"

namespace tarvo::core {
namespace {

constexpr double kCommandTimeout = 120;  // psql look-up and the restart

// The data_type of a column as information_schema gives it, or "" when there is none.
std::string column_data_type(db::UnitOfWork& uow, const std::string& table,
                             const std::string& column) {
  auto rows = db::query(uow,
                        "SELECT data_type\nFROM information_schema.columns\n"
                        "WHERE table_name = :table AND column_name = :column;",
                        {{"table", table}, {"column", column}});
  if (rows.empty() || !rows.front()["data_type"]) return "";
  return *rows.front()["data_type"];
}

// A table name as these statements write it: "user" in double quotes, the others bare.
std::string sql_table(const std::string& table) {
  return table == "user" ? "\"user\"" : table;
}

// Rewrites one postgresql.conf when its limit is not 500; true when it changed the file.
bool raise_limit_in(const std::string& path) {
  static const regex::Regex already(R"(^\s*max_connections\s*=\s*500\s*$)", regex::MULTILINE);
  static const regex::Regex setting(R"(^\s*#?\s*max_connections\s*=.*$)", regex::MULTILINE);
  static const regex::Regex already_bytes(R"(^\s*max_connections\s*=\s*500\s*$)",
                                          regex::MULTILINE | regex::BYTES);
  static const regex::Regex setting_bytes(R"(^\s*#?\s*max_connections\s*=.*$)",
                                          regex::MULTILINE | regex::BYTES);
  auto text = files::read_real(path);
  if (!text) return false;
  bool utf8 = true;
  try {
    already.search(*text);
  } catch (const std::exception&) {
    utf8 = false;  // bytes that are not UTF-8 are kept as they are
  }
  const regex::Regex& a = utf8 ? already : already_bytes;
  const regex::Regex& s = utf8 ? setting : setting_bytes;
  if (a.search(*text)) return false;
  std::string changed = s.sub(*text, [](const regex::Match&) { return "max_connections = 500"; });
  if (changed == *text) return false;
  // Written in place so the file keeps its inode, owner and mode, under a lock and synced.
  return files::rewrite(paths::system_path(path), [&](std::string_view) { return changed; });
}

}  // namespace

void ensure_postgres_max_connections() {
  try {
    auto found = proc::run({"bash", "-lc", "command -v psql"}, {.timeout = kCommandTimeout});
    if (!found.ok()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string top = paths::real("/etc/postgresql");
    if (!fs::is_directory(top, ec)) return;
    std::vector<std::string> confs;
    for (fs::recursive_directory_iterator
             it(top, fs::directory_options::skip_permission_denied, ec),
         end;
         it != end; it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && it->path().filename() == "postgresql.conf") {
        confs.push_back(it->path().string());
      }
    }
    std::sort(confs.begin(), confs.end());
    bool changed = false;
    for (const auto& conf : confs) {
      try {
        changed = raise_limit_in(conf) || changed;
      } catch (const std::exception&) {
        // This file is skipped; the others are still handled.
      }
    }
    if (changed) proc::run({"systemctl", "restart", "postgresql"}, {.timeout = kCommandTimeout});
  } catch (const std::exception&) {
    // Never stops the start-up.
  }
}

void apply_critical_postgres_fixes(db::Database& db, const Sleeper& sleep) {
  if (db.uri().find("postgres") == std::string::npos) return;
  log::console(">>> Checking PostgreSQL Connection & Fixes...");
  struct Statement {
    std::string sql;
    const char* message;
  };
  std::vector<Statement> statements = {
      {"ALTER TABLE node ALTER COLUMN status TYPE VARCHAR(50);", nullptr},
      {"ALTER TABLE node ALTER COLUMN protocol TYPE VARCHAR(50);", nullptr},
      {"ALTER TABLE \"user\" ALTER COLUMN data_limit_unit TYPE VARCHAR(10);",
       "   - Checked/Fixed 'data_limit_unit' size."},
      {"SELECT setval(pg_get_serial_sequence('\"user\"', 'id'), coalesce(max(id),0) + 1, false) "
       "FROM \"user\";",
       nullptr},
  };
  for (const char* table : {"node", "sub_admin", "port_protocol", "tunnel_profile"}) {
    statements.push_back({std::string("SELECT setval(pg_get_serial_sequence('") + table +
                              "', 'id'), coalesce(max(id),0) + 1, false) FROM " + table + ";",
                          nullptr});
  }
  constexpr int kMaxRetries = 5;
  for (int attempt = 1; attempt <= kMaxRetries; ++attempt) {
    bool connecting = true;
    try {
      db::UnitOfWork uow(db);
      soci::session& s = uow.sql();
      connecting = false;
      for (const auto& st : statements) {
        // Each statement on its own: a failure undoes that statement alone.
        s << "SAVEPOINT tarvo_fix";
        try {
          s << st.sql;
          s << "RELEASE SAVEPOINT tarvo_fix";
          if (st.message) log::console(st.message);
        } catch (const soci::soci_error&) {
          s << "ROLLBACK TO SAVEPOINT tarvo_fix";
        }
      }
      connecting = true;
      uow.commit();
      log::console("✅ PostgreSQL Ready & Fixes Applied.");
      return;
    } catch (const soci::soci_error& e) {
      bool operational = connecting || e.get_error_category() == soci::soci_error::connection_error;
      if (!operational) {
        log::console(std::string("⚠️ Minor fix error (Ignored): ") + e.what());
        return;
      }
      if (attempt == kMaxRetries) {
        log::console(std::string("❌ DB Connection gave up: ") + e.what());
        return;
      }
      log::console("⚠️ DB Connection failed (Attempt " + std::to_string(attempt) +
                   "/5). Retrying in 3s...");
      if (sleep) {
        sleep(3);
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
    } catch (const std::exception& e) {
      log::console(std::string("⚠️ Minor fix error (Ignored): ") + e.what());
      return;
    }
  }
}

void ensure_traffic_columns_are_bigint(db::Database& db) {
  if (db.uri().find("postgres") == std::string::npos) return;
  log::console(">>> 🔍 Checking column types for BigInt upgrade...");
  try {
    db::UnitOfWork uow(db);
    const std::pair<const char*, const char*> columns[] = {{"user", "download_bytes"},
                                                           {"user", "upload_bytes"},
                                                           {"user", "total_used_bytes"},
                                                           {"sub_admin", "total_data_used_bytes"}};
    for (const auto& [table, column] : columns) {
      if (column_data_type(uow, table, column) != "integer") continue;
      log::console(std::string(">>> 🛠️ Upgrading ") + table + "." + column +
                   " from integer to bigint...");
      db::execute(uow,
                  "ALTER TABLE " + sql_table(table) + " ALTER COLUMN " + column + " TYPE BIGINT;");
      uow.commit();
      log::console(std::string(">>> ✅ ") + table + "." + column + " upgraded.");
    }
    log::console(">>> ✅ All traffic columns are verified as BIGINT.");
  } catch (const std::exception& e) {
    log::console(std::string(">>> ❌ Error in BigInt migration: ") + e.what());
  }
}

void ensure_decimal_limit_columns_are_numeric(db::Database& db) {
  std::string uri = db.uri();
  if (uri.find("postgres") == std::string::npos && uri.find("postgresql") == std::string::npos) {
    return;
  }
  try {
    db::UnitOfWork uow(db);
    const std::pair<const char*, const char*> columns[] = {{"user", "data_limit"},
                                                           {"sub_admin", "total_usage_quota_gb"}};
    for (const auto& [table, column] : columns) {
      std::string type = column_data_type(uow, table, column);
      if (type != "integer" && type != "bigint") continue;
      log::console(std::string(">>> 🛠️ Upgrading ") + table + "." + column + " from " + type +
                   " to numeric(14,2)...");
      db::execute(uow, "ALTER TABLE " + sql_table(table) + " ALTER COLUMN " + column +
                           " TYPE NUMERIC(14,2) USING " + column + "::numeric(14,2);");
      uow.commit();
      log::console(std::string(">>> ✅ ") + table + "." + column + " upgraded to numeric(14,2).");
    }
  } catch (const std::exception& e) {
    log::console(std::string(">>> ❌ Error in numeric(14,2) migration: ") + e.what());
  }
}

void fix_postgres_node_status_length(db::Database& db) {
  try {
    if (db.uri().find("postgres") == std::string::npos) return;
    log::console(">>> Checking Node status column length for PostgreSQL...");
    db::UnitOfWork uow(db);
    db::execute(uow, "ALTER TABLE node ALTER COLUMN status TYPE VARCHAR(20);");
    uow.commit();
    log::console("✅ FIXED: Node status column length increased to VARCHAR(20).");
  } catch (const std::exception& e) {
    log::console(std::string("ℹ️ Node status fix check passed or handled: ") + e.what());
  }
}

void ensure_allowed_ips_large_capacity(db::Database& db) {
  try {
    bool pg = db.uri().find("postgres") != std::string::npos;
    struct Part {
      const char* table;
      const char* column;
      const char* statement;
      const char* done;
      const char* label;
    };
    const Part parts[] = {
        {"node", "wg1_allowed_ips", "ALTER TABLE node ALTER COLUMN wg1_allowed_ips TYPE TEXT;",
         "Migration: Upgraded node.wg1_allowed_ips to TEXT capacity.", "node"},
        {"user", "allowed_nodes", "ALTER TABLE \"user\" ALTER COLUMN allowed_nodes TYPE TEXT;",
         "Migration: Upgraded user.allowed_nodes to TEXT capacity.", "user"},
    };
    for (const auto& part : parts) {
      db::UnitOfWork look(db);
      db::Inspector inspector(look.raw(), db.engine());
      if (!inspector.has_table(part.table)) continue;
      auto names = inspector.column_names(part.table);
      if (std::find(names.begin(), names.end(), part.column) == names.end() || !pg) continue;
      db::UnitOfWork uow(db);
      uow.raw();  // a connection failure is not one of this part's statements
      try {
        db::execute(uow, part.statement);
        uow.commit();
        log::console(part.done);
      } catch (const std::exception& e) {
        log::console(std::string("Migration Info (") + part.label + "): " + e.what());
      }
    }
  } catch (const std::exception& e) {
    log::error("Error in ensure_allowed_ips_large_capacity: {}", e.what());
  }
}

void ensure_table_fill_factors(db::Database& db, const std::vector<const db::Table*>& tables) {
  if (!db.is_postgres()) return;
  try {
    db::UnitOfWork uow(db);
    for (const db::Table* table : tables) {
      if (table->fill_factor <= 0) continue;
      auto rows = db::query(uow,
                            "SELECT array_to_string(reloptions, ',') AS options FROM pg_class "
                            "WHERE relname = :table AND relkind = 'r' "
                            "AND relnamespace = current_schema()::regnamespace",
                            {{"table", table->name}});
      if (rows.empty()) continue;
      const std::string wanted = "fillfactor=" + std::to_string(table->fill_factor);
      std::string options = rows.front()["options"].value_or("");
      bool set = false;
      for (size_t start = 0; start <= options.size();) {
        size_t end = std::min(options.find(',', start), options.size());
        if (options.compare(start, end - start, wanted) == 0) set = true;
        start = end + 1;
      }
      if (set) continue;
      db::execute(uow, "ALTER TABLE " + db::quote_identifier(table->name) +
                           " SET (fillfactor = " + std::to_string(table->fill_factor) + ")");
      log::console("Migration: Set the fill factor of " + table->name + " to " +
                   std::to_string(table->fill_factor) + ".");
    }
    uow.commit();
  } catch (const std::exception& e) {
    log::error("Error in ensure_table_fill_factors: {}", e.what());
  }
}

}  // namespace tarvo::core
