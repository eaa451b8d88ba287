#pragma once
// The limit on guessing subscription tokens: per client address and user name, failed token
// checks within a sliding window earn a lock during which the token routes refuse that name from
// that address without checking. Kept in memory only, bounded in size, on the project's clock.
#include <cstddef>
#include <string_view>

namespace tarvo::users {

inline constexpr int TOKEN_MAX_FAILURES = 30;
inline constexpr double TOKEN_FAILURE_WINDOW_SECONDS = 600;
inline constexpr double TOKEN_LOCK_SECONDS = 600;
// At most this many (address, name) records are kept. A new one beyond it first drops records
// that no longer count (failures out of the window, locks run out), then the record touched
// longest ago among those not locked, and only when every record is locked the oldest lock.
inline constexpr std::size_t TOKEN_FAILURE_MAX_KEYS = 10000;

// True while failures have locked `username` for `remote_address`: the route answers its own
// token refusal and makes no check.
bool token_checks_locked(std::string_view remote_address, std::string_view username);
// One failed token check; the TOKEN_MAX_FAILURES-th within the window starts the lock.
void record_token_failure(std::string_view remote_address, std::string_view username);

// Tests: the number of records kept, and forgetting all of them.
std::size_t token_failure_records();
void reset_token_failures();

}  // namespace tarvo::users
