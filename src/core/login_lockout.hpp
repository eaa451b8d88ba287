#pragma once
// Lock-out of a client address and user name after repeated failed logins. Kept in memory
// only: every start begins with no failures.
#include <string>
#include <string_view>
#include <utility>

namespace tarvo::core {

inline constexpr int LOGIN_MAX_ATTEMPTS = 5;
inline constexpr int LOGIN_LOCKOUT_SECONDS = 300;
// The failure records are purged of old entries only when more than this many keys exist.
inline constexpr size_t LOGIN_ATTEMPTS_PURGE_ABOVE = 5000;
// At most this many keys are kept. A new key beyond it first evicts the record with the oldest
// failure among those not locked, and only when every record is locked the oldest lock.
inline constexpr size_t LOGIN_ATTEMPTS_MAX_KEYS = 10000;

// "<address>:<name digest>": the peer address ("unknown" when there is none) and the SHA-256
// hex digest of the form's user name stripped and in lower case; an empty name gives no digest
// (the key ends with the ":"). A key's size does not depend on the name's.
std::string login_attempt_key(std::string_view remote_address, std::string_view username);

// (locked, seconds left); (false, 0) when not locked. A lock that ran out removes the record.
std::pair<bool, int> is_login_locked_out(const std::string& key);
void record_login_failure(const std::string& key);
void clear_login_failures(const std::string& key);

// "Too many failed login attempts. Try again in ~<N> minute(s)." for the seconds left.
std::string login_lockout_message(int seconds_left);

// Tests: the number of keys with a record, and forgetting all of them.
size_t login_attempt_keys();
void reset_login_attempts();

}  // namespace tarvo::core
