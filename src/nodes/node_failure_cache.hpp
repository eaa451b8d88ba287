#pragma once
// NODE_FAILURE_CACHE: agent addresses whose last request failed, with the time taken just
// before that request. Senders skip an address for FAILURE_COOLDOWN seconds after it failed.
// Every access holds the cache's lock for one whole test or update.
#include <optional>
#include <string>

namespace tarvo::nodes {

inline constexpr double FAILURE_COOLDOWN = 60;

// True when the address failed less than FAILURE_COOLDOWN seconds before `now`.
bool in_failure_cooldown(const std::string& address, double now);
void record_node_failure(const std::string& address, double when);
void clear_node_failure(const std::string& address);
std::optional<double> node_failure_time(const std::string& address);

// Forgets every entry (tests).
void clear_node_failure_cache();

}  // namespace tarvo::nodes
