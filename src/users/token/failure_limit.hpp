#pragma once
// The limit on guessing subscription tokens. Failed token checks of a name within a sliding
// window are counted against the network they came from: an IPv4 address, or the /48 around
// an IPv6 one (a site may spread its guesses over every /64 and /56 of it); their limit locks
// the name for that network, and the token routes refuse it from there without checking. They
// are counted over every network as well: past the name's ceiling its token is checked only for
// a client that presented that very token rightly before (from its client address, remembered
// per name in users/token/known_clients, or with the cookie the token routes give), for
// TOKEN_LOCK_SECONDS. The failures are kept in memory only, bounded in size, on the project's
// clock.
#include <cstddef>
#include <string_view>

namespace tarvo::users {

// Failures of one name from one network within the window that lock the name for it.
inline constexpr int TOKEN_MAX_FAILURES = 30;
// Failures of one name from all networks within the window (counted by the minute) that put it
// past its ceiling: for TOKEN_LOCK_SECONDS its token is checked only for the clients that
// presented it rightly before.
inline constexpr int TOKEN_NAME_MAX_FAILURES = 300;
inline constexpr double TOKEN_FAILURE_WINDOW_SECONDS = 600;
inline constexpr double TOKEN_LOCK_SECONDS = 600;
// At most this many (network, name) records are kept, and as many name records. A new one
// beyond it first drops records that no longer count (failures out of the window, locks run
// out), then the record touched longest ago among those not locked, and only when every record
// is locked the oldest lock.
inline constexpr std::size_t TOKEN_FAILURE_MAX_KEYS = 10000;
// Whether the token of `proof` (token_proof) for `username` from `remote_address` is checked:
// `locked` while the failures of the address's network lock the name for it; while the name is
// past its ceiling `vouched_only` (checked only when the caller finds a valid token cookie for
// this name and token), unless the client is a known one of the name for this token
// (known_token_client); else `open`.
enum class TokenGate { open, locked, vouched_only };
TokenGate token_gate(std::string_view remote_address, std::string_view username,
                     std::string_view proof);
// One failed token check, counted for the address's network and for the name: the
// TOKEN_MAX_FAILURES-th of the window locks the name for the network, the
// TOKEN_NAME_MAX_FAILURES-th puts the name past its ceiling.
void record_token_failure(std::string_view remote_address, std::string_view username);
// The right token, of `proof`: the client is remembered for the name and that token.
void record_token_success(std::string_view remote_address, std::string_view username,
                          std::string_view proof);

// Tests: the number of (network, name) and name records kept, the clients remembered, and
// forgetting all of them (the file of the known clients stays as it is).
std::size_t token_failure_records();
std::size_t token_known_clients();
void reset_token_failures();

}  // namespace tarvo::users
