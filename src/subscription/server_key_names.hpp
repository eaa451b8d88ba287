#pragma once
// What a server key of a permission list stands for when the catalogue of selectable servers
// (selectable_servers.hpp) does not list it: its label in the catalogue's own form, taken from
// the rows and settings that still name it, and why its users are not offered it now. Pages
// show these instead of the key itself.
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::subscription {

struct UnlistedServer {
  std::string label;   // "Node: Tehran box - Direct", "A deleted node", ...
  std::string reason;  // "the node Tehran box is offline", "the node was deleted", ...
};

// `settings` is the settings document (for the main server's name and its tunnel profiles).
// Keys of no known form give "An unknown server". Database errors reach the caller.
UnlistedServer describe_unlisted_server(db::UnitOfWork& uow, const pyjson::Json& settings,
                                        const std::string& key);

// The sentence a page shows beside such a server: "Its users are not offered this server now:
// <reason>."
std::string unlisted_server_note(const UnlistedServer& server);

}  // namespace tarvo::subscription
