#pragma once
// The user lists of the inbounds in the main server's configuration file: one user's entry in
// one inbound, and the whole list of one inbound. The file alone decides whether an inbound is
// hosted here. Both edits write the file only when the list's entries really changed, then ask
// for a reload (which is skipped when the running configuration is the same file).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::singbox {

using Json = pyjson::Json;

// The entries of a user list as sorted JSON texts (keys sorted at every level, raw UTF-8):
// equal for two lists exactly when they hold the same entries in any order. A missing or empty
// list, and elements that are not objects, contribute nothing.
std::vector<std::string> singbox_users_signature(const Json& users);

// The entry of a user for an inbound of type `inbound_type`: name and uuid (plus flow when one
// is given) for "vless", name and uuid for "vmess", name and password for every other type.
Json singbox_user_entry(const std::string& inbound_type, const std::string& name,
                        const std::string& credential, const std::optional<std::string>& flow);

// Adds, replaces ("add" and "update" alike) or removes ("delete") the entries of one user in the
// local inbound `inbound_tag`. False for a blank user name, an inbound not in the file, an
// empty credential of "add"/"update" (logged) and any other action; otherwise the reload's
// result. A malformed inbound list or user list, and a failing save, throw.
bool manage_singbox_user_local_single(std::string_view username, const std::string& inbound_tag,
                                      const std::optional<std::string>& credential,
                                      const std::string& action,
                                      const std::optional<std::string>& flow = std::nullopt);

// Replaces the whole user list of the local inbound `inbound_tag` with `users` (as given) when
// the two differ by signature. False when the inbound is not in the file, else the reload's
// result. Errors as above.
bool singbox_sync_inbound_users_local(const std::string& inbound_tag, const Json& users);

}  // namespace tarvo::singbox
