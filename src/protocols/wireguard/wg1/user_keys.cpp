#include "protocols/wireguard/wg1/user_keys.hpp"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "protocols/wireguard/wg1/install.hpp"

namespace tarvo::wireguard {
namespace {

db::Value text_value(const std::optional<std::string>& v) {
  return v ? db::Value{*v} : db::Value{std::monostate{}};
}

void write_credentials(db::UnitOfWork& uow, const core::User& user) {
  db::execute(uow,
              "UPDATE " + db::quote_identifier("user") +
                  " SET wg1_private_key = :k, wg1_public_key = :p, wg1_ip = :ip WHERE id = :id",
              {{"k", text_value(user.wg1_private_key)},
               {"p", text_value(user.wg1_public_key)},
               {"ip", text_value(user.wg1_ip)},
               {"id", user.id}});
}

std::string key_output(const std::vector<std::string>& argv,
                       std::optional<std::string> input = std::nullopt) {
  proc::Result r = proc::run(argv, {.input = std::move(input), .timeout = WG1_KEY_COMMAND_TIMEOUT});
  if (!r.ok()) {
    std::string why = !r.error.empty() ? r.error
                                       : "exit status " + std::to_string(r.exit_code) +
                                             (r.err.empty() ? "" : ": " + pytext::strip(r.err));
    throw std::runtime_error("'" + argv[0] + " " + argv[1] + "' failed: " + why);
  }
  return pytext::strip(pytext::decode_replace(r.out));
}

bool empty(const std::optional<std::string>& v) {
  return !v || v->empty();
}

bool complete(const core::User& user) {
  return !empty(user.wg1_private_key) && !empty(user.wg1_public_key) && !empty(user.wg1_ip) &&
         !pytext::strip(*user.wg1_private_key).empty() &&
         !pytext::strip(*user.wg1_public_key).empty();
}

// Serialises the makers of a user's key pair and address (taken before the allocation lock).
std::mutex& credentials_lock() {
  static std::mutex lock;
  return lock;
}

// The stored key pair and address of the user's row, where the row holds them.
void take_stored_credentials(db::UnitOfWork& uow, core::User& user) {
  std::vector<db::Row> rows = db::query(uow,
                                        "SELECT wg1_private_key, wg1_public_key, wg1_ip FROM " +
                                            db::quote_identifier("user") + " WHERE id = :id",
                                        {{"id", user.id}});
  if (rows.empty()) return;
  const db::Row& row = rows.front();
  const auto& key = row["wg1_private_key"];
  const auto& pub = row["wg1_public_key"];
  if (key && !pytext::strip(*key).empty() && pub && !pytext::strip(*pub).empty()) {
    user.wg1_private_key = key;
    user.wg1_public_key = pub;
  }
  if (const auto& ip = row["wg1_ip"]; ip && !ip->empty()) user.wg1_ip = ip;
}

// Gives the user an address under the allocation lock. False after a logged failure.
bool assign_address(db::UnitOfWork& uow, core::User& user) {
  std::lock_guard lock(wg1_ip_generation_lock());
  try {
    core::Json settings = core::load_settings();
    std::string subnet = WG1_DEFAULT_SUBNET;
    if (auto it = settings.find("wg1_subnet"); it != settings.end()) subnet = pytext::str(*it);
    std::optional<Ipv4Network> net = parse_ipv4_network(subnet);
    if (!net) throw std::invalid_argument("'" + subnet + "' does not appear to be an IPv4 network");
    // Work read in an older snapshot would hide addresses committed since: what is pending is
    // committed first, so the read below sees every address handed out so far.
    if (uow.in_transaction()) uow.commit();
    std::unordered_set<std::string> used;
    for (const db::Row& row : db::query(uow, "SELECT wg1_ip FROM " + db::quote_identifier("user") +
                                                 " WHERE wg1_ip IS NOT NULL")) {
      if (const auto& ip = row["wg1_ip"]) used.insert(*ip);
    }
    for (uint64_t a = net->first_host(); a <= net->last_host(); ++a) {
      std::string text = ipv4_text(static_cast<uint32_t>(a));
      if (used.count(text) || text == WG1_SERVER_ADDRESS) continue;
      user.wg1_ip = text;
      write_credentials(uow, user);
      uow.commit();
      return true;
    }
    log::error("❌ WireGuard IP Pool is FULL!");
    return false;
  } catch (const std::exception& e) {
    user.wg1_ip.reset();
    log::error("Error calculating WG IP: {}", e.what());
    return false;
  }
}

}  // namespace

std::mutex& wg1_ip_generation_lock() {
  static std::mutex lock;
  return lock;
}

bool ensure_user_wg1_credentials(db::UnitOfWork& uow, core::User& user) {
  try {
    if (complete(user)) return true;
    // One maker at a time, from what the row holds now: a row read before another request
    // (the creation's background sync, the user's first download) gave it its credentials
    // takes those, instead of new ones written over the peer already on the server.
    std::lock_guard lock(credentials_lock());
    if (uow.in_transaction()) uow.commit();
    take_stored_credentials(uow, user);
    if (complete(user)) return true;
    ensure_wireguard_main_installed(false);
    bool changed = false;
    if (empty(user.wg1_private_key) || empty(user.wg1_public_key)) {
      std::string private_key = key_output({"wg", "genkey"});
      std::string public_key = key_output({"wg", "pubkey"}, private_key);
      user.wg1_private_key = private_key;
      user.wg1_public_key = public_key;
      changed = true;
    }
    if (empty(user.wg1_ip)) {
      // The address is committed together with the keys.
      if (!assign_address(uow, user)) return false;
      return true;
    }
    if (changed) {
      write_credentials(uow, user);
      uow.commit();
    }
    return true;
  } catch (const std::exception& e) {
    log::error("Error ensuring WG credentials for {}: {}", log::shown(user.username), e.what());
    return false;
  }
}

std::optional<std::string> wg1_next_ip(db::UnitOfWork& uow) {
  std::unordered_set<std::string> used;
  for (const db::Row& row : db::query(
           uow, "SELECT wg1_ip FROM " + db::quote_identifier("user") + " WHERE enable_wg1 = :on",
           {{"on", true}})) {
    if (const auto& ip = row["wg1_ip"]) {
      std::string text = pytext::strip(*ip);
      if (!text.empty()) used.insert(text);
    }
  }
  for (int c = 0; c <= 255; ++c) {
    for (int d = 2; d <= 254; ++d) {
      std::string candidate = "10.201." + std::to_string(c) + "." + std::to_string(d);
      if (!used.count(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace tarvo::wireguard
