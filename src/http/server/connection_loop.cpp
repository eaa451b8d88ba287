// One connection's life on its socket loop: its places in the registry and the sweep, its TLS
// handshake, then the keep-alive loop of its requests (head, rest, answer, write), and the
// hand-over of its stream to a protocol that takes it over.
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/log.hpp"
#include "http/request_parser.hpp"
#include "http/server/impl.hpp"
#include "http/upgraded.hpp"

namespace tarvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using detail::Connection;
using detail::ConnectionTable;
using detail::DeadlineSweep;
using detail::error_code;
using detail::kChunk;
using detail::lowest;
using detail::RequestReader;
using detail::set_deadline;
using detail::steady_ns;
using detail::tcp;
using detail::TlsStream;
using detail::use;

namespace {

// A connection's places in the registry and in its loop's sweep, given up however its
// coroutine ends (its frame is destroyed without resuming when its loop stops).
struct Enrolment {
  ConnectionTable& table;
  DeadlineSweep& sweep;
  Connection& connection;
  std::uint64_t id;
  Enrolment(ConnectionTable& t, DeadlineSweep& s, Connection& c, std::uint64_t i)
      : table(t), sweep(s), connection(c), id(i) {
    sweep.enter(connection);
  }
  ~Enrolment() {
    sweep.leave(connection);
    table.discharge(id, connection);
  }
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(const Enrolment&) = delete;
};

}  // namespace

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> connection,
                                            std::uint64_t id) {
  Enrolment enrolment(table, sweep, *connection, id);
  if (connection->tls) {
    // Failures of a TLS connection end it quietly: on a public TLS port they are mostly
    // plain-HTTP clients and clients that reject the certificate.
    try {
      error_code ec;
      connection->deadline = connection->head_deadline;
      co_await connection->tls->async_handshake(asio::ssl::stream_base::server, use(ec));
      if (!ec) co_await serve(*connection, *connection->tls);
    } catch (const std::exception&) {
    }
    if (!connection->handed_over) {
      error_code ignored;
      connection->stream().socket().close(ignored);
    }
  } else {
    try {
      co_await serve(*connection, *connection->plain);
    } catch (const std::exception& e) {  // a body that could not be spooled, say
      log::write_exception(log::Level::error, "HTTP connection dropped", e);
    }
  }
}

template <typename Stream>
asio::awaitable<void> Server::Impl::serve(Connection& connection, Stream& stream) {
  constexpr bool secure = std::is_same_v<Stream, TlsStream>;
  // Lent by the loop while a request is read; none is held while the connection waits.
  detail::ReadBuffers& buffers = read_buffers[connection.loop];
  beast::flat_buffer buffer(detail::kReadBufferLimit);
  buffers.lend(buffer);
  std::vector<char> chunk;
  error_code ec;
  bool first = true;
  while (!stopping) {
    if (!first) {
      // A kept-alive connection keeps no scratch memory while it waits.
      std::vector<char>().swap(chunk);
      if (!co_await reader.await_next_request(connection, stream, buffer, buffers)) break;
      connection.head_since = steady_ns();
      connection.head_deadline =
          connection.head_since + std::chrono::nanoseconds(options.header_timeout).count();
    }
    first = false;
    // Dropped once the request is read, so that its fields are not kept twice while the
    // request waits for its answer.
    std::optional<RequestParser> parsing(std::in_place, buffer);
    RequestParser& parser = *parsing;
    // With an admission, the body's limit is known once it has seen the head.
    parser.body_limit(options.admit ? std::numeric_limits<std::uint64_t>::max() : options.max_body);
    // The whole header within one time-out, however slowly its bytes come.
    connection.deadline = connection.head_deadline;
    co_await reader.read_head(stream, buffer, parser, ec);
    connection.head_since = 0;
    if (ec) {
      if (int status = RequestReader::read_refusal(ec)) {
        const auto target = parser.get().target();
        co_await writer.refuse(connection, stream, status,
                               std::string_view(target.data(), target.size()), chunk);
      }
      break;
    }
    if (int refusal = RequestReader::head_refusal(parser.get())) {
      const auto target = parser.get().target();
      co_await writer.refuse(connection, stream, refusal,
                             std::string_view(target.data(), target.size()), chunk);
      break;
    }
    auto request = std::make_shared<Request>();
    RequestReader::fill(*request, parser, connection, port);
    request->secure = secure;
    request->form_options = options.form;
    if (connection.trial) {
      // Let in past its address's share: its request goes on past it, takes a place in it, or
      // is refused, before any of its body is read.
      std::optional<Response> refusal =
          options.past_share ? options.past_share(*request) : writer.refusal(503, *request);
      if (!table.settle(connection, !refusal)) {
        if (!refusal) refusal = writer.refusal(503, *request);
        refusal->headers.set("Connection", "close");
        co_await writer.refuse(connection, stream, *refusal, chunk);
        break;
      }
    }

    if (!parser.is_done()) {
      bool gone = false;
      std::optional<Response> refused =
          co_await reader.read_rest(connection, stream, buffer, parser, request, chunk, gone);
      if (refused) {
        co_await writer.refuse(connection, stream, *refused, chunk);
        break;
      }
      if (gone) break;
    }
    bool keep_alive = parser.get().keep_alive();
    bool head = request->method == "HEAD";
    parsing.reset();
    // Nothing of the next request came yet: the connection holds no read buffer while this one
    // waits for its answer, and the next read is lent one again.
    if (buffer.size() == 0) buffers.take_back(buffer);

    connection.deadline = 0;
    // GCC 12 mishandles a co_await inside a conditional expression: plain statements here.
    Response response;
    if (std::optional<Response> quick = dispatch.answer_inline(*request)) {
      response = std::move(*quick);
    } else {
      response = co_await dispatch.run_handler(request);
    }
    if (response.deferred) {
      detail::PeerWatch watch(lowest(stream).socket(), std::move(response.abandoned));
      table.hold(connection, true);
      response = co_await dispatch.wait_deferred(std::move(response.deferred), watch);
      table.hold(connection, false);
      watch.stop();
      if (watch.gone()) break;
    }
    // Stored only when it changes from none, or to none: most answers are no session's.
    if (connection.kept || !response.keeper.expired()) {
      connection.kept = !response.keeper.expired();
      connection.keeper.store(std::move(response.keeper));
    }
    if (response.takeover && response.status == 101) {
      Takeover takeover = std::move(response.takeover);
      if (!co_await writer.write(connection, stream, response, 11, true, true, chunk)) break;
      connection.deadline = 0;
      connection.handed_over = true;
      takeover(std::make_unique<Upgraded>(
          Upgraded{UpgradedStream(std::move(stream)), std::move(buffer)}));
      co_return;
    }
    if (!co_await writer.write(connection, stream, response, request->version, head,
                               keep_alive && !stopping, chunk))
      break;
    if (!keep_alive || response.headers.value("Connection") == "close") break;
  }
  if constexpr (secure) {
    set_deadline(connection, std::chrono::seconds(2));
    co_await stream.async_shutdown(use(ec));
  }
  lowest(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest(stream).close();
  buffers.take_back(buffer);
}

}  // namespace tarvo::http
