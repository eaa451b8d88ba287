#pragma once
// Lock-out of a client address and user name after repeated failed logins, and of a client
// address, or an IPv6 network around it, after many failed logins whatever the names; a bound on
// the password checks that run at once for one address. Kept in memory only: every start begins
// with no failures.
#include <cstddef>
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
// Failed logins from one client address, whatever the user names, within LOGIN_LOCKOUT_SECONDS
// of each other that lock every login from that address until LOGIN_LOCKOUT_SECONDS after the
// latest: a new name for every guess does not escape the lock-out.
inline constexpr int LOGIN_ADDRESS_MAX_FAILURES = 20;
// The same for the /56 and the /48 around an IPv6 client, over all of their /64s, so that a new
// /64 for every guess does not escape it either: a /56 (often one home) may hold a couple of
// clients' failures, a /48 (one site) five.
inline constexpr int LOGIN_SLASH56_MAX_FAILURES = 40;
inline constexpr int LOGIN_SLASH48_MAX_FAILURES = 100;
// Password checks that may run at once for the logins of one client address; a login beyond
// them is refused at once and counts as a failure of the address. A flood from one address
// cannot take the hashing workers from everybody else.
inline constexpr int LOGIN_CHECKS_PER_ADDRESS = 2;

// The client that a login counts for, by its address as the network routes it
// (ipnet::client_network_text: an IPv6 address by its /64), "unknown" when there is none. Every
// lock-out and place below takes the client address and counts it so.
std::string login_address(std::string_view remote_address);

// "<address>:<name digest>": the login address of the peer and the SHA-256 hex digest of the
// form's user name stripped and in lower case; an empty name gives no digest (the key ends with
// the ":"). A key's size does not depend on the name's.
std::string login_attempt_key(std::string_view remote_address, std::string_view username);
// The name part of the key: the digest of the name stripped and in lower case, or "" for an
// empty name.
std::string login_name_digest(std::string_view username);

// (locked, seconds left); (false, 0) when not locked. A lock that ran out removes the record.
std::pair<bool, int> is_login_locked_out(const std::string& key);
void record_login_failure(const std::string& key);
void clear_login_failures(const std::string& key);

// The same for a client address ("unknown" when there is none), over every name, and the
// networks around it (ipnet::client_networks): locked while any of them is, a failure counted
// against each of them.
std::pair<bool, int> is_login_address_locked_out(std::string_view remote_address);
void record_login_address_failure(std::string_view remote_address);
// The failures within the lock-out's window of the address or of a network around it, whichever
// has more: how much the client's networks asked of late.
int login_address_failures(std::string_view remote_address);

// A place among the password checks of one client address (or of another key, such as a
// trusted device's login name), held while the object lives; none when LOGIN_CHECKS_PER_ADDRESS
// checks of that address run already.
class LoginCheckSlot {
 public:
  explicit LoginCheckSlot(std::string_view remote_address);
  ~LoginCheckSlot();
  LoginCheckSlot(const LoginCheckSlot&) = delete;
  LoginCheckSlot& operator=(const LoginCheckSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::string address_;
  bool taken_ = false;
};

// "Too many failed login attempts. Try again in ~<N> minute(s)." for the seconds left.
std::string login_lockout_message(int seconds_left);

// Tests: the number of keys with a record, the places taken among the password checks since
// the last reset, and forgetting all of them.
size_t login_attempt_keys();
size_t login_checks_started();
void reset_login_attempts();

}  // namespace tarvo::core
