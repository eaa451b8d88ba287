#include "web/subpage/token.hpp"

#include "users/subscription_token.hpp"
#include "users/token_failure_limit.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {

TokenCheck check_subpage_token(db::UnitOfWork& uow, const std::string& remote_address,
                               const std::string& secret_key,
                               const std::optional<std::string>& username,
                               const std::optional<std::string>& token) {
  using Outcome = TokenCheck::Outcome;
  const std::string name = username.value_or("");
  if (users::token_checks_locked(remote_address, name)) return {Outcome::refused, std::nullopt};
  std::optional<core::User> user;
  if (username) user = find_user_by_name(uow, *username);
  if (!user) return {Outcome::no_user, std::nullopt};
  if (!token || !users::subscription_token_matches(secret_key, name, user->token_salt, *token)) {
    users::record_token_failure(remote_address, name);
    return {Outcome::refused, std::move(user)};
  }
  return {Outcome::admitted, std::move(user)};
}

}  // namespace tarvo::web
