#pragma once
// What a backup archive holds and where stored archives live, and the lists that the
// file-level restore puts back.
#include <array>
#include <string_view>

namespace tarvo::backup {

// Local backup storage: finished archives, created 0700 on demand and never removed.
inline constexpr const char* BACKUP_STORAGE_DIR = "/root/backups";

// The database dump that a PostgreSQL panel writes into its data folder before archiving; a
// SQLite panel archives its database file where it lies.
inline constexpr const char* POSTGRES_DUMP_PATH = "/root/instance/postgres_dump.sql";
inline constexpr const char* SQLITE_DB_PATH = "/root/instance/users.db";
// The two artifacts as archive members.
inline constexpr const char* POSTGRES_DUMP_MEMBER = "root/instance/postgres_dump.sql";
inline constexpr const char* SQLITE_DB_MEMBER = "root/instance/users.db";

// The paths an archive holds, relative to "/", in this order; each one that exists is archived
// whole (a folder with everything below it).
inline constexpr std::array<const char*, 22> BACKUP_PATHS = {
    "root/instance",
    "root/settings.json",
    "root/.secret_key",
    "root/.secret_key.backup",
    "root/ovpnfiles",
    "etc/openvpn",
    "etc/ipsec.conf",
    "etc/ipsec.secrets",
    "etc/ipsec.d",
    "etc/xl2tpd",
    "etc/ppp",
    "etc/ocserv",
    "etc/wireguard",
    "root/install_l2tp.sh",
    "root/install_cisco.sh",
    "root/install_wireguard.sh",
    "etc/iptables",
    "root/migrate",
    "etc/ssl/tarvocore",
    "root/install_singbox.sh",
    "etc/tarvo-singbox",
    "etc/tarvo-relay",
};

// The single files that the file-level restore handles one by one.
inline constexpr std::array<const char*, 3> RESTORE_SINGLE_FILES = {
    "root/settings.json", "root/.secret_key", "root/.secret_key.backup"};

// The paths that the file-level restore walks, in this order.
inline constexpr std::array<const char*, 13> RESTORE_DIR_PATHS = {
    "root/ovpnfiles",    "etc/openvpn",       "etc/ipsec.conf", "etc/ipsec.secrets", "etc/ipsec.d",
    "etc/xl2tpd",        "etc/ppp",           "etc/ocserv",     "etc/wireguard",     "etc/iptables",
    "etc/ssl/tarvocore", "etc/tarvo-singbox", "etc/tarvo-relay"};

// Live files that an additive restore merges entry by entry (besides every "*_peers.json").
inline constexpr std::array<const char*, 2> FLAT_CREDENTIAL_FILENAMES = {"chap-secrets",
                                                                         "ocpasswd"};
inline constexpr std::string_view PEERS_FILE_SUFFIX = "_peers.json";

// What a unique-value conflict rule of the database merge answers to leave a backup row out.
struct RestoreSkipRow {
  bool operator==(const RestoreSkipRow&) const = default;
};
inline constexpr RestoreSkipRow RESTORE_SKIP_ROW{};

}  // namespace tarvo::backup
