#pragma once
// Reads requests off a connection: the wait for the next one on a kept-alive connection, the
// head within its time-out and the checks that refuse it, then the admission and the body
// (in memory or spooled, paced against the least body rate), and the request's fields. The head
// is read in head_reader.cpp, the rest in body_reader.cpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "http/server/connection.hpp"
#include "http/server/dispatch.hpp"
#include "http/server/read_buffers.hpp"
#include "http/server/reply_writer.hpp"

namespace tarvo::http::detail {

class RequestReader {
 public:
  RequestReader(const ServerOptions& options, Dispatch& dispatch, const ReplyWriter& writer)
      : options_(options), dispatch_(dispatch), writer_(writer) {}

  // Waits for the first bytes of the next request on a kept-alive connection (bytes of it may
  // be in the buffer already), and has `buffer` lent by `buffers` once they come; false when
  // the peer left or stayed quiet for the idle time-out.
  template <typename Stream>
  asio::awaitable<bool> await_next_request(Connection& connection, Stream& stream,
                                           beast::flat_buffer& buffer, ReadBuffers& buffers);
  // Reads until `parser` has the whole head or fails (`ec`), within the connection's deadline.
  template <typename Stream>
  asio::awaitable<void> read_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                  error_code& ec);
  // Reads the rest of a request whose head has been read: admission, then the body. An answer
  // that refuses it instead; nothing when the request is whole (and the connection then
  // closes if `gone`).
  template <typename Stream>
  asio::awaitable<std::optional<Response>> read_rest(Connection& connection, Stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     RequestParser& parser,
                                                     std::shared_ptr<Request> request,
                                                     std::vector<char>& chunk, bool& gone);

  // The status that refuses a request whose head was read whole; 0 when it may go on.
  static int head_refusal(const RequestParser::value_type& head);
  // The status that answers a failed read of a head or body; 0 when the peer left or went
  // quiet, and nothing is answered.
  static int read_refusal(const error_code& ec);
  // The request's method, target, fields and addresses, from the head `parser` has read.
  static void fill(Request& request, const RequestParser& parser, Connection& connection,
                   std::uint16_t local_port);

 private:
  // What read_body gives for a body over the parser's limit.
  static constexpr int kBodyTooLarge = -2;

  // The body into `body`: 0 when it came whole, kBodyTooLarge, the status that refuses it, or
  // -1 when the peer left.
  template <typename Stream>
  asio::awaitable<int> read_body(Connection& connection, Stream& stream, beast::flat_buffer& buffer,
                                 RequestParser& parser, Spool& body, std::vector<char>& chunk,
                                 const Request& request);
  void set_body_deadline(Connection& connection) const;
  Response too_large(Request& request) const;

  const ServerOptions& options_;
  Dispatch& dispatch_;
  const ReplyWriter& writer_;
  // Bodies being read into temporary files.
  std::atomic<std::size_t> spooling_{0};
};

}  // namespace tarvo::http::detail
