// The "status 2" text of an OpenVPN management console. Each record names a user and the
// console's port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocols/openvpn/sessions.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view status(reinterpret_cast<const char*>(data), size);
  for (const openvpn::OpenvpnClient& client : openvpn::parse_openvpn_clients(status, 7505, 1.7e9)) {
    if (client.username.empty() || client.port != 7505) std::abort();
    pyjson::Json record = openvpn::openvpn_client_record(client);
    if (!record.is_object() || record["username"] != client.username) std::abort();
    (void)pyjson::dumps(record);
  }
  return 0;
}
