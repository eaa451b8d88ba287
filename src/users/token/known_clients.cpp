#include "users/token/known_clients.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/ip_network.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"

namespace tarvo::users {
namespace {

// Hex digits of the digests kept: 128 bits each.
constexpr std::size_t kKnownDigestDigits = 32;

// Seen times a file may hold: the clock's seconds, never a value that is not a time.
constexpr double kKnownLatestSeen = 1e12;

// KNOWN_CLIENTS and its state; every function holds g_known_lock for its whole body.
std::mutex g_known_lock;
KnownTokenClients g_known_names;  // by name_key
bool g_known_changed = false;     // the memory holds what the file does not
// One load or save at a time, taken before g_known_lock; it guards the file's state below.
std::mutex g_known_save_lock;
bool g_known_file_unread = false;  // the file could not be read: it is not saved over
std::string g_known_file_back;     // how an unread file came back, told once it is written

std::string known_name_key(std::string_view username) {
  return crypto::sha256_hex(username).substr(0, kKnownDigestDigits);
}

bool still_known(const KnownTokenClient& client, double now) {
  return client.seen > now - TOKEN_KNOWN_CLIENT_SECONDS;
}

// The name's clients without those forgotten, the newest TOKEN_KNOWN_CLIENTS_PER_NAME of them.
void keep_newest(std::vector<KnownTokenClient>& clients, double now) {
  std::erase_if(clients, [&](const KnownTokenClient& c) { return !still_known(c, now); });
  if (clients.size() <= TOKEN_KNOWN_CLIENTS_PER_NAME) return;
  std::sort(clients.begin(), clients.end(),
            [](const KnownTokenClient& a, const KnownTokenClient& b) { return a.seen > b.seen; });
  clients.resize(TOKEN_KNOWN_CLIENTS_PER_NAME);
}

bool known_digest_text(const pyjson::Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == kKnownDigestDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The file's clients still remembered now; nullopt when there is no file. Throws when it
// exists but cannot be read or parsed.
std::optional<KnownTokenClients> read_known_file() {
  std::optional<std::string> text =
      files::read_own(TOKEN_KNOWN_CLIENTS_FILE, files::OWN_STORE_LIMIT);
  if (!text) return std::nullopt;
  return parse_known_token_clients(*text, timeutil::now());
}

// Takes the clients of a file into the memory: a client in both keeps its newer seen time and
// the file's as saved; then each name keeps its newest. Holds g_known_lock.
void take_in_known_clients(KnownTokenClients&& file, double now) {
  for (auto& [name, file_clients] : file) {
    std::vector<KnownTokenClient>& clients = g_known_names[name];
    for (KnownTokenClient& from_file : file_clients) {
      auto it = std::find_if(clients.begin(), clients.end(), [&](const KnownTokenClient& c) {
        return c.client == from_file.client && c.proof == from_file.proof;
      });
      if (it == clients.end()) {
        clients.push_back(std::move(from_file));
      } else {
        it->seen = std::max(it->seen, from_file.seen);
        it->saved = from_file.saved;
      }
    }
    keep_newest(clients, now);
  }
}

// Whether the file may be written: always, unless it could not be read, in which case it is
// looked at again. Gone or readable now, it is written from this save on, with what a mended
// file holds taken into the memory; still unreadable, it is left as it is. Holds
// g_known_save_lock.
bool known_file_writable() {
  if (!g_known_file_unread) return true;
  std::optional<KnownTokenClients> mended;
  try {
    mended = read_known_file();
  } catch (const std::exception&) {
    return false;  // as it was when first found, and logged then
  }
  g_known_file_unread = false;
  std::lock_guard lock(g_known_lock);
  if (mended) {
    std::size_t count = 0;
    for (const auto& [name, clients] : *mended) count += clients.size();
    g_known_file_back =
        fmt::format("was mended, and the clients it holds ({}) are taken in", count);
    take_in_known_clients(std::move(*mended), timeutil::now());
  } else {
    g_known_file_back = "was removed";
  }
  g_known_changed = true;  // the memory of this run goes to the file at once
  return true;
}

}  // namespace

std::string token_proof(std::string_view secret_key, std::string_view username,
                        std::string_view token) {
  // A token holds no line break, so the text names one (name, token) pair.
  std::string pair(username);
  pair += '\n';
  pair += token;
  // Under a key of its own, derived from the secret key: no cookie digest is ever a proof.
  const std::string key = crypto::hmac_sha256_hex(secret_key, "tarvo.known-token-client");
  return crypto::hmac_sha256_hex(key, pair).substr(0, kKnownDigestDigits);
}

KnownTokenClients parse_known_token_clients(std::string_view text, double now) {
  const pyjson::Json entries = pyjson::loads(text);
  if (!entries.is_array()) throw std::runtime_error("not a list");
  KnownTokenClients names;
  for (const pyjson::Json& entry : entries) {
    if (!entry.is_array() || entry.size() != 4 || !known_digest_text(entry[0]) ||
        !entry[1].is_string() || !known_digest_text(entry[2]) || !entry[3].is_number()) {
      throw std::runtime_error("an entry is not [name, client, proof, seen]");
    }
    const double seen = entry[3].get<double>();
    if (!(seen >= 0 && seen <= kKnownLatestSeen))
      throw std::runtime_error("a seen time out of range");
    names[entry[0].get<std::string>()].push_back(
        {entry[1].get<std::string>(), entry[2].get<std::string>(), seen, seen});
  }
  for (auto it = names.begin(); it != names.end();) {
    keep_newest(it->second, now);
    it = it->second.empty() ? names.erase(it) : std::next(it);
  }
  return names;
}

std::string known_token_clients_text(KnownTokenClients& names, double now) {
  std::string text = "[";
  for (auto it = names.begin(); it != names.end();) {
    keep_newest(it->second, now);
    for (KnownTokenClient& client : it->second) {
      if (text.size() > 1) text += ", ";
      text += '[';
      pyjson::append_string(text, it->first);
      text += ", ";
      pyjson::append_string(text, client.client);
      text += ", ";
      pyjson::append_string(text, client.proof);
      text += ", ";
      pyjson::append_integer(text, static_cast<std::int64_t>(std::floor(client.seen)));
      text += ']';
      client.saved = std::floor(client.seen);
    }
    it = it->second.empty() ? names.erase(it) : std::next(it);
  }
  return text + "]";
}

bool known_token_client(std::string_view remote_address, std::string_view username,
                        std::string_view proof) {
  std::lock_guard lock(g_known_lock);
  auto it = g_known_names.find(known_name_key(username));
  if (it == g_known_names.end()) return false;
  const std::string client = ipnet::client_network_text(remote_address);
  const double now = timeutil::now();
  return std::any_of(it->second.begin(), it->second.end(), [&](const KnownTokenClient& c) {
    return c.client == client && c.proof == proof && still_known(c, now);
  });
}

void remember_token_client(std::string_view remote_address, std::string_view username,
                           std::string_view proof) {
  std::lock_guard lock(g_known_lock);
  const double now = timeutil::now();
  std::vector<KnownTokenClient>& clients = g_known_names[known_name_key(username)];
  const std::string client = ipnet::client_network_text(remote_address);
  auto it = std::find_if(clients.begin(), clients.end(), [&](const KnownTokenClient& c) {
    return c.client == client && c.proof == proof;
  });
  if (it != clients.end()) {
    it->seen = std::max(it->seen, now);
    if (it->saved == KnownTokenClient::NOT_SAVED ||
        it->seen - it->saved >= TOKEN_KNOWN_CLIENT_REWRITE_SECONDS) {
      g_known_changed = true;
    }
    return;
  }
  std::erase_if(clients, [&](const KnownTokenClient& c) { return !still_known(c, now); });
  if (clients.size() >= TOKEN_KNOWN_CLIENTS_PER_NAME) {
    clients.erase(std::min_element(clients.begin(), clients.end(),
                                   [](auto& a, auto& b) { return a.seen < b.seen; }));
  }
  clients.push_back({client, std::string(proof), now, KnownTokenClient::NOT_SAVED});
  g_known_changed = true;
}

void load_known_token_clients() {
  std::lock_guard save(g_known_save_lock);
  std::lock_guard lock(g_known_lock);
  g_known_names.clear();
  g_known_changed = false;
  g_known_file_unread = false;
  g_known_file_back.clear();
  try {
    if (std::optional<KnownTokenClients> names = read_known_file()) {
      g_known_names = std::move(*names);
    }
  } catch (const std::exception& e) {
    g_known_file_unread = true;
    log::error(
        "The known token clients of {} could not be read ({}): they are kept in memory "
        "only until the file is mended or removed",
        TOKEN_KNOWN_CLIENTS_FILE, e.what());
  }
}

bool save_known_token_clients() {
  std::lock_guard save(g_known_save_lock);
  if (!known_file_writable()) return false;
  std::string text;
  {
    std::lock_guard lock(g_known_lock);
    if (!g_known_changed) return false;
    text = known_token_clients_text(g_known_names, timeutil::now());
    g_known_changed = false;
  }
  try {
    files::replace(TOKEN_KNOWN_CLIENTS_FILE, text, 0600);
    if (!g_known_file_back.empty()) {
      log::info("The known token clients are saved to {} again: the file that could not be read {}",
                TOKEN_KNOWN_CLIENTS_FILE, g_known_file_back);
      g_known_file_back.clear();
    }
    return true;
  } catch (const std::exception& e) {
    log::error("The known token clients were not saved to {}: {}", TOKEN_KNOWN_CLIENTS_FILE,
               e.what());
    std::lock_guard lock(g_known_lock);
    g_known_changed = true;
    return false;
  }
}

KnownTokenClientsKeeper::KnownTokenClientsKeeper() {
  load_known_token_clients();
  thread_.start(
      [this] {
        while (thread_.wait_for(TOKEN_KNOWN_CLIENTS_SAVE_SECONDS)) save_known_token_clients();
      },
      "known clients writer");
}

void KnownTokenClientsKeeper::stop() {
  if (stopped_) return;
  stopped_ = true;
  thread_.stop();
  save_known_token_clients();
}

std::size_t known_token_client_count() {
  std::lock_guard lock(g_known_lock);
  std::size_t count = 0;
  for (const auto& [name, clients] : g_known_names) count += clients.size();
  return count;
}

void forget_known_token_clients() {
  std::lock_guard lock(g_known_lock);
  g_known_names.clear();
  g_known_changed = false;
}

}  // namespace tarvo::users
