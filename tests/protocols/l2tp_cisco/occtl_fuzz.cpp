// What `occtl -j show users` prints, read as the Cisco session reader reads it: loaded, then
// one record per listed connection with a user name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  pyjson::Json users;
  try {
    users = pyjson::loads(out);
  } catch (const pyjson::ParseError&) {
    return 0;
  }
  std::vector<pyjson::Json> sessions = l2tp_cisco::cisco_sessions_of(users, 1735677000);
  if (sessions.size() > (users.is_array() ? users.size() : 0)) std::abort();
  for (const pyjson::Json& record : sessions) (void)pyjson::dumps(record);
  return 0;
}
