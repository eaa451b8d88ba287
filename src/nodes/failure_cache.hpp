#pragma once
// NODE_FAILURE_CACHE: agent addresses whose last request failed, with the time taken just
// before that request. Senders skip an address for FAILURE_COOLDOWN seconds after it failed.
// Every access holds the cache's lock for one whole test or update.
#include <cstddef>
#include <optional>
#include <string>

namespace tarvo::nodes {

inline constexpr double FAILURE_COOLDOWN = 60;

// True when the address failed less than FAILURE_COOLDOWN seconds before `now`.
bool in_failure_cooldown(const std::string& address, double now);
void record_node_failure(const std::string& address, double when);
void clear_node_failure(const std::string& address);
std::optional<double> node_failure_time(const std::string& address);

// The upkeep of every traffic tick: entries more than `max_age` seconds older than `now` go
// (one exactly that old stays), then, while more than `max_entries` are left, the oldest ones
// (equal times in key order). One hold of the lock for the whole upkeep.
inline constexpr double FAILURE_MAX_AGE = 3600;
inline constexpr std::size_t FAILURE_MAX_ENTRIES = 5000;
void prune_node_failure_cache(double now, double max_age = FAILURE_MAX_AGE,
                              std::size_t max_entries = FAILURE_MAX_ENTRIES);
std::size_t node_failure_cache_size();

// Forgets every entry (tests).
void clear_node_failure_cache();

}  // namespace tarvo::nodes
