#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

#include <exception>
#include <string_view>
#include <unordered_map>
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
    collector->l2tp.record(username, {.action = action, .password = password});
    return true;
  }
  try {
    if (auto why = change_refusal(username, password, action, true)) {
      log::error("Error managing local L2TP user {}: {}", shown_user(username), *why);
      return false;
    }
    const std::string key = quoted(username);
    const std::string target = secrets_line(username, password);
    const bool remove = action == "delete";
    rewrite_credential_file(L2TP_CHAP_SECRETS_PATH, L2TP_CHAP_SECRETS_HEADER,
                            [&](std::vector<std::string> lines) {
                              std::vector<std::string> out;
                              out.reserve(lines.size() + 1);
                              bool found = false;
                              for (std::string& line : lines) {
                                if (!is_entry(line) || first_field(line) != key) {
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
    log::error("Error managing local L2TP user {}: {}", shown_user(username), e.what());
    return false;
  }
}

bool bulk_manage_l2tp_users_local(const FileOpMap& ops) {
  try {
    if (bulk_changes_refused(ops, true, "L2TP")) return false;
    struct Planned {
      bool remove = false;
      std::string target{};
      bool found = false;
    };
    std::vector<Planned> planned;
    std::unordered_map<std::string, size_t> by_key;
    planned.reserve(ops.size());
    by_key.reserve(ops.size());
    for (const auto& [username, op] : ops) {
      by_key.emplace(quoted(username), planned.size());
      planned.push_back(
          {.remove = op.action == "delete", .target = secrets_line(username, op.password)});
    }
    rewrite_credential_file(
        L2TP_CHAP_SECRETS_PATH, L2TP_CHAP_SECRETS_HEADER, [&](std::vector<std::string> lines) {
          for (Planned& p : planned) p.found = false;
          std::vector<std::string> out;
          out.reserve(lines.size() + planned.size());
          for (std::string& line : lines) {
            auto it = is_entry(line) ? by_key.find(std::string(first_field(line))) : by_key.end();
            if (it == by_key.end()) {
              out.push_back(std::move(line));
              continue;
            }
            Planned& p = planned[it->second];
            p.found = true;
            if (!p.remove) out.push_back(p.target);
          }
          for (const Planned& p : planned)
            if (!p.remove && !p.found) append_entry(out, p.target);
          return out;
        });
    return true;
  } catch (const std::exception& e) {
    log::error("Error in bulk L2TP file update: {}", e.what());
    return false;
  }
}

}  // namespace tarvo::l2tp_cisco
