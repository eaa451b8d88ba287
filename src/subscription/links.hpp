#pragma once
// Every sing-box share link of a user's subscription: one per allowed, active inbound and per
// endpoint of it that the user may see, in the user's tag order, then in endpoint order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/model/stored_json.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::subscription {

// The endpoints through which a user may reach one inbound, by tag: entries of the endpoint
// list (subscription/server_list_entries.hpp), each with its "host:port" "address" and the keys
// that name the row it is kept in.
using InboundAddresses = std::function<std::vector<pyjson::Json>(
    db::UnitOfWork& uow, const core::User& user, const std::string& inbound_tag)>;

// The text members of a stored JSON list column (allowed_singbox_inbounds,
// allowed_wg_instances), in order; null, empty, broken JSON and JSON that is not a list give
// none, members that are not text are skipped.
std::vector<std::string> stored_text_list(const std::optional<std::string>& stored);

// The same for a list of a known row: text that is no JSON list gives none too, and the row's
// column is named in the log once (core/model/stored_json.hpp), so that its downloads show the
// rest.
std::vector<std::string> stored_name_list(const core::StoredPlace& at,
                                          const std::optional<std::string>& stored);

// The user's link of `inbound` (listed as `tag`) through one endpoint address "host:port": the
// singbox_uuid for "vless" and "vmess", else the singbox_password; the remark
// "<username>-<display_name, else tag>"; the address split at its last colon (an empty host
// keeps the whole address, an empty port is the inbound's listen_port).
// A value that would break the link's line is refused (line_text::FieldRefused), naming the user
// or `endpoint_row`.
std::string user_share_link(const core::SingboxInbound& inbound, const core::User& user,
                            const std::string& tag, const std::string& address,
                            std::string endpoint_row = "the endpoint");

// The same through one entry of the endpoint list, its row named by the entry; nothing when a
// value is refused, the refusal logged: the other links of a list keep theirs.
std::optional<std::string> entry_share_link(const core::SingboxInbound& inbound,
                                            const core::User& user, const std::string& tag,
                                            const pyjson::Json& entry);

// The links of the user over the endpoint addresses given per tag (singbox_inbound_addresses
// of subscription/inbound_endpoints.hpp: the sing-box endpoint list). Nothing, and no
// credentials made, when sing-box is off for the user or its allowed_singbox_inbounds holds no
// text member (null, empty, broken JSON and JSON that is not a list included). Otherwise the
// user's credentials are stored once (store_user_singbox_credentials, which commits) before any
// link is built. A failure of one tag is logged and ends that tag's links only; a failure of
// the credentials reaches the caller; a link refused for a value is left out (entry_share_link).
std::vector<std::string> get_user_singbox_subscription_links(db::UnitOfWork& uow, core::User& user,
                                                             const InboundAddresses& addresses);

}  // namespace tarvo::subscription
