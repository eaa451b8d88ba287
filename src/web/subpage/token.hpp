#pragma once
// The check every token route of a user makes (the subscription page and its data, the profile
// and client file downloads, the device routes, the tickets, the user's data): the user is
// looked up by its exact name (an unknown name is its own answer), then the token is compared
// with the user's subscription token in constant time. Wrong tokens are counted against the
// client's network and the name (users/token/failure_limit); while they lock the name for the
// network, or put the name past its ceiling for a client that never presented the token rightly
// (by its address or its token cookie, web/subpage/token_cookie), the check refuses without
// looking. A client admitted without a token cookie for the name gets one with the reply.
#include <optional>
#include <string>

#include "core/model/users.hpp"
#include "db/database.hpp"
#include "http/request.hpp"

namespace tarvo::web {

struct TokenCheck {
  enum class Outcome { no_user, refused, admitted };
  Outcome outcome = Outcome::refused;
  std::optional<core::User> user;  // set unless no_user, or refused while locked
};

// A null name finds no user; a null token is refused. An admitted client is remembered for the
// name and token, and the request holds its new token cookie (TOKEN_COOKIE_EXTRA) when it
// brought none.
TokenCheck check_subpage_token(db::UnitOfWork& uow, http::Request& request,
                               const std::string& secret_key,
                               const std::optional<std::string>& username,
                               const std::optional<std::string>& token);

// Whether the token limits refuse `token` for `username` from this request's client without a
// check (users::token_gate, its token cookie looked at when that asks): what a reply kept for that
// name and token must ask before it is given.
bool subpage_token_locked(const http::Request& request, const std::string& secret_key,
                          const std::string& username, const std::string& token);

// A client given a reply kept for this name and token, made for a client whose check admitted
// it: it is remembered and given its token cookie as an admitted client is.
void admit_kept_reply_client(http::Request& request, const std::string& secret_key,
                             const std::string& username, const std::string& token);

}  // namespace tarvo::web
