#pragma once
// The REST API's keys: main-admin keys in the settings document's api_keys list, sub-admin keys
// in sub_admin_api_key rows. check_api_key() is the test of the api_key_required guard.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"

namespace tarvo::core {

// 43 characters: 32 secure random bytes as unpadded URL-safe Base64.
std::string generate_api_key();

struct ApiKeyCheck {
  int status = 200;                      // 200 admitted, 401 no key, 403 refused
  std::string message;                   // the refusal's message
  std::optional<std::string> user_role;  // "main_admin" or "sub_admin" when admitted
  std::optional<int64_t> sub_admin_id;   // the owner of a sub-admin key
  bool known = false;  // an active stored key, even when its owner is switched off
  bool admitted() const { return status == 200; }
};

// Whose key the X-API-KEY header value is. Main-admin keys are tried first (compared in
// constant time), then active sub-admin keys whose sub-admin is active.
ApiKeyCheck check_api_key(db::Database& db, std::string_view header_value);

}  // namespace tarvo::core
