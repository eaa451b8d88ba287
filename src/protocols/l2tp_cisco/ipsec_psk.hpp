#pragma once
// The one writer of the cluster's L2TP/IPsec pre-shared key, and its reader. The key's only
// store on a server is strongSwan's /etc/ipsec.secrets, which a change replaces whole by the
// single line `: PSK "<key>"` at mode 0600; the L2TP installer /root/install_l2tp.sh, which new
// nodes run, carries it in its IPSEC_PSK= lines. The key never reaches a command line, a log
// line or a failure text: nodes get it on the standard input of a fixed SSH command.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"

namespace tarvo::l2tp_cisco {

inline constexpr const char* IPSEC_SECRETS = "/etc/ipsec.secrets";
inline constexpr const char* L2TP_INSTALLER = "/root/install_l2tp.sh";
inline constexpr const char* INVALID_PSK_MESSAGE =
    "Invalid PSK. Only letters, numbers and the symbols ! @ # % ^ & * ( ) - _ = + . , are "
    "allowed.";
// The time limit of each local restart (strongswan-starter, xl2tpd), in seconds.
inline constexpr double IPSEC_RESTART_TIMEOUT = 120;
// The time limit of the SSH command on one node, and how many nodes are changed at once.
inline constexpr double NODE_PSK_TIMEOUT = 30;
inline constexpr std::size_t NODE_PSK_POOL = 10;

// The command a node runs with the secrets line on its standard input: the file replaced
// through a private temporary file (umask 077, then mode 0600), then both daemons restarted;
// it succeeds only when every step did.
inline constexpr const char* NODE_PSK_COMMAND =
    "umask 077; cat > /etc/ipsec.secrets.trvtmp && chmod 600 /etc/ipsec.secrets.trvtmp && "
    "mv -fT /etc/ipsec.secrets.trvtmp /etc/ipsec.secrets || "
    "{ rm -f /etc/ipsec.secrets.trvtmp; exit 1; }; "
    "systemctl restart strongswan-starter && systemctl restart xl2tpd";

// A key of 1 to 128 ASCII letters, digits and ! @ # % ^ & * ( ) - _ = + . , (already trimmed).
bool valid_ipsec_psk(std::string_view key);

// `: PSK "<key>"` and a line end; a key that would break the line is refused
// (line_text::FieldRefused).
std::string ipsec_secrets_line(std::string_view key);

// The text of the first `: PSK "(.*)"` match in the secrets file; nothing when the file is
// missing or holds no such entry. A file that cannot be read or is not UTF-8 text throws.
std::optional<std::string> ipsec_secrets_psk();

// The key in use: that of the secrets file, else the settings' default L2TP key (which is read
// first, and made and saved when missing; its errors reach the caller). A secrets file that
// cannot be read keeps the default key; `on_error`, when given, gets its error.
std::string current_ipsec_psk(const std::function<void(const std::exception&)>& on_error = {});

// Replaces the secrets file atomically by the key's line, mode 0600. Throws on failure, leaving
// the old file as it was.
void write_ipsec_secrets(std::string_view key);

// systemctl restart strongswan-starter, then xl2tpd, each within IPSEC_RESTART_TIMEOUT; their
// exit statuses are not looked at. A systemctl that cannot be started throws.
void restart_ipsec_services();

// Every line of the installer that begins with IPSEC_PSK= becomes IPSEC_PSK="<key>" (the key
// literally), the file replaced atomically with its mode and owner kept. A missing installer is
// left alone (false); a failure throws.
bool set_installer_psk(std::string_view key);

// Gives the key to every node whose status is "online", NODE_PSK_POOL at a time, each node
// loaded afresh (one deleted meanwhile is skipped). A node that fails is logged as "IPsec PSK
// update failed on node <name>: <error>" and the others go on. Returns how many took it.
int set_psk_on_online_nodes(db::Database& db, const std::string& key);

// The whole change, on the calling thread: the secrets file, the restarts, the installer (its
// failure logged, not thrown), then the online nodes; returns how many nodes took the key. An
// error of the local steps or of the node selection throws.
int apply_ipsec_psk(db::Database& db, const std::string& key);

// The same change: the secrets file, the restarts, the installer, then the online nodes, on a
// thread of its own, started before this returns. Its end is logged ("IPsec PSK update
// finished for all nodes."); an error of the local steps or of the node selection ends it with
// "BG Error updating IPsec PSK: <error>". A thread that cannot be started throws.
void start_ipsec_psk_rollout(db::Database& db, std::string key);
// Roll-outs started that have not ended yet.
int ipsec_psk_rollouts_in_flight();

}  // namespace tarvo::l2tp_cisco
