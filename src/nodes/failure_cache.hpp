#pragma once
// NODE_FAILURE_CACHE: agent addresses whose last request failed, with the time of that failure
// and its words, and the addresses that missed a change (a command that failed or was not sent
// in the cool-down) since their last catch-up. Senders skip an address for FAILURE_COOLDOWN
// seconds after it failed. Every access holds the cache's lock for one whole test or update.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::nodes {

inline constexpr double FAILURE_COOLDOWN = 60;

// True when the address failed less than FAILURE_COOLDOWN seconds before `now`.
bool in_failure_cooldown(const std::string& address, double now);
void record_node_failure(const std::string& address, double when, std::string why = {});
void clear_node_failure(const std::string& address);
std::optional<double> node_failure_time(const std::string& address);
// The words of the address's last failure ("" when none were given or it has none).
std::string node_failure_reason(const std::string& address);

// A change for the agent at the address was not delivered at `when`: the node it belongs to is
// to be brought up to date once it answers again.
void note_missed_change(const std::string& address, double when);
// Whether the address missed a change since its last catch-up; the mark goes with the answer.
bool take_missed_changes(const std::string& address);
bool any_missed_changes();
// The addresses that missed a change at `since` or later.
std::vector<std::string> addresses_missed_since(double since);

// The upkeep of every traffic tick: entries more than `max_age` seconds older than `now` go
// (one exactly that old stays), then, while more than `max_entries` are left, the oldest ones
// (equal times in key order). One hold of the lock for the whole upkeep. The marks of missed
// changes are kept however old (each one is the only record that a node needs its catch-up),
// only bounded by `max_entries` as well.
inline constexpr double FAILURE_MAX_AGE = 3600;
inline constexpr std::size_t FAILURE_MAX_ENTRIES = 5000;
void prune_node_failure_cache(double now, double max_age = FAILURE_MAX_AGE,
                              std::size_t max_entries = FAILURE_MAX_ENTRIES);
std::size_t node_failure_cache_size();

// Forgets every entry and mark (tests).
void clear_node_failure_cache();

}  // namespace tarvo::nodes
