// Reading a request's body once its head is read: the admission, the body's size limits and
// its place among the spooled bodies, then the body itself, paced against the least rate.
#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.hpp"
#include "http/disk_full.hpp"
#include "http/server/parse_step.hpp"
#include "http/server/request_reader.hpp"
#include "http/spool.hpp"

namespace tarvo::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// A body is read in pieces that start small and grow while they come full, up to kChunk: a
// connection whose body trickles in holds a few KiB, not two full pieces.
constexpr std::size_t kFirstPiece = 4096;

// A body that no temporary file could take: 507 when the disk (or the quota) is full, 413 when
// the file would pass the largest file the system takes, else 500.
int spool_failure_status(const std::error_code& code) {
  if (code.category() != std::generic_category()) return 500;
  if (disk_full_errno(code.value())) return INSUFFICIENT_STORAGE;
  return code.value() == EFBIG ? 413 : 500;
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
    log::error("Request body of {} [{}] not kept: {}", log::shown(request.path),
               log::shown(request.method), e.what());
  }
  connection.body_since = 0;
  if (failure) co_return failure;
  if (ec == bhttp::error::body_limit) co_return kBodyTooLarge;
  if (ec) {
    int status = read_refusal(ec);
    co_return status ? status : -1;
  }
  co_return 0;
}

// The answer to a body over its limit: its route's own when the admission gave one.
Response RequestReader::too_large(Request& request) const {
  Response answer =
      request.too_large ? std::move(*request.too_large) : writer_.refusal(413, request);
  answer.headers.set("Connection", "close");
  return answer;
}

template <typename Stream>
asio::awaitable<std::optional<Response>> RequestReader::read_rest(
    Connection& connection, Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
    std::shared_ptr<Request> request, std::vector<char>& chunk, bool& gone) {
  auto expected = parser.content_length();
  std::uint64_t limit = options_.max_body;
  // Routing and access checks come before a byte of the body is read, and give the limit of
  // the route and its answer to a larger body.
  if (options_.admit) {
    connection.deadline = 0;
    if (std::optional<Response> refused = co_await dispatch_.run_admission(request)) {
      refused->headers.set("Connection", "close");
      co_return refused;
    }
    if (request->max_body > 0) limit = std::min(limit, request->max_body);
    parser.body_limit(limit);
  }
  if (expected && *expected > limit) co_return too_large(*request);
  SpoolPlace place(spooling_);
  if ((!expected || *expected > options_.body_memory_limit) &&
      !place.take(options_.max_spooling_bodies)) {
    co_return writer_.refusal(503, *request);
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
  if (status == kBodyTooLarge) co_return too_large(*request);
  if (status == INSUFFICIENT_STORAGE) {
    // What the body needs: its whole length when it was told, else what came before the end.
    Response full = disk_full_answer(
        *request, expected ? std::uint64_t{*expected} : connection.body_received.load());
    full.headers.set("Connection", "close");
    co_return full;
  }
  if (status > 0) co_return writer_.refusal(status, *request);
  if (status < 0) {
    gone = true;
    co_return std::nullopt;
  }
  buffer.shrink_to_fit();
  request->body = std::move(body);
  co_return std::nullopt;
}

template asio::awaitable<std::optional<Response>> RequestReader::read_rest(
    Connection&, beast::tcp_stream&, beast::flat_buffer&, RequestParser&, std::shared_ptr<Request>,
    std::vector<char>&, bool&);
template asio::awaitable<std::optional<Response>> RequestReader::read_rest(
    Connection&, TlsStream&, beast::flat_buffer&, RequestParser&, std::shared_ptr<Request>,
    std::vector<char>&, bool&);

}  // namespace tarvo::http::detail
