#pragma once
// The local address that this machine sends from towards another address, read from the routing
// table without sending anything: the local end of a UDP socket "connected" to that address
// (connecting a UDP socket only picks the route).
#include <string>

namespace tarvo::route {

// The local address (canonical text) of the route to `address`, an IPv4 or IPv6 literal. Throws
// std::invalid_argument for text that is not an address and std::system_error when no route
// leads there.
std::string local_address_to(const std::string& address);

}  // namespace tarvo::route
