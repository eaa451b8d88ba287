#pragma once
// The application secret key that signs session cookies; kept in /root/.secret_key with a
// backup copy beside it.
#include <optional>
#include <string>

namespace tarvo::core {

inline constexpr const char* SECRET_KEY_FILE = "/root/.secret_key";
inline constexpr const char* SECRET_KEY_BACKUP = "/root/.secret_key.backup";

// Brings the key file and its backup into step and returns the key they hold; nothing on error.
std::optional<std::string> ensure_secret_key_files();

// The key of ensure_secret_key_files(), or a fresh in-memory fallback key. Never fails.
std::string get_secure_secret_key();

}  // namespace tarvo::core
