#include "web/request/login_gate.hpp"

namespace tarvo::web {

LoginGate::LoginGate(const http::Request& request, std::string_view typed_name)
    : address_(request.remote_addr), key_(core::login_attempt_key(address_, typed_name)) {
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

void LoginGate::failed() {
  // Counted before the place comes free, so that a waiting post sees the count.
  core::record_login_address_failure(address_);
  core::record_login_failure(key_);
  slot_.reset();
}

void LoginGate::succeeded() {
  core::clear_login_failures(key_);
  slot_.reset();
}

}  // namespace tarvo::web
