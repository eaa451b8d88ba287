// Reading a request's head: the wait for the next request on a kept-alive connection, the head
// itself, the checks that refuse it, and the request's fields and addresses.
#include <netinet/in.h>
#include <sys/socket.h>
// After netinet/in.h, whose definitions it then reuses.
#include <linux/netfilter_ipv4.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "http/host_field.hpp"
#include "http/server/parse_step.hpp"
#include "http/server/request_reader.hpp"
#include "http/transfer_coding.hpp"

namespace tarvo::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// The peer went away or went quiet: the connection ends without an answer.
bool peer_gone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated;
}

// The destination port of a connection that a port-forwarding rule (REDIRECT or DNAT)
// brought here, as connection tracking remembers it; the listening port otherwise.
std::uint16_t arrival_port(tcp::socket& socket, std::uint16_t local_port) {
  sockaddr_in original{};
  socklen_t size = sizeof original;
  if (::getsockopt(socket.native_handle(), SOL_IP, SO_ORIGINAL_DST, &original, &size) == 0 &&
      original.sin_family == AF_INET) {
    return ntohs(original.sin_port);
  }
  return local_port;
}

}  // namespace

void RequestReader::fill(Request& request, const RequestParser& parser, Connection& connection,
                         std::uint16_t local_port) {
  const auto& head = parser.get();
  request.method.assign(head.method_string().data(), head.method_string().size());
  const std::string_view target(head.target().data(), head.target().size());
  std::optional<AbsoluteTarget> absolute = split_absolute_form(target);
  request.set_target(absolute ? absolute->origin_form : std::string(target));
  request.version = head.version();
  for (const auto& field : head) {
    // The absolute form names the host, and the Host field gives way to it.
    if (absolute && field.name() == bhttp::field::host) continue;
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  if (absolute) request.headers.add("Host", absolute->authority);
  // The addresses of a connection stay what they were at its first request.
  if (!connection.remote_addr) {
    tcp::socket& socket = connection.stream().socket();
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    connection.remote_addr.emplace();
    if (!ec) {
      *connection.remote_addr = remote.address().to_string();
      connection.remote_port = remote.port();
    }
    connection.arrival_port = arrival_port(socket, local_port);
  }
  request.remote_addr = *connection.remote_addr;
  request.remote_port = connection.remote_port;
  request.local_port = local_port;
  request.arrival_port = connection.arrival_port;
}

template <typename Stream>
asio::awaitable<bool> RequestReader::await_next_request(Connection& connection, Stream& stream,
                                                        beast::flat_buffer& buffer,
                                                        ReadBuffers& buffers) {
  if (buffer.size() > 0) co_return true;
  error_code ec;
  connection.idle_since = steady_ns();
  connection.deadline =
      connection.idle_since + std::chrono::nanoseconds(options_.idle_timeout).count();
  std::size_t n = 0;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // A plain connection holds no read buffer while it waits: the first bytes of its next
    // request land in the connection's own small landing area, and a buffer of the loop is
    // lent once they are there. (A read that the socket can answer at once answers at once,
    // and one that waits costs no more than the wait.)
    n = co_await stream.socket().async_read_some(asio::buffer(connection.landing), use(ec));
    connection.idle_since = 0;
    if (n > 0) {
      buffers.lend(buffer);
      buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(connection.landing, n)));
    }
  } else {
    // A TLS stream reads whole records, which may be longer than the landing area: it waits
    // with a buffer.
    buffers.lend(buffer);
    n = co_await stream.async_read_some(buffer.prepare(4096), use(ec));
    connection.idle_since = 0;
    buffer.commit(n);
  }
  co_return !ec || n > 0;
}

template <typename Stream>
asio::awaitable<void> RequestReader::read_head(Stream& stream, beast::flat_buffer& buffer,
                                               RequestParser& parser, error_code& ec) {
  ec = {};
  while (!ec && !parser.is_header_done()) co_await read_some(stream, buffer, parser, ec);
}

// The status that refuses a request whose head was read whole; 0 when it may go on.
int RequestReader::head_refusal(const RequestParser::value_type& head) {
  // HTTP/1.0 has no transfer codings: a body framed by one cannot be trusted.
  if (head.version() < 11 && head.find(bhttp::field::transfer_encoding) != head.end()) {
    return 400;
  }
  // Methods are case-sensitive, and every method served here is upper-case: "get" is none of
  // them, and must not be routed as GET.
  const auto method = head.method_string();
  if (std::any_of(method.begin(), method.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return 400;
  }
  // One Host field, which HTTP/1.1 requires; HTTP/1.0 may go without. Links for others are
  // written from it: it names a host, or the request is not served.
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
  const std::string_view target(head.target().data(), head.target().size());
  if (std::optional<AbsoluteTarget> absolute = split_absolute_form(target)) {
    // Its authority stands for the Host field, and is held to the same rule.
    if (!valid_host(absolute->authority)) return 400;
  } else if (hosts == 1) {
    const auto host = head[bhttp::field::host];
    if (!valid_host(std::string_view(host.data(), host.size()))) return 400;
  }
  return transfer_coding_refusal(head);
}

// The status that answers a failed read of a head or body; 0 when the peer left or went quiet,
// and nothing is answered.
int RequestReader::read_refusal(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (peer_gone(ec)) return 0;
  return 400;
}

template asio::awaitable<bool> RequestReader::await_next_request(Connection&, beast::tcp_stream&,
                                                                 beast::flat_buffer&, ReadBuffers&);
template asio::awaitable<bool> RequestReader::await_next_request(Connection&, TlsStream&,
                                                                 beast::flat_buffer&, ReadBuffers&);
template asio::awaitable<void> RequestReader::read_head(beast::tcp_stream&, beast::flat_buffer&,
                                                        RequestParser&, error_code&);
template asio::awaitable<void> RequestReader::read_head(TlsStream&, beast::flat_buffer&,
                                                        RequestParser&, error_code&);

}  // namespace tarvo::http::detail
