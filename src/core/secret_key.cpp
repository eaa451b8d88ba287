#include "core/secret_key.hpp"

namespace tarvo::core {

std::optional<std::string> ensure_secret_key_files() {
  return std::nullopt;
}
std::string get_secure_secret_key() {
  return {};
}

}  // namespace tarvo::core
