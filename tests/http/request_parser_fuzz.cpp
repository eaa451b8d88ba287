// The bytes a client sends on one connection, read as the server reads them: heads, bodies
// (by length or chunked, trailers included) and the requests pipelined after them, through the
// server's request parser and its checks of the transfer coding and the Host field. The first byte
// is the size of the pieces the bytes arrive in, so that every split of a head or chunk is tried;
// every input is also read as it arrives one byte at a time, the split that leaves the parser the
// least to work with.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/host_field.hpp"
#include "http/request_parser.hpp"
#include "http/transfer_coding.hpp"

namespace bhttp = boost::beast::http;
using tarvo::http::RequestParser;

namespace {

constexpr std::size_t kBodyLimit = 1 << 20;

// Reads one request from `buffer`, topping it up from `input`; false when the connection would
// end here (an error, or the bytes ran out).
bool read_request(boost::beast::flat_buffer& buffer, std::string_view& input, std::size_t piece) {
  RequestParser parser(buffer);
  parser.body_limit(kBodyLimit);
  std::array<char, 1024> chunk{};
  std::size_t body = 0;
  bool checked = false;
  while (!parser.is_done()) {
    if (parser.is_header_done()) {
      if (!checked) {
        checked = true;
        if (tarvo::http::transfer_coding_refusal(parser.get()) != 0) return false;
        const auto host = parser.get()[bhttp::field::host];
        (void)tarvo::http::valid_host(std::string_view(host.data(), host.size()));
      }
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
    }
    boost::beast::error_code ec;
    buffer.consume(parser.parse(ec));
    if (parser.is_header_done() && parser.get().body().data) {
      body += chunk.size() - parser.get().body().size;
      parser.get().body().data = nullptr;
    }
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) {
      if (input.empty()) {
        // The peer closed: a message framed by its end is complete now, any other is cut short.
        if (parser.got_some()) parser.put_eof(ec);
        return false;
      }
      std::size_t room = buffer.max_size() - buffer.size();
      if (room == 0) return false;  // what the server answers 431
      std::size_t n = std::min({piece, input.size(), room});
      auto into = buffer.prepare(n);
      std::copy_n(input.data(), n, static_cast<char*>(into.data()));
      buffer.commit(n);
      input.remove_prefix(n);
      continue;
    }
    if (ec) return false;
  }
  if (body > kBodyLimit) std::abort();
  if (auto length = parser.content_length(); length && !parser.chunked() && *length != body) {
    std::abort();
  }
  return parser.keep_alive();
}

// The requests of one connection whose bytes arrive `piece` at a time.
void read_connection(std::string_view input, std::size_t piece) {
  boost::beast::flat_buffer buffer(tarvo::http::kHeaderLimit + 65536);
  for (int requests = 0; requests < 16 && read_request(buffer, input, piece); ++requests) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 128;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_connection(input, piece);
  if (piece != 1) read_connection(input, 1);
  return 0;
}
