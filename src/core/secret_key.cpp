#include "core/secret_key.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"

namespace tarvo::core {
namespace {

constexpr unsigned kKeyMode = 0600;

bool exists(const char* path) {
  struct stat st {};
  return ::stat(paths::real(path).c_str(), &st) == 0;
}

// The size of a file, 0 when it does not exist.
long long size_of(const char* path) {
  struct stat st {};
  if (::stat(paths::real(path).c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

std::string read_stripped(const char* path) {
  auto content = files::read_own(path, files::OWN_MARKER_LIMIT);
  return content ? pytext::strip(*content) : std::string();
}

// Key files are only ever written with owner-only access.
void write_key(const char* path, const std::string& key) {
  files::replace(path, key, kKeyMode);
}

}  // namespace

std::optional<std::string> ensure_secret_key_files() {
  try {
    if (exists(SECRET_KEY_FILE) && size_of(SECRET_KEY_FILE) > 0) {
      std::string key = read_stripped(SECRET_KEY_FILE);
      if (!key.empty()) {
        if (!exists(SECRET_KEY_BACKUP) || size_of(SECRET_KEY_BACKUP) == 0) {
          write_key(SECRET_KEY_BACKUP, key);
          log::console("✅ Created backup from existing key!");
        }
        return key;
      }
    }
    if (exists(SECRET_KEY_BACKUP)) {
      std::string key = read_stripped(SECRET_KEY_BACKUP);
      if (!key.empty()) {
        write_key(SECRET_KEY_FILE, key);
        log::console("✅ Restored secret key from backup!");
        return key;
      }
      log::console("⚠️ Backup file is empty! Removing it...");
      std::filesystem::remove(paths::real(SECRET_KEY_BACKUP));
    }
    log::console("⚠️ No valid key or backup found! Creating new key with backup...");
    std::string key = crypto::token_hex(64);
    write_key(SECRET_KEY_FILE, key);
    write_key(SECRET_KEY_BACKUP, key);
    log::console("🔒 New key created with backup!");
    return key;
  } catch (const std::exception& e) {
    log::console(std::string("⚠️ Error in ensure_secret_key_files: ") + e.what());
    return std::nullopt;
  }
}

std::string get_secure_secret_key() {
  try {
    auto key = ensure_secret_key_files();
    if (key && !key->empty()) return *key;
    log::console("⚠️ Using temporary fallback key!");
  } catch (const std::exception& e) {
    log::console(std::string("⚠️ Critical error: ") + e.what());
  }
  return "fallback_random_" + crypto::token_hex(24);
}

}  // namespace tarvo::core
