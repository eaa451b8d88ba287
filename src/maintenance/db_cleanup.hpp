#pragma once
// The main admin's two database repairs: the clean-up of what still points to deleted nodes and
// node tunnel profiles (a simulation unless asked to change), and the tunnel-profile column
// repair.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace tarvo::maintenance {

struct CleanupResult {
  bool success = false;
  std::vector<std::string> logs;
  int64_t garbage_count = 0;
};

// Four passes in one transaction: port bindings of deleted nodes, users' node lists, sub-admins'
// server keys, tunnel profiles of deleted nodes. A simulation rolls back; a real run commits once
// at the end. The report has seven lines; a failure gives (false, {"❌ CRITICAL ERROR: <error>"},
// 0) with the error in the log and nothing changed.
CleanupResult perform_database_cleanup(db::Database& db, bool dry_run = true);

// Adds show_openvpn, show_cisco and show_l2tp (BOOLEAN DEFAULT TRUE NOT NULL) to tunnel_profile
// where missing; the reply text: "Database is already OK! No changes needed.", "SUCCESS! Added
// <n> missing columns. Restart panel now." or "Error: <error>".
std::string fix_tunnel_profile_columns(db::Database& db);

}  // namespace tarvo::maintenance
