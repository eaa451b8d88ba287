#include "web/settings/admin_credentials.hpp"

#include <vector>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "core/panel_paths.hpp"
#include "core/panel_restart.hpp"
#include "core/panel_unit.hpp"
#include "http/error.hpp"
#include "http/session.hpp"

namespace tarvo::web {
namespace {

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 32) return true;
  }
  return false;
}

bool acceptable_password(std::string_view text) {
  return !text.empty() && !has_control_character(text);
}

const std::string& form_field(http::Request& request, const char* name) {
  const std::string* value = request.form().get(name);
  if (!value) http::abort(400);
  return *value;
}

http::Response refuse(http::Request& request, const char* message) {
  http::flash(request, message, "error");
  return http::Response::redirect(core::panel_url());
}

http::Response stored(http::Request& request, const char* message) {
  http::flash(request, message, "success");
  core::delayed_restart();
  return http::Response::redirect(core::panel_url("login"));
}

bool is_section_header(std::string_view line) {
  return pytext::strip(line).starts_with("[");
}

}  // namespace

std::string unit_with_credentials(const std::string& unit,
                                  const std::optional<std::string>& username,
                                  const std::optional<std::string>& password) {
  const bool new_name = username && !username->empty();
  const bool new_password = password && !password->empty();
  bool name_seen = false, password_seen = false;
  std::vector<std::string> lines;
  // Where the lines that the unit lacks go: after the last line of its last [Service] section.
  std::optional<size_t> service_end;
  bool in_service = false;
  bool last_ended = true;
  for (std::string_view raw : pytext::split_lines_keepends(unit)) {
    std::string line(pytext::rstrip(raw, "\r\n"));
    last_ended = line.size() != raw.size();
    if (is_section_header(line)) in_service = pytext::strip(line) == "[Service]";
    if (line.starts_with(ADMIN_USERNAME_LINE) && new_name) {
      line = ADMIN_USERNAME_LINE + *username;
      name_seen = last_ended = true;
    } else if (line.starts_with(ADMIN_PASSWORD_LINE) && new_password) {
      line = ADMIN_PASSWORD_LINE + *password;
      password_seen = last_ended = true;
    }
    lines.push_back(std::move(line));
    if (in_service && !pytext::strip(lines.back()).empty()) service_end = lines.size();
  }
  std::vector<std::string> missing;
  if (new_name && !name_seen) missing.push_back(ADMIN_USERNAME_LINE + *username);
  if (new_password && !password_seen) missing.push_back(ADMIN_PASSWORD_LINE + *password);
  if (!missing.empty()) {
    if (!service_end) {
      service_end = lines.size() + 1;
      lines.push_back("[Service]");
    }
    if (*service_end == lines.size()) last_ended = true;
    lines.insert(lines.begin() + static_cast<long>(*service_end), missing.begin(), missing.end());
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || last_ended) out += '\n';
  }
  return out;
}

void update_systemd_service_env(const std::optional<std::string>& username,
                                const std::optional<std::string>& password) {
  core::rewrite_panel_unit(
      [&](const std::string& unit) { return unit_with_credentials(unit, username, password); },
      {.mode = 0600, .write_unchanged = true});
}

bool acceptable_admin_username(std::string_view name) {
  return acceptable_password(name) && name.find_first_of(" \"'\\%") == std::string_view::npos;
}

http::Response change_username(http::Request& request, const MainAdminCredentials& running) {
  const std::string& name = form_field(request, "new_username");
  if (!core::panel_unit_exists()) return refuse(request, core::PANEL_UNIT_MISSING_MESSAGE);
  if (!acceptable_admin_username(name)) return refuse(request, USERNAME_REFUSED_MESSAGE);
  update_systemd_service_env(name, running.password_hash);
  return stored(request, USERNAME_CHANGED_MESSAGE);
}

http::Response change_password(http::Request& request, const MainAdminCredentials& running) {
  const std::string& password = form_field(request, "new_password");
  const std::string& confirm = form_field(request, "confirm_password");
  if (!core::panel_unit_exists()) return refuse(request, core::PANEL_UNIT_MISSING_MESSAGE);
  if (password != confirm) return refuse(request, PASSWORDS_DIFFER_MESSAGE);
  if (!acceptable_password(password)) return refuse(request, PASSWORD_REFUSED_MESSAGE);
  update_systemd_service_env(running.username, crypto::sha256_hex(password));
  return stored(request, PASSWORD_CHANGED_MESSAGE);
}

}  // namespace tarvo::web
