#pragma once
// What each node is owed: per node agent address, the users whose state there a change did not
// reach (a command that failed, was not sent in the cool-down, was refused by the agent, or was
// never tried because the node was not online), each once, in the order of their first miss, with
// the kinds of command they missed (the commands' names). Only names and kinds are kept, never a
// password or key: when the node answers again, each user's state there is built anew from the
// user's row (or its deletion, when no row is left) and sent through the agent (users/catch_up).
//
// The list outlives a restart: once the panel's start has called keep_changes_on_disk(), it is
// kept in KEPT_CHANGES_PATH (0600), written whole and atomically whenever a user or a kind joins
// it or leaves it, and read back (a regular file within its bound, never through a link) at the
// first use. A file that exists but cannot be read is never saved over: the list then holds what
// this process kept, and kept_changes_damage() says why the file was not taken. Before that call
// (a program that only links the transport, a test) the list lives in memory alone. One lock
// guards the list and the file; a change of the process's root (tests) starts the list anew.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::nodes {

inline constexpr const char* KEPT_CHANGES_PATH = "/root/instance/node_kept_changes.json";

// One user the node at an address is owed.
struct KeptChange {
  std::string username;
  std::set<std::string> kinds;  // the commands it missed
  // Raised at every miss of the user there: a confirmation holds only for the latest one.
  int64_t ticket = 0;
  // Why the last attempt to bring the user up to date there did not take ("" when none was
  // made yet); not kept across a restart.
  std::string why;
};

// A missed command: the user it was for and its name.
using MissedCommand = std::pair<std::string, std::string>;

// Keeps the users of `missed` for the address (a user kept already keeps its place, gains the
// kinds and a new ticket). Nothing for an empty address. Never throws: a file that cannot be
// written is logged, and the list in memory still holds the users.
void keep_missed_commands(const std::string& address, const std::vector<MissedCommand>& missed);

// The users kept for the address, in their order.
std::vector<KeptChange> kept_changes(const std::string& address);
bool has_kept_changes(const std::string& address);
bool any_kept_changes();

// The users have reached the node as their state was when their tickets were read: each entry
// goes, unless a later miss gave it a new ticket. How many went (one write of the file for all).
std::size_t confirm_kept_changes(const std::string& address,
                                 const std::vector<std::pair<std::string, int64_t>>& reached);
// Why the last attempt for the user did not take, told on the nodes page and in the log.
void note_kept_change_refused(const std::string& address, const std::string& username,
                              const std::string& why);

// Every user kept for the address goes (the node was removed).
void forget_kept_changes(const std::string& address);

// Why the file was not taken when it was read ("" when it was, or is not there).
std::string kept_changes_damage();

// From now on the list is read from and written to KEPT_CHANGES_PATH (the panel's start), or,
// with false, kept in memory alone again (tests).
void keep_changes_on_disk(bool on = true);

// Tests: the list in memory is forgotten; the next use reads the file again (when on disk).
void reload_kept_changes();

}  // namespace tarvo::nodes
