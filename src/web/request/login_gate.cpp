#include "web/request/login_gate.hpp"

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "http/session.hpp"

namespace tarvo::web {

LoginGate::LoginGate(const http::Request& request, std::string_view typed_name,
                     SignInChecks& checks)
    : checks_(checks),
      typed_name_(typed_name),
      address_(request.remote_addr),
      device_(checks.devices.device_key(request, typed_name)) {
  if (device_) {
    key_ = *device_;
    auto [locked, seconds_left] = core::is_login_locked_out(key_);
    if (locked) {
      refusal_ = core::login_lockout_message(seconds_left);
      return;
    }
    // The trusted devices of one name share a few places, so that many device cookies of
    // one account cannot take the server's workers either.
    slot_.emplace("device:" + core::login_name_digest(typed_name));
    if (slot_->taken()) return;
    slot_.reset();
    refusal_ = SIGN_IN_BUSY_MESSAGE;
    return;
  }
  key_ = core::login_attempt_key(address_, typed_name);
  auto [address_locked, address_seconds] = core::is_login_address_locked_out(address_);
  if (address_locked) {
    refusal_ = core::login_lockout_message(address_seconds);
    return;
  }
  auto [locked, seconds_left] = core::is_login_locked_out(key_);
  if (locked) {
    refusal_ = core::login_lockout_message(seconds_left);
    return;
  }
  slot_.emplace(address_);
  if (slot_->taken()) return;
  slot_.reset();
  core::record_login_address_failure(address_);
  auto [now_locked, now_seconds] = core::is_login_address_locked_out(address_);
  // Not locked (yet): the checks of this address are busy for a moment only.
  refusal_ = core::login_lockout_message(now_locked ? now_seconds : 60);
}

std::optional<bool> LoginGate::check_password(const std::string& hash,
                                              const std::string& password) {
  if (device_) {
    return checks_.checks.own([&] { return crypto::check_password_hash(hash, password); });
  }
  std::optional<bool> matches = checks_.checks.shared(
      core::login_address(address_), [this] { return core::login_address_failures(address_); },
      [&] { return crypto::check_password_hash(hash, password); });
  if (!matches) {
    // A flood is charged to its senders: a post refused for want of room counts against its
    // address as a failed one does (its name is not charged).
    core::record_login_address_failure(address_);
    slot_.reset();
    refusal_ = SIGN_IN_BUSY_MESSAGE;
  }
  return matches;
}

void LoginGate::failed() {
  // Counted before the place comes free, so that a waiting post sees the count.
  if (!device_) core::record_login_address_failure(address_);
  core::record_login_failure(key_);
  slot_.reset();
}

void LoginGate::succeeded() {
  core::clear_login_failures(key_);
  slot_.reset();
}

void LoginGate::remember_device(http::Request& request, http::Response& response) const {
  const pyjson::Json* in = http::session(request).get("logged_in");
  if (in && pytext::truthy(*in)) checks_.devices.issue(request, response, typed_name_);
}

}  // namespace tarvo::web
