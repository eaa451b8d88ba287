#pragma once
// A slow-header flood from many loopback source addresses: connections that send the first line
// of a request (or another beginning) and then nothing unless told, held open until the flood is
// destroyed.
#include <string>
#include <vector>

namespace tarvo::testing {

class SlowHeaderFlood {
 public:
  // Opens `per_address` connections to address:port from each of `addresses` sources
  // 127.<second_octet>.x.y (x.y counting up from 0.1), each sending `first_bytes` (the first
  // line of a request unless told otherwise). A connection not established within a moment is
  // given up.
  SlowHeaderFlood(const std::string& address, int port, int second_octet, int addresses,
                  int per_address, const std::string& first_bytes = "GET / HTTP/1.1\r\n");
  ~SlowHeaderFlood();
  SlowHeaderFlood(const SlowHeaderFlood&) = delete;
  SlowHeaderFlood& operator=(const SlowHeaderFlood&) = delete;

  // Connections established.
  int opened() const { return static_cast<int>(fds_.size()); }
  // Connections the server has closed (or reset) so far; looks without waiting.
  int closed_by_server() const;
  // Sends `bytes` on every connection still open.
  void send_all(const std::string& bytes);

 private:
  std::vector<int> fds_;
};

}  // namespace tarvo::testing
