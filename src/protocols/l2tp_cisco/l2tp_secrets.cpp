#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

#include <cstdint>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"

namespace tarvo::l2tp_cisco {
namespace {

std::string quoted(const std::string& username) {
  return "\"" + username + "\"";
}

std::string secrets_line(const std::string& username, const std::optional<std::string>& password) {
  return quoted(username) + " l2tpd \"" + password.value_or("") + "\" *\n";
}

bool is_entry(std::string_view line) {
  std::string_view field = first_field(line);
  return !field.empty() && !field.starts_with('#');
}

}  // namespace

bool manage_l2tp_user_local_single(const std::string& username,
                                   const std::optional<std::string>& password,
                                   const std::string& action) {
  if (FileOpCollector* collector = active_file_collector();
      collector && is_deferred_action(action)) {
    // A change that the file would refuse fails now, where its caller can tell.
    if (auto why = change_refusal(username, password, action, true)) {
      log::error("Error managing local L2TP user {}: {}", log::shown(username), *why);
      return false;
    }
    collector->l2tp.record(username,
                           {.action = action,
                            .password = password,
                            .ticket = claim_pending_change(L2TP_CHAP_SECRETS_PATH, username)});
    return true;
  }
  drop_pending_change(L2TP_CHAP_SECRETS_PATH, username);
  return write_l2tp_change(username, {.action = action, .password = password});
}

bool write_l2tp_change(const std::string& username, const FileOp& op) {
  try {
    if (auto why = change_refusal(username, op.password, op.action, true)) {
      log::error("Error managing local L2TP user {}: {}", log::shown(username), *why);
      return false;
    }
    const std::string key = quoted(username);
    const std::string target = secrets_line(username, op.password);
    const bool remove = op.action == "delete";
    rewrite_credential_file(L2TP_CHAP_SECRETS_PATH, L2TP_CHAP_SECRETS_HEADER,
                            [&](std::vector<std::string> lines) {
                              // Overtaken by a later change of the user: that one stands.
                              if (!is_latest_change(L2TP_CHAP_SECRETS_PATH, username, op.ticket))
                                return lines;
                              std::vector<std::string> out;
                              out.reserve(lines.size() + 1);
                              bool found = false;
                              for (std::string& line : lines) {
                                if (!is_entry(line) || !starts_with_field(line, key)) {
                                  out.push_back(std::move(line));
                                  continue;
                                }
                                found = true;
                                if (!remove) out.push_back(target);
                              }
                              if (!remove && !found) append_entry(out, target);
                              return out;
                            });
    return true;
  } catch (const std::exception& e) {
    log::error("Error managing local L2TP user {}: {}", log::shown(username), e.what());
    return false;
  }
}

bool bulk_manage_l2tp_users_local(const FileOpMap& ops) {
  try {
    if (bulk_changes_refused(ops, true, "L2TP")) return false;
    struct Planned {
      const std::string* username = nullptr;
      std::uint64_t ticket = 0;
      bool remove = false;
      std::string target{};
      bool found = false;
      bool overtaken = false;
    };
    std::vector<Planned> planned;
    std::unordered_map<std::string, size_t> by_key;
    // Names with whitespace in them (an older database's) are not one field of the line.
    std::vector<std::pair<std::string, size_t>> spaced;
    planned.reserve(ops.size());
    by_key.reserve(ops.size());
    for (const auto& [username, op] : ops) {
      std::string key = quoted(username);
      if (first_field(key).size() != key.size()) spaced.emplace_back(key, planned.size());
      by_key.emplace(std::move(key), planned.size());
      planned.push_back({.username = &username,
                         .ticket = op.ticket,
                         .remove = op.action == "delete",
                         .target = secrets_line(username, op.password)});
    }
    auto planned_of = [&](const std::string& line) -> Planned* {
      if (!is_entry(line)) return nullptr;
      if (auto it = by_key.find(std::string(first_field(line))); it != by_key.end())
        return &planned[it->second];
      for (const auto& [key, index] : spaced)
        if (starts_with_field(line, key)) return &planned[index];
      return nullptr;
    };
    rewrite_credential_file(
        L2TP_CHAP_SECRETS_PATH, L2TP_CHAP_SECRETS_HEADER, [&](std::vector<std::string> lines) {
          // A change overtaken by a later one of the same user leaves the user's lines alone.
          for (Planned& p : planned) {
            p.found = false;
            p.overtaken = !is_latest_change(L2TP_CHAP_SECRETS_PATH, *p.username, p.ticket);
          }
          std::vector<std::string> out;
          out.reserve(lines.size() + planned.size());
          for (std::string& line : lines) {
            Planned* p = planned_of(line);
            if (!p || p->overtaken) {
              out.push_back(std::move(line));
              continue;
            }
            p->found = true;
            if (!p->remove) out.push_back(p->target);
          }
          for (const Planned& p : planned)
            if (!p.remove && !p.found && !p.overtaken) append_entry(out, p.target);
          return out;
        });
    return true;
  } catch (const std::exception& e) {
    log::error("Error in bulk L2TP file update: {}", e.what());
    return false;
  }
}

}  // namespace tarvo::l2tp_cisco
