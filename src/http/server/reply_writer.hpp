#pragma once
// Writes answers on a connection: the status line and header, then the text or the file slice;
// and refuses a request by answering and closing without reading the rest of it.
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"
#include "http/server.hpp"
#include "http/server/connection.hpp"

namespace tarvo::http::detail {

class ReplyWriter {
 public:
  explicit ReplyWriter(const ServerOptions& options) : options_(options) {}

  // Writes an answer: header, then the text or the file slice (nothing for HEAD). A text answer
  // leaves in one write with its header. An answer with a header that cannot be written as it
  // stands is never sent: a server error goes in its place. False when the write failed.
  template <typename Stream>
  asio::awaitable<bool> write(Connection& connection, Stream& stream, const Response& response,
                              int version, bool head, bool keep_alive, std::vector<char>& chunk);

  // The answer to a request that the server refuses itself, by its status; JSON for a target
  // under the API (the target as far as it was read).
  Response refusal(int status, std::string_view target = {}) const;
  // The same for a routed request: JSON also when its rule answers JSON.
  Response refusal(int status, const Request& request) const;

  // Answers and closes without reading the rest of the request: the body is drained into a
  // scratch buffer for a moment so that the client sees the answer, not a reset connection.
  template <typename Stream>
  asio::awaitable<void> refuse(Connection& connection, Stream& stream, int status,
                               std::string_view target, std::vector<char>& chunk) {
    co_await refuse(connection, stream, refusal(status, target), chunk);
  }
  template <typename Stream>
  asio::awaitable<void> refuse(Connection& connection, Stream& stream, const Response& response,
                               std::vector<char>& chunk);

 private:
  const ServerOptions& options_;
};

}  // namespace tarvo::http::detail
