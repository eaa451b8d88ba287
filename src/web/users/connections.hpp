#pragma once
// The live connections of one VPN user on every server: the main server's OpenVPN consoles,
// L2TP, Cisco, wg1 and the extra WireGuard instances, sing-box, then every online node through
// its agent, one entry per live session (web/users/connection_entries). A list is reused for 3 s
// per user name.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// The lists built, by user name, each with the time its build began (project clock). An entry
// is served while at most USER_CONNECTIONS_CACHE_TTL seconds old; every store drops the
// entries older than that, so the map holds only the names asked for within the last 3 s.
class UserConnectionsCache {
 public:
  static constexpr double USER_CONNECTIONS_CACHE_TTL = 3;

  std::optional<std::vector<pyjson::Json>> fresh(const std::string& username, double now) const;
  // Replaces the user's entry; `now` is the time of the store.
  void store(const std::string& username, double started_at, std::vector<pyjson::Json> connections,
             double now);
  size_t size() const;

 private:
  struct Entry {
    double started_at = 0;
    std::vector<pyjson::Json> connections;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The list built afresh. Every source is read in its own guarded block: a failing source (or
// node) adds nothing more and the rest follow; a failure reading the database is logged
// ("Error in get_user_connections DB phase: <error>") and leaves the records read before it.
// Nodes are asked one after another over `node_client`.
std::vector<pyjson::Json> collect_user_connections(db::Database& db,
                                                   httpclient::Client& node_client,
                                                   const std::string& username);

}  // namespace tarvo::web
