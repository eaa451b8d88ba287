/*
 * Carries out the panel's user commands on the node: storing profiles and CCD files, switching a
 * user off and on, and removing a user. Each handler first gets a checked user name, builds its
 * paths from it, and answers through done() or fail(). Whatever writes or removes a CCD file holds
 * that user's lock, so a read and rewrite cannot lose another command's change. Disabling and full
 * removal go on past a failed step, end the user's sessions and only then report the failure.
 */
#include "agent/user_commands.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/status.hpp"
#include "agent/user_files.hpp"
#include "agent/user_sessions.hpp"
#include "agent/wg_user_peers.hpp"
#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/l2tp_cisco/ppp_files.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

// One lock per user around the read and rewrite of the user's CCD file.
exec::KeyLocks& ccd_locks() {
  static exec::KeyLocks locks;
  return locks;
}

// Only the first word counts, and a comment sign also ends it: "  disable # late" is cut to
// "disable" and matches, while "disabled" does not, and "#disable" is cut to an empty text.
bool is_disable_line(std::string_view line) {
  std::string text = pytext::strip(line);
  size_t end = text.find_first_of(" \t#;");
  return std::string_view(text).substr(0, end) == "disable";
}

// The CCD file's text; "" when it is missing or a symbolic link (never read through).
std::optional<std::string> read_ccd(const std::string& path) {
  // A link counts as no file, so set_disabled() builds the new text from nothing and writes it in
  // place of the link.
  if (is_symlink(path)) return std::nullopt;
  return files::read_locked(path, files::LockMode::shared, true);
}

void write_ccd(const std::string& path, std::string_view text) {
  files::ensure_dir(CCD_DIR, 0755);
  files::replace(path, text, 0644);
}

Json upload_ovpn(const Json& command) {
  std::string username = user_field(command);
  std::string content = text_field_of(command, "ovpn_content");
  files::ensure_dir(OVPN_FILES_DIR, 0700);
  // The mode keeps the profile readable by its owner only.
  files::replace(ovpn_profile_path(username), content, 0600);
  return done(fmt::format("Profile of {} stored", username));
}

Json upload_ccd(const Json& command) {
  std::string username = user_field(command);
  std::string content = text_field_of(command, "content");
  // Taken after the fields are checked, so a refused command never waits for the lock.
  auto guard = ccd_locks().lock(username);
  write_ccd(ccd_path(username), content);
  return done(fmt::format("CCD file of {} stored", username));
}

Json delete_ccd(const Json& command) {
  std::string username = user_field(command);
  auto guard = ccd_locks().lock(username);
  bool removed = remove_user_file(ccd_path(username));
  return done(removed ? fmt::format("CCD file of {} removed", username)
                      : fmt::format("{} has no CCD file", username));
}

// Sets or clears the disable directive; true when the file was written. A missing file is made
// either way: the servers' client-config-dir admits only the clients that have one.
bool set_disabled(const std::string& username, bool disabled) {
  auto guard = ccd_locks().lock(username);
  const std::string path = ccd_path(username);
  std::optional<std::string> text = read_ccd(path);
  std::string wanted = ccd_with_disable(text.value_or(""), disabled);
  // An existing file that already reads as wanted is left alone. A missing one is written even
  // when the wanted text is empty, which is why text itself is tested and not just its content.
  if (text && *text == wanted) return false;
  write_ccd(path, wanted);
  return true;
}

Json enable_user(const Json& command) {
  std::string username = user_field(command);
  bool changed = set_disabled(username, false);
  return done(changed ? fmt::format("{} enabled", username)
                      : fmt::format("{} is not disabled", username));
}

Json disable_user(const Json& command) {
  std::string username = user_field(command);
  // The sessions end also when the CCD file cannot be written.
  std::string error;
  try {
    // The result is not needed: a user who was already disabled may still have live sessions, and
    // these are ended below either way.
    set_disabled(username, true);
  } catch (const std::exception& e) {
    error = e.what();
  }
  int ended = end_user_sessions(username);
  if (!error.empty())
    fail(fmt::format("Sessions of {} ended; CCD file not written: {}", username, error));
  log::info("Disabled {} on this node ({} session steps)", log::shown(username), ended);
  return done(fmt::format("{} disabled", username));
}

Json delete_user_completely(const Json& command) {
  std::string username = user_field(command);
  std::vector<std::string> failed;
  // Runs one removal and notes its name when it returns false or throws, so that one failure does
  // not keep the later steps from running. The steps that return true whatever they removed can
  // fail only by throwing; having nothing to remove is success for them.
  auto attempt = [&](const char* what, auto&& fn) {
    try {
      if (!fn()) failed.emplace_back(what);
    } catch (const std::exception& e) {
      log::warning("Removing the {} of {} failed: {}", what, log::shown(username), e.what());
      failed.emplace_back(what);
    }
  };
  attempt("CCD file", [&] {
    // The guard lives inside this step, so the CCD lock is released before the slower removals and
    // the end of the sessions.
    auto guard = ccd_locks().lock(username);
    remove_user_file(ccd_path(username));
    return true;
  });
  attempt("profile", [&] {
    remove_user_file(ovpn_profile_path(username));
    return true;
  });
  // A node without the L2TP or Cisco service has no file to take the user out of; none is made.
  attempt("L2TP entry", [&] {
    // A missing file makes the left side true, and the delete call after it is not made.
    return !l2tp_cisco::path_exists(l2tp_cisco::L2TP_CHAP_SECRETS_PATH) ||
           l2tp_cisco::manage_l2tp_user_local_single(username, std::nullopt, "delete");
  });
  attempt("Cisco entry", [&] {
    return !l2tp_cisco::path_exists(l2tp_cisco::CISCO_OCPASSWD_PATH) ||
           l2tp_cisco::manage_cisco_user_local_single(username, std::nullopt, "delete");
  });
  attempt("wg1 peer", [&] {
    wg_remove_user_peers(WG_PRIMARY_IFACE, username, "");
    return true;
  });
  // Comes after the removals, so a client that reconnects once its session ends no longer finds
  // the entries that were removed.
  end_user_sessions(username);
  if (!failed.empty()) {
    std::string list;
    for (const std::string& what : failed) list += (list.empty() ? "" : ", ") + what;
    fail(fmt::format("{} removed in part; not removed: {}", username, list));
  }
  log::info("Removed {} from this node", log::shown(username));
  return done(fmt::format("{} removed", username));
}

}  // namespace

// Copies the text line by line with the line ends kept, so all other directives stay byte for
// byte. Switching on keeps the first "disable" line where it stands and drops repeats; switching
// off drops them all. Applying the same switch twice gives the same text, which set_disabled()
// relies on to skip a needless write.
std::string ccd_with_disable(std::string_view text, bool disabled) {
  std::string out;
  bool has = false;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    if (is_disable_line(line)) {
      if (!disabled || has) continue;
      has = true;
    }
    out += line;
  }
  if (disabled && !has) {
    // Without this, "push x" with no line end would become "push xdisable"; with it the result is
    // "push x", then "disable" on its own line. An empty text gets no blank line in front.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "disable\n";
  }
  return out;
}

void add_user_commands(CommandRegistry& registry) {
  registry.add("upload_ovpn", upload_ovpn);
  registry.add("upload_ccd", upload_ccd);
  registry.add("delete_ccd", delete_ccd);
  registry.add("enable_user", enable_user);
  registry.add("disable_user", disable_user);
  registry.add("delete_user_completely", delete_user_completely);
}

}  // namespace tarvo::agent
