#include "core/settings_upkeep.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "base/crypto.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/settings.hpp"
#include "core/settings_keys.hpp"

namespace tarvo::core {
namespace {

namespace fallback = settings_fallback;

bool exists_real(const std::string& real) {
  struct stat st {};
  return ::stat(real.c_str(), &st) == 0;
}

void copy_logo(const std::string& legacy_real) {
  struct stat st {};
  if (::stat(legacy_real.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + legacy_real);
  auto content = files::read_real(legacy_real);
  if (!content)
    throw std::system_error(ENOENT, std::generic_category(), "cannot read " + legacy_real);
  files::replace(CUSTOM_LOGO_PATH, *content, st.st_mode & 07777);
}

}  // namespace

void ensure_file_permissions() {
  log::console("--- Checking and ensuring critical file permissions ---");
  try {
    std::string real = paths::real(SETTINGS_FILE);
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) {
      log::console(fmt::format("ℹ️ File {} not found. Creating it...", SETTINGS_FILE));
      files::replace(SETTINGS_FILE, "{\n}\n", 0600);
      log::console(fmt::format("✅ Created {}.", SETTINGS_FILE));
    }
    // The file itself, or the one that links of root's lead to, each hop checked as the store
    // checks it; never a file that a link swapped in since leads to.
    if (S_ISLNK(st.st_mode)) real = files::own_or_root_link_chain(SETTINGS_FILE).file;
    files::Fd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0)
      throw std::system_error(errno, std::generic_category(),
                              std::string("cannot set the mode of ") + SETTINGS_FILE);
  } catch (const std::exception& e) {
    log::console(
        fmt::format("⚠️ [CRITICAL WARNING] Could not create or set permissions for {}: {}",
                    SETTINGS_FILE, e.what()));
  }
}

void ensure_backup_settings() {
  const pyjson::Json rows = {
      {"local_backup_enabled", fallback::LOCAL_BACKUP_ENABLED},
      {"local_backup_retention_days", fallback::LOCAL_BACKUP_RETENTION_DAYS},
      {"auto_backup_enabled", fallback::AUTO_BACKUP_ENABLED},
      {"auto_backup_hour", fallback::AUTO_BACKUP_HOUR},
      {"auto_backup_minute", fallback::AUTO_BACKUP_MINUTE},
      {"auto_backup_timezone", fallback::AUTO_BACKUP_TIMEZONE},
      {"telegram_split_size_mb", fallback::TELEGRAM_SPLIT_SIZE_MB},
  };
  update_settings([&](pyjson::Json& settings) {
    bool added = false;
    for (const auto& [member, value] : rows.items()) {
      if (settings.contains(member)) continue;
      settings[member] = value;
      added = true;
    }
    return added;
  });
}

void _migrate_legacy_panel_logo(std::string_view static_folder) {
  try {
    std::string legacy = std::string(static_folder) + "/" + LEGACY_LOGO_RELATIVE_PATH;
    std::string logo = paths::real(CUSTOM_LOGO_PATH);
    if (exists_real(legacy) && !exists_real(logo)) copy_logo(legacy);
    update_settings([&](pyjson::Json& settings) {
      pyjson::Json url = setting(settings, "panel_logo_url", "");
      if (!pytext::truthy(url) || !url.is_string()) return false;
      if (!url.get<std::string>().starts_with(LEGACY_LOGO_URL) || !exists_real(logo)) return false;
      auto seconds = static_cast<int64_t>(timeutil::now());
      settings["panel_logo_url"] = PANEL_LOGO_ASSET_URL + std::to_string(seconds);
      return true;
    });
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("Legacy panel logo migration failed: ") + e.what(), e);
  }
}

std::string get_default_l2tp_psk() {
  std::string psk;
  update_settings([&](pyjson::Json& settings) {
    pyjson::Json stored = setting(settings, "l2tp_default_psk", nullptr);
    if (pytext::truthy(stored)) {
      psk = stored.is_string() ? stored.get<std::string>() : pytext::str(stored);
      return false;
    }
    psk = crypto::token_urlsafe(18);
    settings["l2tp_default_psk"] = psk;
    return true;
  });
  return psk;
}

}  // namespace tarvo::core
