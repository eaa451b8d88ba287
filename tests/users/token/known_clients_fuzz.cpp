// The file of the known token clients read from any bytes: a text it takes gives a file text that
// it takes again, to the same clients (each name's newest, every one still remembered), and that
// text written again is the same set of entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "users/token/known_clients.hpp"

using namespace tarvo;

namespace {

constexpr double kNow = 1710923400.25;

std::vector<std::string> entries_of(const std::string& text) {
  std::vector<std::string> entries;
  for (const pyjson::Json& entry : pyjson::loads(text)) entries.push_back(pyjson::dumps(entry));
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  users::KnownTokenClients read;
  try {
    read = users::parse_known_token_clients(text, kNow);
  } catch (const std::exception&) {
    return 0;
  }
  for (const auto& [name, clients] : read) {
    if (clients.empty() || clients.size() > users::TOKEN_KNOWN_CLIENTS_PER_NAME) std::abort();
    for (const users::KnownTokenClient& client : clients) {
      if (client.seen <= kNow - users::TOKEN_KNOWN_CLIENT_SECONDS) std::abort();
    }
  }
  const std::string written = users::known_token_clients_text(read, kNow);
  users::KnownTokenClients again;
  try {
    again = users::parse_known_token_clients(written, kNow);
  } catch (const std::exception&) {
    std::abort();
  }
  if (entries_of(users::known_token_clients_text(again, kNow)) != entries_of(written)) std::abort();
  return 0;
}
