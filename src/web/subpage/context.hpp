#pragma once
// What a user's subscription page shows, computed afresh on every view: the values of the page
// template subpage/user_subpage.html, and the pieces the page's download data shares with it (the
// L2TP pre-shared key, the support contact, the WireGuard endpoints with their download links).
// Viewing provisions the user's missing WireGuard credentials and commits them.
#include <memory>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "subscription/node_names.hpp"
#include "web/request/panel.hpp"
#include "web/subpage/reply_cache.hpp"

namespace tarvo::web {

// What the subscription routes are handed at start-up.
struct SubpageServices {
  const Panel& panel;
  std::string secret_key;
  // Aims the outbound-address lookup when the panel has no domain (install settings).
  std::string server_ip_probe_address;
  // The client replies of /sub/ kept a moment (none: every fetch is made afresh).
  std::shared_ptr<SubscriptionReplyCache> client_replies{};
};

// The key users are shown: the group of the first `: PSK "(.*)"` in /etc/ipsec.secrets (to the
// last quote of its line; it may be empty), else the settings' l2tp_default_psk, which is made
// and saved on first need. A missing or unreadable file keeps the settings' key.
std::string subpage_l2tp_psk();

// The support contact: a sub-admin's user gets its sub-admin's telegram_id when that is set
// and not empty (else null, never the main admin's); any other user the settings'
// admin_telegram_id as stored (null when absent).
pyjson::Json subpage_contact_link(db::UnitOfWork& uow, const core::User& user,
                                  const pyjson::Json& settings);

// Where the token routes of one user's page point: the token and user name of the request's
// own path, as written there.
struct SubpagePath {
  std::string token;
  std::string username;
};

// The wg1 entries with their download_url "/download_wg1/<token>/<username>/<server_type>/
// <endpoint_id>" when the user's enable_wg1 is set (its credentials ensured and committed
// first), else none. `names`: for whom the nodes are named (subscription/node_names.hpp), here
// and in the two below.
std::vector<pyjson::Json> wg1_servers_with_downloads(
    db::UnitOfWork& uow, core::User& user, const SubpagePath& path,
    const std::string& probe_address,
    subscription::NodeNames names = subscription::NodeNames::stored);

// The entries of one extra instance with their download_url "/download_wg_instance/<name>/
// <token>/<username>/<server_type>/<endpoint_id>".
std::vector<pyjson::Json> wg_instance_servers_with_downloads(
    db::UnitOfWork& uow, const core::User& user, const SubpagePath& path,
    const std::string& instance_name, const std::string& probe_address,
    subscription::NodeNames names = subscription::NodeNames::stored);

// One {name, display_name (else the name), servers} per extra instance the user's
// allowed_wg_instances names, in its order: "wg1", missing and inactive instances, instances
// whose credentials fail and instances without entries for the user are left out; the entries
// carry their download_url (wg_instance_servers_with_downloads). A failure of one instance is
// logged as "<view>: failed building wg instance
// '<name>' for <username>: <error>" and leaves it out. Commits once after the list when the
// column is not empty.
pyjson::Json wg_instance_groups(db::UnitOfWork& uow, core::User& user, const SubpagePath& path,
                                const std::string& probe_address, const char* view,
                                subscription::NodeNames names = subscription::NodeNames::stored);

// The 13 values the page template gets: user, now, mother_ovpn_name, download_groups,
// DEFAULT_LANG, dynamic_zip_enabled, l2tp_secret, l2tp_servers, cisco_servers, wg1_servers,
// wg_extra_instances, telegram_link, app_link_overrides; `settings` as load_settings() read it.
pyjson::Json subpage_context(db::UnitOfWork& uow, core::User& user, const SubpagePath& path,
                             const std::string& probe_address, const pyjson::Json& settings);

// The page as the browser gets it: subpage/user_subpage.html rendered over subpage_context, the
// owner's custom body and script spliced in, and the sandbox policy when a sub-admin's content
// is in it.
http::Response render_subpage(http::Request& request, db::UnitOfWork& uow, core::User& user,
                              const SubpagePath& path, const SubpageServices& services);

}  // namespace tarvo::web
