#include "protocols/openvpn/multi_server_profile.hpp"

#include "http/error.hpp"

namespace tarvo::openvpn {

std::pair<std::string, std::string> generate_multi_ovpn_content(db::UnitOfWork&,
                                                                const std::string&) {
  http::abort(404, "Multi-server config is not enabled.");
}

}  // namespace tarvo::openvpn
