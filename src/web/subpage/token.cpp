#include "web/subpage/token.hpp"

#include "users/subscription_token.hpp"
#include "users/token/failure_limit.hpp"
#include "users/token/known_clients.hpp"
#include "web/request/user_scope.hpp"
#include "web/subpage/token_cookie.hpp"

namespace tarvo::web {

namespace {

// Whether the limits refuse the check; `vouched` tells whether the request's token cookie
// vouches for the name and token, asked only past the name's ceiling.
bool refused_unchecked(const http::Request& request, const std::string& secret_key,
                       const TokenCookies& cookies, const std::string& username,
                       const std::string& token, bool& vouched) {
  const std::string proof = users::token_proof(secret_key, username, token);
  switch (users::token_gate(request.remote_addr, username, proof)) {
    case users::TokenGate::open:
      return false;
    case users::TokenGate::locked:
      return true;
    case users::TokenGate::vouched_only:
      vouched = cookies.vouches(request, username, token);
      return !vouched;
  }
  return true;
}

// The client that presented the right token is remembered, and given a token cookie unless it
// brought one (`vouched`: found to bring one already).
void admit_client(http::Request& request, const std::string& secret_key,
                  const TokenCookies& cookies, const std::string& username,
                  const std::string& token, bool vouched) {
  users::record_token_success(request.remote_addr, username,
                              users::token_proof(secret_key, username, token));
  if (!vouched && !cookies.vouches(request, username, token)) {
    request.extras[TOKEN_COOKIE_EXTRA] = cookies.set_cookie(request, username, token);
  }
}

}  // namespace

bool subpage_token_locked(const http::Request& request, const std::string& secret_key,
                          const std::string& username, const std::string& token) {
  bool vouched = false;
  return refused_unchecked(request, secret_key, token_cookies(secret_key), username, token,
                           vouched);
}

void admit_kept_reply_client(http::Request& request, const std::string& secret_key,
                             const std::string& username, const std::string& token) {
  admit_client(request, secret_key, token_cookies(secret_key), username, token, false);
}

TokenCheck check_subpage_token(db::UnitOfWork& uow, http::Request& request,
                               const std::string& secret_key,
                               const std::optional<std::string>& username,
                               const std::optional<std::string>& token) {
  using Outcome = TokenCheck::Outcome;
  const std::string name = username.value_or("");
  const std::string given = token.value_or("");
  const TokenCookies& cookies = token_cookies(secret_key);
  bool vouched = false;
  if (refused_unchecked(request, secret_key, cookies, name, given, vouched)) {
    return {Outcome::refused, std::nullopt};
  }
  std::optional<core::User> user;
  if (username) user = find_user_by_name(uow, *username);
  if (!user) return {Outcome::no_user, std::nullopt};
  if (!token || !users::subscription_token_matches(secret_key, name, user->token_salt, given)) {
    users::record_token_failure(request.remote_addr, name);
    return {Outcome::refused, std::move(user)};
  }
  admit_client(request, secret_key, cookies, name, given, vouched);
  return {Outcome::admitted, std::move(user)};
}

}  // namespace tarvo::web
