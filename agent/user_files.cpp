/*
 * Reads and checks the text fields of user commands, and builds, inspects and removes per-user
 * files. A bad field ends the command through fail(), while the path builder throws
 * std::invalid_argument. Paths are kept as system paths and are mapped by paths::real() only at
 * the moment the file system is touched.
 */
#include "agent/user_files.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "base/paths.hpp"
#include "core/safe_names.hpp"

namespace tarvo::agent {

std::string text_field_of(const pyjson::Json& command, const char* name) {
  auto it = command.find(name);
  if (it == command.end() || !it->is_string()) fail(fmt::format("\"{}\" must be text", name));
  return it->get<std::string>();
}

std::optional<std::string> optional_text_field(const pyjson::Json& command, const char* name) {
  auto it = command.find(name);
  // Missing and null both mean "not given"; an empty text is still a value and is returned as
  // such.
  if (it == command.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(fmt::format("\"{}\" must be text or null", name));
  return it->get<std::string>();
}

std::string user_field(const pyjson::Json& command) {
  std::string name = text_field_of(command, "username");
  if (!core::is_safe_username(name)) fail("Invalid username");
  return name;
}

std::string user_file_path(std::string_view dir, const std::string& username,
                           std::string_view suffix) {
  // Checked again although user_field() does so too, because a name holding "/" or ".." could lead
  // out of dir whoever the caller is.
  if (!core::is_safe_username(username)) throw std::invalid_argument("Invalid username");
  return fmt::format("{}/{}{}", dir, username, suffix);
}

std::string ovpn_profile_path(const std::string& username) {
  return user_file_path(OVPN_FILES_DIR, username, ".ovpn");
}

std::string ccd_path(const std::string& username) {
  return user_file_path(CCD_DIR, username);
}

bool is_symlink(std::string_view path) {
  std::error_code error;
  // symlink_status() looks at the link itself, where status() would follow it. With the error code
  // a missing path throws nothing and gives false.
  return std::filesystem::is_symlink(std::filesystem::symlink_status(paths::real(path), error));
}

bool remove_user_file(std::string_view path) {
  std::error_code error;
  // remove() takes away a link and not its target. A missing file gives false with no error set,
  // so only a real failure reaches fail().
  bool removed = std::filesystem::remove(paths::real(path), error);
  if (error) fail(fmt::format("Cannot remove {}: {}", path, error.message()));
  return removed;
}

}  // namespace tarvo::agent
