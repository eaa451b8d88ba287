#pragma once
// The connection guard: a user killed again within 60 s of the previous kill has the client's
// IPv4 address dropped on the sing-box TCP ports for a while, through an nftables set whose
// elements carry their own timeout (the kernel lifts the block). The guard works only in its
// own table, inet tarvo_singbox_guard.
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::singbox {

inline constexpr const char* SINGBOX_GUARD_TABLE = "tarvo_singbox_guard";
inline constexpr const char* SINGBOX_GUARD_RULE_COMMENT = "tarvo-singbox-guard-rule";
// A kill less than this many seconds after the previous kill of the same user blocks.
inline constexpr double SINGBOX_STRIKE_WINDOW_SECONDS = 60;
inline constexpr double SINGBOX_GUARD_BLOCK_SECONDS = 200;
// Time limit of one nft command, in seconds.
inline constexpr double SINGBOX_NFT_TIMEOUT = 30;

// Records a kill of `username` now and answers whether the previous recorded kill of the same
// name lies less than 60 s back (a clock set back also answers true). `source_ip` plays no part.
bool singbox_should_block_after_kill(std::string_view username, std::string_view source_ip);

// Creates the guard table, its sets singbox_ports and blocked_ips, the input chain (priority -1,
// policy accept) and the drop rule where missing (the rule is found by its comment). Never
// throws; a failure to run nft is logged.
void singbox_guard_ensure_nft_setup();

// Adds `source_ip` to blocked_ips with a timeout of the whole seconds of `duration_seconds`,
// after setting singbox_ports to the integer listen ports of the local inbounds. True when the
// element was added (nft exited 0). False without running nft for an address that is not a
// dotted IPv4 address (written in its canonical form); false after the set-up when the
// configuration has no port. Never throws; failures are logged.
bool singbox_temp_block_ip(std::string_view source_ip,
                           double duration_seconds = SINGBOX_GUARD_BLOCK_SECONDS);

// The canonical text of an IPv4 address; "" for anything else.
std::string singbox_canonical_ipv4(std::string_view address);

// Tests: forget every recorded kill.
void reset_singbox_kill_strikes();

}  // namespace tarvo::singbox
