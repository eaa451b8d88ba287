#include "protocols/l2tp_cisco/active_l2tp_users.hpp"

#include <filesystem>
#include <stdexcept>

#include "base/files.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"

namespace tarvo::l2tp_cisco {
namespace {

std::string checked_utf8(std::string text) {
  if (!pytext::is_utf8(text)) {
    throw std::runtime_error(std::string("'utf-8' codec can't decode ") + ACTIVE_L2TP_USERS_PATH);
  }
  return text;
}

}  // namespace

std::optional<std::string> read_active_l2tp_users() {
  return files::read_own_locked(ACTIVE_L2TP_USERS_PATH);
}

bool active_l2tp_users_exists() {
  std::error_code ec;
  return std::filesystem::exists(paths::real(ACTIVE_L2TP_USERS_PATH), ec);
}

std::string read_active_l2tp_text() {
  std::optional<std::string> text = read_active_l2tp_users();
  if (!text) {
    throw std::runtime_error(std::string("[Errno 2] No such file or directory: '") +
                             ACTIVE_L2TP_USERS_PATH + "'");
  }
  return checked_utf8(std::move(*text));
}

std::vector<std::string_view> split_colon(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t pos; (pos = text.find(':', start)) != std::string_view::npos; start = pos + 1) {
    fields.push_back(text.substr(start, pos - start));
  }
  fields.push_back(text.substr(start));
  return fields;
}

size_t remove_active_l2tp_user_lines(const std::string& username) {
  const std::string prefix = username + ":";
  size_t removed = 0;
  files::rewrite(ACTIVE_L2TP_USERS_PATH,
                 [&](std::string_view old) {
                   std::string text = checked_utf8(std::string(old));
                   std::string kept;
                   removed = 0;
                   for (std::string_view line : pytext::split_lines_keepends(text)) {
                     if (line.starts_with(prefix)) {
                       ++removed;
                     } else {
                       kept += line;
                     }
                   }
                   return removed == 0 ? text : kept;
                 },
                 {.no_follow = true});
  return removed;
}

}  // namespace tarvo::l2tp_cisco
