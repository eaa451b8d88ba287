#pragma once
// Client-app replies of the subscription address, kept a moment. The client apps of every user
// poll the address, and a reply is made from a dozen database reads; a kept reply is handed out
// again only while no unit of work of this process has committed since it was made, for at most
// LIFETIME seconds (what a reply reads outside the database — the OpenVPN client file, the
// settings — is seen again after that). The subscription route owns it; nothing else reads it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/response.hpp"

namespace tarvo::web {

class SubscriptionReplyCache {
 public:
  static constexpr double LIFETIME = 1.0;
  // Entries beyond this are not kept (the oldest go first when a store finds the map full).
  static constexpr std::size_t MAX_ENTRIES = 20000;

  // The reply kept under `key`, when it was made at database commit count `commits` no more
  // than LIFETIME seconds before `now`.
  std::optional<http::Response> find(const std::string& key, std::uint64_t commits,
                                     double now) const;
  // find() would answer a reply.
  bool holds(const std::string& key, std::uint64_t commits, double now) const;
  // Keeps `reply`, made from reads that began at commit count `commits`, at time `now`.
  void store(const std::string& key, std::uint64_t commits, double now,
             const http::Response& reply);
  void clear();

 private:
  struct Entry {
    std::uint64_t commits = 0;
    double made_at = 0;
    http::Response reply;
  };
  void drop_stale(std::uint64_t commits, double now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarvo::web
