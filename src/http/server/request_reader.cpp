#include "http/server/request_reader.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
// After netinet/in.h, whose definitions it then reuses.
#include <linux/netfilter_ipv4.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"
#include "http/spool.hpp"
#include "http/transfer_coding.hpp"

namespace tarvo::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// A body is read in pieces that start small and grow while they come full, up to kChunk: a
// connection whose body trickles in holds a few KiB, not two full pieces.
constexpr std::size_t kFirstPiece = 4096;

// A body that no temporary file could take: 413 when the disk (or the quota) is full, else 500.
int spool_failure_status(const std::error_code& code) {
  if (code.category() == std::generic_category() &&
      (code.value() == ENOSPC || code.value() == EDQUOT || code.value() == EFBIG)) {
    return 413;
  }
  return 500;
}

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

// Holds one of the places for bodies read into temporary files.
class SpoolPlace {
 public:
  explicit SpoolPlace(std::atomic<std::size_t>& count) : count_(count) {}
  ~SpoolPlace() {
    if (held_) --count_;
  }
  bool take(std::size_t limit) {
    std::size_t now = count_.load();
    while (now < limit) {
      if (count_.compare_exchange_weak(now, now + 1)) return held_ = true;
    }
    return false;
  }
  SpoolPlace(const SpoolPlace&) = delete;
  SpoolPlace& operator=(const SpoolPlace&) = delete;

 private:
  std::atomic<std::size_t>& count_;
  bool held_ = false;
};

}  // namespace

void RequestReader::fill(Request& request, const RequestParser& parser, Connection& connection,
                         std::uint16_t local_port) {
  const auto& head = parser.get();
  request.method.assign(head.method_string().data(), head.method_string().size());
  request.set_target(std::string(head.target()));
  request.version = head.version();
  for (const auto& field : head) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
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
                                                        beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return true;
  error_code ec;
  connection.idle_since = steady_ns();
  connection.deadline =
      connection.idle_since + std::chrono::nanoseconds(options_.idle_timeout).count();
  std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), use(ec));
  connection.idle_since = 0;
  buffer.commit(n);
  co_return !ec || n > 0;
}

// Reads into `buffer` until the parser has taken a step or failed, as Beast's read_some does,
// but through RequestParser::parse, which hands the parser no fewer bytes than it takes.
template <typename Stream>
asio::awaitable<void> RequestReader::read_some(Stream& stream, beast::flat_buffer& buffer,
                                               RequestParser& parser, error_code& ec) {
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
  // One Host field, which HTTP/1.1 requires; HTTP/1.0 may go without.
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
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

// The deadline of the next read of a body: no byte for the I/O time-out, or the whole body
// so far behind the least rate after its grace time.
void RequestReader::set_body_deadline(Connection& connection) const {
  std::int64_t limit = steady_ns() + std::chrono::nanoseconds(options_.io_timeout).count();
  if (options_.min_body_rate > 0) {
    limit =
        std::min(limit, paced(connection, connection.body_since.load(), options_.min_body_rate) +
                            std::chrono::nanoseconds(options_.body_grace).count());
  }
  connection.deadline = limit;
}

template <typename Stream>
asio::awaitable<int> RequestReader::read_body(Connection& connection, Stream& stream,
                                              beast::flat_buffer& buffer, RequestParser& parser,
                                              Spool& body, std::vector<char>& chunk,
                                              const Request& request) {
  error_code ec;
  int failure = 0;
  connection.body_received = 0;
  connection.body_since = steady_ns();
  try {
    if (auto expected = parser.content_length()) body.expect(static_cast<std::size_t>(*expected));
    chunk.resize(kFirstPiece);
    buffer.reserve(kFirstPiece);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      set_body_deadline(connection);
      co_await read_some(stream, buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) break;
      const std::size_t got = chunk.size() - parser.get().body().size;
      body.append(std::string_view(chunk.data(), got));
      connection.body_received += got;
      // A piece that came at least half full: the body comes fast, and larger pieces take
      // fewer reads.
      if (got * 2 >= chunk.size() && chunk.size() < kChunk) {
        chunk.resize(chunk.size() * 2);
        buffer.reserve(chunk.size());
      }
    }
  } catch (const std::system_error& e) {
    failure = spool_failure_status(e.code());
    log::error("Request body of {} [{}] not kept: {}", request.path, request.method, e.what());
  }
  connection.body_since = 0;
  if (failure) co_return failure;
  if (ec) {
    int status = read_refusal(ec);
    co_return status ? status : -1;
  }
  co_return 0;
}

template <typename Stream>
asio::awaitable<std::optional<Response>> RequestReader::read_rest(
    Connection& connection, Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
    std::shared_ptr<Request> request, std::vector<char>& chunk, bool& gone) {
  auto expected = parser.content_length();
  if (expected && *expected > options_.max_body) co_return writer_.refusal(413);
  // Routing and access checks come before a byte of the body is read.
  if (options_.admit) {
    connection.deadline = 0;
    if (std::optional<Response> refused = co_await dispatch_.run_admission(request)) {
      refused->headers.set("Connection", "close");
      co_return refused;
    }
    if (request->max_body > 0 && request->max_body < options_.max_body) {
      if (expected && *expected > request->max_body) co_return writer_.refusal(413);
      parser.body_limit(request->max_body);
    }
  }
  SpoolPlace place(spooling_);
  if ((!expected || *expected > options_.body_memory_limit) &&
      !place.take(options_.max_spooling_bodies)) {
    co_return writer_.refusal(503);
  }
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
    set_deadline(connection, options_.io_timeout);
    error_code ec;
    co_await bhttp::async_write(stream, go_on, use(ec));
    if (ec) {
      gone = true;
      co_return std::nullopt;
    }
  }
  Spool body(options_.body_memory_limit, options_.form.spool_dir);
  int status = co_await read_body(connection, stream, buffer, parser, body, chunk, *request);
  if (status > 0) co_return writer_.refusal(status);
  if (status < 0) {
    gone = true;
    co_return std::nullopt;
  }
  buffer.shrink_to_fit();
  request->body = std::move(body);
  co_return std::nullopt;
}

template asio::awaitable<bool> RequestReader::await_next_request(Connection&, beast::tcp_stream&,
                                                                 beast::flat_buffer&);
template asio::awaitable<bool> RequestReader::await_next_request(Connection&, TlsStream&,
                                                                 beast::flat_buffer&);
template asio::awaitable<void> RequestReader::read_head(beast::tcp_stream&, beast::flat_buffer&,
                                                        RequestParser&, error_code&);
template asio::awaitable<void> RequestReader::read_head(TlsStream&, beast::flat_buffer&,
                                                        RequestParser&, error_code&);
template asio::awaitable<std::optional<Response>> RequestReader::read_rest(
    Connection&, beast::tcp_stream&, beast::flat_buffer&, RequestParser&, std::shared_ptr<Request>,
    std::vector<char>&, bool&);
template asio::awaitable<std::optional<Response>> RequestReader::read_rest(
    Connection&, TlsStream&, beast::flat_buffer&, RequestParser&, std::shared_ptr<Request>,
    std::vector<char>&, bool&);

}  // namespace tarvo::http::detail
