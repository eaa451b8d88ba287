#pragma once
// One step of reading a request: reads into the connection's buffer until the parser has taken
// a step or failed. Shared by the head and the body readers.
#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request_parser.hpp"
#include "http/server/connection.hpp"

namespace tarvo::http::detail {

namespace bhttp = boost::beast::http;

// Reads into `buffer` until the parser has taken a step or failed, as Beast's read_some does,
// but through RequestParser::parse, which hands the parser no fewer bytes than it takes.
template <typename Stream>
asio::awaitable<void> read_some(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                error_code& ec) {
  ec = {};
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.parse(ec));
      if (ec != bhttp::error::need_more) co_return;
    }
    const std::size_t room = beast::read_size(buffer, 65536);
    if (room == 0) {
      ec = bhttp::error::buffer_overflow;
      co_return;
    }
    buffer.commit(co_await stream.async_read_some(buffer.prepare(room), use(ec)));
    if (ec == asio::error::eof) {
      // A message framed by the end of the connection is whole now; any other is cut short.
      if (!parser.got_some()) {
        ec = bhttp::error::end_of_stream;
      } else {
        ec = {};
        parser.put_eof(ec);
      }
      co_return;
    }
    if (ec) co_return;
  }
}

}  // namespace tarvo::http::detail
