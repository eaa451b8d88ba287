#pragma once
// The periodic clean-up of the saved IPv4 firewall rules: exact repeats of plain rule lines
// within one table section are dropped from the file that `iptables-restore` loads at the next
// restore. The live rules are never touched. The file is replaced only when the result keeps
// every distinct line in order, passes a dry run of iptables-restore and nobody changed the
// file meanwhile.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo::maintenance {

inline constexpr const char* IPTABLES_SAVED_RULES_PATH = "/etc/iptables/rules.v4";
// The settings member that switches the job off when present and false.
inline constexpr const char* DEDUPE_SAVED_IPTABLES_RULES_KEY = "dedupe_saved_iptables_rules";
// A file changed less than this many seconds ago waits for a later run.
inline constexpr double IPTABLES_RULES_QUIET_SECONDS = 60;
inline constexpr double IPTABLES_RESTORE_TEST_TIMEOUT = 30;

// "-A <built-in chain> ..." without quotes, at least 4 words, whose last "-j" names a plain
// target (ACCEPT, DROP, REJECT, RETURN, DNAT, SNAT, MASQUERADE, REDIRECT, TCPMSS) and whose "-m"
// modules hold no stateful one (limit, hashlimit, recent, quota, connlimit, statistic, nth,
// random).
bool iptables_rule_is_collapsible(std::string_view line);

// Drops every later copy of a collapsible rule line inside the same "*table" ... "COMMIT"
// section; everything else stays in its order. The text and the number of lines dropped.
std::pair<std::string, int> collapse_duplicate_iptables_rules(std::string_view text);

// The candidate has exactly the distinct lines of the original and its lines are a
// subsequence of the original's lines.
bool only_exact_duplicates_were_removed(std::string_view original, std::string_view candidate);

// The job; the settings switch, the quiet minute and every check above decide whether it
// replaces the file (atomically, mode, owner and group kept, the previous bytes kept in
// "<path>.pre-dedupe"). The file's identity (inode, size, modification time) is tested after the
// dry run and again just before the rename. Never throws: errors end the run with a log line.
// `before_rename` (tests) runs between the backup copy and that last test.
void normalize_saved_iptables_rules(const std::function<void()>& before_rename = {});

}  // namespace tarvo::maintenance
