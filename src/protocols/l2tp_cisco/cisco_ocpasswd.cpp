#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"

#include <crypt.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"

namespace tarvo::l2tp_cisco {
namespace {

constexpr std::string_view kSaltChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";

// The line of a user, or "" when the change leaves the user without one.
std::string new_entry(const std::string& username, const FileOp& op) {
  if (op.action == "delete" || !op.password || op.password->empty()) return "";
  return username + ":*:" + ocpasswd_hash(*op.password) + "\n";
}

}  // namespace

std::string ocpasswd_hash(std::string_view password) {
  std::string setting = "$6$" + crypto::random_text(16, kSaltChars);
  std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* hashed = ::crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (!hashed || hashed[0] != '$') throw std::runtime_error("crypt failed to hash the password");
  return hashed;
}

bool manage_cisco_user_local_single(const std::string& username,
                                    const std::optional<std::string>& password,
                                    const std::string& action) {
  if (FileOpCollector* collector = active_file_collector();
      collector && is_deferred_action(action)) {
    // A change that the file would refuse fails now, where its caller can tell.
    if (auto why = change_refusal(username, password, action, false, true)) {
      log::error("❌ Critical Error managing Cisco user {}: {}", log::shown(username), *why);
      return false;
    }
    collector->cisco.record(username,
                            {.action = action,
                             .password = password,
                             .ticket = claim_pending_change(CISCO_OCPASSWD_PATH, username)});
    return true;
  }
  drop_pending_change(CISCO_OCPASSWD_PATH, username);
  return write_cisco_change(username, {.action = action, .password = password});
}

bool write_cisco_change(const std::string& username, const FileOp& op) {
  try {
    if (auto why = change_refusal(username, op.password, op.action, false, true)) {
      log::error("❌ Critical Error managing Cisco user {}: {}", log::shown(username), *why);
      return false;
    }
    const std::string prefix = username + ":";
    const bool remove = op.action == "delete";
    const std::string entry = new_entry(username, op);
    rewrite_credential_file(CISCO_OCPASSWD_PATH, "", [&](std::vector<std::string> lines) {
      // Overtaken by a later change of the user: that one stands.
      if (!is_latest_change(CISCO_OCPASSWD_PATH, username, op.ticket)) return lines;
      std::vector<std::string> out;
      out.reserve(lines.size() + 1);
      bool found = false;
      for (std::string& line : lines) {
        if (is_blank(line)) continue;
        if (!line.starts_with(prefix)) {
          out.push_back(std::move(line));
          continue;
        }
        found = true;
        if (!remove && !entry.empty()) out.push_back(entry);
      }
      if (!remove && !found && !entry.empty()) append_entry(out, entry);
      return out;
    });
    return true;
  } catch (const std::exception& e) {
    log::error("❌ Critical Error managing Cisco user {}: {}", log::shown(username), e.what());
    return false;
  }
}

bool bulk_manage_cisco_users_local(const FileOpMap& ops) {
  try {
    if (bulk_changes_refused(ops, false, "Cisco", true)) return false;
    struct Planned {
      const std::string* username = nullptr;
      std::uint64_t ticket = 0;
      bool remove = false;
      std::string entry{};
      bool found = false;
      bool overtaken = false;
    };
    std::vector<Planned> planned;
    std::unordered_map<std::string, size_t> by_user;
    planned.reserve(ops.size());
    by_user.reserve(ops.size());
    for (const auto& [username, op] : ops) {
      by_user.emplace(username, planned.size());
      planned.push_back({.username = &username,
                         .ticket = op.ticket,
                         .remove = op.action == "delete",
                         .entry = new_entry(username, op)});
    }
    rewrite_credential_file(CISCO_OCPASSWD_PATH, "", [&](std::vector<std::string> lines) {
      // A change overtaken by a later one of the same user leaves the user's lines alone.
      for (Planned& p : planned) {
        p.found = false;
        p.overtaken = !is_latest_change(CISCO_OCPASSWD_PATH, *p.username, p.ticket);
      }
      std::vector<std::string> out;
      out.reserve(lines.size() + planned.size());
      for (std::string& line : lines) {
        if (is_blank(line)) continue;
        size_t colon = line.find(':');
        auto it = colon == std::string::npos ? by_user.end() : by_user.find(line.substr(0, colon));
        if (it == by_user.end() || planned[it->second].overtaken) {
          out.push_back(std::move(line));
          continue;
        }
        Planned& p = planned[it->second];
        p.found = true;
        if (!p.remove && !p.entry.empty()) out.push_back(p.entry);
      }
      for (const Planned& p : planned)
        if (!p.remove && !p.found && !p.overtaken && !p.entry.empty()) append_entry(out, p.entry);
      return out;
    });
    return true;
  } catch (const std::exception& e) {
    log::error("Error in bulk Cisco file update: {}", e.what());
    return false;
  }
}

}  // namespace tarvo::l2tp_cisco
