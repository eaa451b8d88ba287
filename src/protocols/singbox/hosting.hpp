#pragma once
// Which servers host each sing-box inbound, from the association table: "main" for the main
// server and "node_<id>" for a node. Read-only; a failed query reads as "hosted nowhere".
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/database.hpp"

namespace tarvo::singbox {

inline constexpr const char* SINGBOX_MAIN_SERVER = "main";

// The server identifiers of the inbound with that tag; empty when no inbound has the tag, it
// has no rows, or a query fails (nothing is logged). The association table is not read when
// the tag names no inbound.
std::set<std::string> singbox_inbound_server_ids(db::Database& db, const std::string& inbound_tag);
// The same inside the caller's unit of work (no connection of its own).
std::set<std::string> singbox_inbound_server_ids(db::UnitOfWork& uow,
                                                 const std::string& inbound_tag);

// Inbound id -> its server identifiers, for every inbound with at least one row; empty when the
// query fails.
std::map<int64_t, std::set<std::string>> singbox_inbound_host_map(db::Database& db);

// The inbounds hosted on nodes only (rows, none of them "main").
std::set<int64_t> routing_node_only_inbound_ids(db::Database& db);

// The node id of a "node_<id>" identifier: the integer after the first "_"; nullopt for "main"
// and for anything else.
std::optional<int64_t> singbox_server_node_id(std::string_view server_identifier);

}  // namespace tarvo::singbox
