#pragma once
// Raw bytes over a fresh TCP connection to a loopback server, for what an HTTP client library
// would never send: half-written headers, malformed bodies, bodies announced but not sent.
#include <chrono>
#include <cstddef>
#include <string>

namespace tarvo::testing {

struct RawReply {
  std::string bytes;    // everything read before the peer closed or went quiet
  bool closed = false;  // the peer closed (or reset) the connection
  bool timed_out = false;
  bool connected = false;
};

// Sends `request` as it is and reads until the peer closes, stays quiet for `quiet`, or
// `enough` bytes have arrived.
RawReply raw_exchange(const std::string& address, int port, const std::string& request,
                      std::chrono::milliseconds quiet = std::chrono::seconds(10),
                      std::size_t enough = 1 << 20);

}  // namespace tarvo::testing
