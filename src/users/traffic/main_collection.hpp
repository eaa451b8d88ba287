#pragma once
// The first collection phase of the traffic tick: the main server's own live sessions, read on
// the machine by one reader per source (OpenVPN consoles, L2TP, Cisco, wg1, sing-box, then each
// active extra WireGuard instance), at most 4 readers at once; and the main server's own
// addresses, so that the node phase skips a node entry that is this very server.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// Readers run at most this many at once.
inline constexpr std::size_t MAIN_READER_SLOTS = 4;
// Time limit of the address listing, in seconds.
inline constexpr double LOCAL_ADDRESS_LIST_TIMEOUT = 5;

// One reader of the main server: its raw sessions, or an exception.
using SessionReader = std::function<std::vector<Json>()>;
// One reader of the main server that makes its records itself (collect_records' rules applied),
// or throws.
using RecordReader = std::function<std::vector<SessionPtr>()>;

// The names of the active WireGuard instances (database order) other than exactly "wg1", whose
// interface the wg1 reader covers; nothing when the query fails.
std::vector<std::string> extra_wg_instance_names(db::Database& db);

// The readers of the main server in the order they are run and their records kept: OpenVPN,
// L2TP, Cisco, wg1, sing-box, then one per extra WireGuard instance.
std::vector<RecordReader> main_session_readers(db::Database& db);

// Runs the readers, at most MAIN_READER_SLOTS at once, and turns their results into records in
// reader order: items that are not objects and ignored records are dropped, and every record's
// source becomes "local". A reader that throws adds nothing.
std::vector<SessionPtr> collect_sessions(const std::vector<SessionReader>& readers);
// The same for readers that make their records.
std::vector<SessionPtr> collect_records(const std::vector<RecordReader>& readers);

// The main server's own addresses: "localhost", "0.0.0.0", "127.0.0.1" and the IPv4 addresses
// of `ip -4 addr show` (without prefix length) on lines that name no veth, docker, tun, wg or
// br- interface. The listing runs with a 5 s limit; when it fails, only the three fixed texts.
std::set<std::string> local_server_addresses();
// The addresses of such a listing.
std::vector<std::string> parse_local_addresses(const std::string& listing);

struct MainCollection {
  std::vector<SessionPtr> all_active_sessions;
  std::set<std::string> local_ips;
};

// The whole phase.
MainCollection collect_main_server(db::Database& db);

}  // namespace tarvo::traffic
