#include "web/sub_admins/user_removal.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "users/client_file_removal.hpp"
#include "users/disable.hpp"

namespace tarvo::web {
namespace {

std::mutex g_hook_mutex;
SubAdminDisableHook g_hook;

SubAdminDisableHook current_hook() {
  std::lock_guard<std::mutex> held(g_hook_mutex);
  return g_hook;
}

// disable_one_user: one user's run on the pool.
void disable_one_user(db::Database& db, httpclient::Client& node_session,
                      const SubAdminDisableHook& hook, const std::string& username) {
  try {
    const std::function<void()> disable = [&] {
      users::disable_user_completely(db, node_session, username);
    };
    if (hook) {
      hook(username, disable);
    } else {
      disable();
    }
  } catch (const std::exception& e) {
    log::error("Error disabling user {}: {}", log::shown(username), e.what());
  }
}

}  // namespace

void set_sub_admin_disable_hook(SubAdminDisableHook hook) {
  std::lock_guard<std::mutex> held(g_hook_mutex);
  g_hook = std::move(hook);
}

void disable_users_in_parallel(db::Database& db, httpclient::Client& node_session,
                               const std::vector<std::string>& usernames, std::size_t pool) {
  log::info("🔄 Disabling {} users in parallel...", usernames.size());
  const SubAdminDisableHook hook = current_hook();
  std::vector<std::function<void()>> runs;
  runs.reserve(usernames.size());
  for (const std::string& username : usernames) {
    runs.emplace_back([&db, &node_session, &hook, &username] {
      disable_one_user(db, node_session, hook, username);
    });
  }
  exec::run_bounded(pool, std::move(runs));
  log::info("✅ All {} users disabled.", usernames.size());
}

void remove_client_profiles(const std::vector<std::string>& usernames) {
  users::remove_files_with_xargs(users::client_file_paths(usernames, users::ClientFiles::profile));
}

}  // namespace tarvo::web
