#pragma once
// The clients that presented a name's right token, which the token limits still check past the
// name's ceiling. Each name keeps its own TOKEN_KNOWN_CLIENTS_PER_NAME newest clients (an IPv4
// address or an IPv6 /64, with the token it presented), so that no traffic of another name can
// push one of them out; a client is remembered for TOKEN_KNOWN_CLIENT_SECONDS after it was last
// seen, on the wall clock.
//
// The memory outlives a restart in TOKEN_KNOWN_CLIENTS_FILE (0600), which holds digests only: the
// name's SHA-256 and the token's proof, an HMAC under a key derived from the panel's secret key (a
// short token digested without a key could be read back from the file by trying them all). A client
// already in the file is written again only once TOKEN_KNOWN_CLIENT_REWRITE_SECONDS have passed
// since the seen time written; the keeper saves what changed at most every
// TOKEN_KNOWN_CLIENTS_SAVE_SECONDS, and once more when it stops. A file that exists but cannot be
// read is never saved over: the memory is then kept in this run only, and each save looks at the
// file again; once it is removed or readable, the memory is saved from then on (with the clients
// of a mended file taken in).
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/stoppable_thread.hpp"

namespace tarvo::users {

inline constexpr const char* TOKEN_KNOWN_CLIENTS_FILE = "/root/instance/token_known_clients.json";
inline constexpr double TOKEN_KNOWN_CLIENT_SECONDS = 30 * 24 * 3600.0;
inline constexpr std::size_t TOKEN_KNOWN_CLIENTS_PER_NAME = 16;
inline constexpr double TOKEN_KNOWN_CLIENT_REWRITE_SECONDS = 24 * 3600.0;
inline constexpr double TOKEN_KNOWN_CLIENTS_SAVE_SECONDS = 60;

// What stands for `token` of `username` in the memory and its file: 32 hex digits of
// HMAC-SHA256 of username "\n" token, under a key derived from the secret key.
std::string token_proof(std::string_view secret_key, std::string_view username,
                        std::string_view token);

// Whether the client (an IPv4 address, an IPv6 address by its /64) presented the token of
// `proof` for `username` within TOKEN_KNOWN_CLIENT_SECONDS.
bool known_token_client(std::string_view remote_address, std::string_view username,
                        std::string_view proof);
// The client presented the token of `proof` for `username` now. A new client of a name that
// holds TOKEN_KNOWN_CLIENTS_PER_NAME takes the place of the name's client seen longest ago.
void remember_token_client(std::string_view remote_address, std::string_view username,
                           std::string_view proof);

// Replaces the memory with the file's clients that are still remembered, the newest
// TOKEN_KNOWN_CLIENTS_PER_NAME of each name. A missing file gives none; one that cannot be read
// or parsed gives none, is logged, and is not saved over while it stays so.
void load_known_token_clients();
// Writes the file when the memory changed since it was read or written; false when nothing was
// written (no change, a file that still cannot be read, a failed write, which is logged and tried
// again at the next save). A file that could not be read and is now removed or readable is
// written at once, with what a mended one holds taken into the memory, and the log says so.
bool save_known_token_clients();

// Loads the file, then saves what changed every TOKEN_KNOWN_CLIENTS_SAVE_SECONDS on its own
// thread, and once more when it stops.
class KnownTokenClientsKeeper {
 public:
  KnownTokenClientsKeeper();
  ~KnownTokenClientsKeeper() { stop(); }
  KnownTokenClientsKeeper(const KnownTokenClientsKeeper&) = delete;
  KnownTokenClientsKeeper& operator=(const KnownTokenClientsKeeper&) = delete;
  void stop();

 private:
  exec::StoppableThread thread_;
  bool stopped_ = false;
};

// The memory's form: the clients of each name by the name's key (SHA-256, 32 hex digits).
struct KnownTokenClient {
  static constexpr double NOT_SAVED = -1;
  std::string client;        // ipnet::client_network_text of its address
  std::string proof;         // token_proof of the token it presented
  double seen = 0;           // epoch seconds
  double saved = NOT_SAVED;  // the seen time its file holds, NOT_SAVED while it holds none
};
using KnownTokenClients = std::unordered_map<std::string, std::vector<KnownTokenClient>>;
// The file's text, a list of [name key, client, proof, seen in whole seconds]: the clients it
// gives that are still remembered at `now`, the newest TOKEN_KNOWN_CLIENTS_PER_NAME of each name,
// all marked saved. Throws (std::runtime_error, pyjson::ParseError) for any other text.
KnownTokenClients parse_known_token_clients(std::string_view text, double now);
// The file's text of the clients still remembered at `now`, which are marked saved; the others
// are dropped.
std::string known_token_clients_text(KnownTokenClients& names, double now);

// Tests: the clients remembered, and forgetting them (the file stays as it is).
std::size_t known_token_client_count();
void forget_known_token_clients();

}  // namespace tarvo::users
