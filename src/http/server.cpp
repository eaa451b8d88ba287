#include "http/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
// After netinet/in.h, whose definitions it then reuses.
#include <linux/netfilter_ipv4.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "http/error.hpp"
#include "http/tls.hpp"
#include "http/upgraded.hpp"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using boost::system::error_code;

PortInUse::PortInUse(std::uint16_t port)
    : std::runtime_error("port " + std::to_string(port) + " is already in use"), port_(port) {}

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::uint32_t kHeaderLimit = 65536;

auto use(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// A body that no temporary file could take: 413 when the disk (or the quota) is full, else 500.
int spool_failure_status(const std::error_code& code) {
  if (code.category() == std::generic_category() &&
      (code.value() == ENOSPC || code.value() == EDQUOT || code.value() == EFBIG)) {
    return 413;
  }
  return 500;
}

beast::tcp_stream& lowest(beast::tcp_stream& stream) {
  return stream;
}
beast::tcp_stream& lowest(TlsStream& stream) {
  return stream.next_layer();
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<exec::ThreadPool> workers;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;
  bool started = false;

  // A live connection. Touched only on its strand, except for the registry entry.
  struct Connection {
    explicit Connection(tcp::socket socket)
        : executor(socket.get_executor()), plain(std::in_place, std::move(socket)) {}
    Connection(tcp::socket socket, asio::ssl::context& context)
        : executor(socket.get_executor()), tls(std::in_place, std::move(socket), context) {}
    // The connection's strand; kept here because a handed-over stream leaves with its own.
    asio::any_io_executor executor;
    std::optional<beast::tcp_stream> plain;
    std::optional<TlsStream> tls;
    beast::tcp_stream& stream() { return tls ? tls->next_layer() : *plain; }
    bool handed_over = false;  // the stream was moved to a protocol that took it over
  };
  std::mutex connections_mutex;  // guards connections and the count's wake-up
  std::condition_variable connections_gone;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_connection = 0;

  std::uint64_t enlist(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connections_mutex);
    connections.emplace(++next_connection, connection);
    return next_connection;
  }
  void discharge(std::uint64_t id) {
    std::lock_guard lock(connections_mutex);
    connections.erase(id);
    if (connections.empty()) connections_gone.notify_all();
  }
  // Closes every connection on its own strand and waits (a bounded time) until all are gone.
  void close_connections() {
    std::unique_lock lock(connections_mutex);
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) {
        asio::post(c->executor, [weak = weak] {
          if (auto c = weak.lock(); c && !c->handed_over) {
            error_code ec;
            c->stream().socket().close(ec);
          }
        });
      }
    }
    connections_gone.wait_for(lock, std::chrono::seconds(5),
                              [this] { return connections.empty(); });
  }

  // Runs the handler on a worker thread; resumes the calling coroutine on its own executor.
  asio::awaitable<Response> run_handler(std::shared_ptr<Request> request) {
    auto initiation = [this](auto completion, std::shared_ptr<Request> req) {
      using Completion = decltype(completion);
      auto shared = std::make_shared<Completion>(std::move(completion));
      auto job = [this, shared, req] {
        Response response = answer(*req);
        auto executor = asio::get_associated_executor(*shared);
        asio::post(executor, [shared, response = std::move(response)]() mutable {
          (*shared)(std::move(response));
        });
      };
      try {
        workers->post(job);
      } catch (const std::exception&) {  // stopping: answer without the pool
        job();
      }
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        initiation, asio::use_awaitable, std::move(request));
  }

  // Waits for a deferred answer on the calling coroutine's executor, holding no worker.
  asio::awaitable<Response> wait_deferred(Deferred deferred) {
    auto initiation = [](auto completion, Deferred start) {
      using Completion = decltype(completion);
      // Completes the wait once: with the answer given, or 500 when nobody will answer.
      struct Pending {
        explicit Pending(Completion c) : completion(std::move(c)) {}
        ~Pending() { finish(Response::error(500)); }
        void finish(Response response) {
          if (done.exchange(true)) return;
          auto executor = asio::get_associated_executor(completion);
          asio::post(executor, [c = std::move(completion), r = std::move(response)]() mutable {
            c(std::move(r));
          });
        }
        Completion completion;
        std::atomic<bool> done{false};
      };
      auto pending = std::make_shared<Pending>(std::move(completion));
      Respond respond = [pending](Response response) { pending->finish(std::move(response)); };
      try {
        start(std::move(respond));
      } catch (const std::exception& e) {
        log::write_exception(log::Level::error, "A deferred answer could not wait", e);
      }
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        initiation, asio::use_awaitable, std::move(deferred));
  }

  Response answer(Request& request) {
    try {
      return handler(request);
    } catch (const HttpError& e) {
      return Response::error(e.status(), e.description());
    } catch (const std::exception& e) {
      log::write_exception(log::Level::error,
                           "Exception on " + request.path + " [" + request.method + "]", e);
      return Response::error(500);
    } catch (...) {
      log::error("Exception on {} [{}]: not a standard exception", request.path, request.method);
      return Response::error(500);
    }
  }

  static void fill(Request& request, const bhttp::request_parser<bhttp::buffer_body>& parser,
                   tcp::socket& socket, std::uint16_t local_port) {
    const auto& head = parser.get();
    request.method = std::string(head.method_string());
    request.set_target(std::string(head.target()));
    request.version = head.version();
    for (const auto& field : head) {
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) {
      request.remote_addr = remote.address().to_string();
      request.remote_port = remote.port();
    }
    request.local_port = local_port;
    request.arrival_port = arrival_port(socket, local_port);
  }

  // The destination port of a connection that a port-forwarding rule (REDIRECT or DNAT)
  // brought here, as connection tracking remembers it; the listening port otherwise.
  static std::uint16_t arrival_port(tcp::socket& socket, std::uint16_t local_port) {
    sockaddr_in original{};
    socklen_t size = sizeof original;
    if (::getsockopt(socket.native_handle(), SOL_IP, SO_ORIGINAL_DST, &original, &size) == 0 &&
        original.sin_family == AF_INET) {
      return ntohs(original.sin_port);
    }
    return local_port;
  }

  // Writes an answer: header, then the text or the file slice (nothing for HEAD).
  template <typename Stream>
  asio::awaitable<bool> write(Stream& stream, const Response& response, int version, bool head,
                              bool keep_alive, std::vector<char>& chunk) {
    bhttp::response<bhttp::empty_body> header;
    header.version(11);
    header.result(static_cast<unsigned>(response.status));
    std::string_view reason = reason_phrase(response.status);
    header.reason(beast::string_view(reason.data(), reason.size()));
    for (const auto& [name, value] : response.headers.items()) header.insert(name, value);
    bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
    std::uint64_t length = response.content_length();
    if (!bodyless) header.content_length(length);
    if (response.headers.value("Connection") == "close") keep_alive = false;
    header.keep_alive(keep_alive);
    // An HTTP/1.0 client keeps the connection only when told so.
    if (keep_alive && version == 10) header.set(bhttp::field::connection, "keep-alive");
    error_code ec;
    lowest(stream).expires_after(options.io_timeout);
    bhttp::response_serializer<bhttp::empty_body> serializer(header);
    co_await bhttp::async_write_header(stream, serializer, use(ec));
    if (ec) co_return false;
    if (head || bodyless || length == 0) co_return true;
    if (!response.file) {
      lowest(stream).expires_after(options.io_timeout);
      co_await asio::async_write(stream, asio::buffer(response.body), use(ec));
      co_return !ec;
    }
    chunk.resize(kChunk);
    std::uint64_t offset = response.file->offset;
    std::uint64_t left = length;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ssize_t got = ::pread(response.file->fd(), chunk.data(), want, static_cast<off_t>(offset));
      if (got <= 0) {
        log::error("cannot read a file being sent for a response");
        co_return false;
      }
      lowest(stream).expires_after(options.io_timeout);
      co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                                 use(ec));
      if (ec) co_return false;
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
    }
    co_return true;
  }

  // Answers and closes without reading the rest of the request: the body is drained into a
  // scratch buffer for a moment so that the client sees the answer, not a reset connection.
  template <typename Stream>
  asio::awaitable<void> refuse(Stream& stream, int status, std::vector<char>& chunk) {
    Response response = Response::error(status);
    if (co_await write(stream, response, 11, false, false, chunk)) {
      error_code ec;
      lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
      chunk.resize(kChunk);
      lowest(stream).expires_after(std::chrono::seconds(2));
      while (!ec) {
        co_await stream.async_read_some(asio::buffer(chunk), use(ec));
      }
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto connection =
        options.tls ? std::make_shared<Connection>(std::move(socket), *options.tls->default_context)
                    : std::make_shared<Connection>(std::move(socket));
    std::uint64_t id = enlist(connection);
    if (connection->tls) {
      // Failures of a TLS connection end it quietly: on a public TLS port they are mostly
      // plain-HTTP clients and clients that reject the certificate.
      try {
        error_code ec;
        connection->stream().expires_after(options.io_timeout);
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
    discharge(id);
  }

  template <typename Stream>
  asio::awaitable<void> serve([[maybe_unused]] Connection& connection, Stream& stream) {
    constexpr bool secure = std::is_same_v<Stream, TlsStream>;
    beast::flat_buffer buffer;
    std::vector<char> chunk;
    error_code ec;
    bool first = true;
    while (!stopping) {
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(options.max_body);
      lowest(stream).expires_after(first ? options.io_timeout : options.idle_timeout);
      first = false;
      co_await bhttp::async_read_header(stream, buffer, parser, use(ec));
      if (ec == bhttp::error::body_limit) {
        co_await refuse(stream, 413, chunk);
        break;
      }
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
            ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted && ec != asio::ssl::error::stream_truncated) {
          co_await refuse(stream, 400, chunk);
        }
        break;
      }
      auto request = std::make_shared<Request>();
      fill(*request, parser, lowest(stream).socket(), port);
      request->secure = secure;
      request->form_options = options.form;

      if (!parser.is_done()) {
        auto expected = parser.content_length();
        if (expected && *expected > options.max_body) {
          co_await refuse(stream, 413, chunk);
          break;
        }
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
          lowest(stream).expires_after(options.io_timeout);
          co_await bhttp::async_write(stream, go_on, use(ec));
          if (ec) break;
        }
        Spool body(options.body_memory_limit, options.form.spool_dir);
        int spool_failure = 0;  // the status that answers a body that could not be kept
        try {
          if (expected) body.expect(static_cast<std::size_t>(*expected));
          chunk.resize(kChunk);
          // The parser reads as much as the buffer has room for: 512 bytes at a time after a
          // header, unless it is given room for a whole chunk.
          buffer.reserve(kChunk);
          while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            lowest(stream).expires_after(options.io_timeout);
            co_await bhttp::async_read(stream, buffer, parser, use(ec));
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) break;
            body.append(std::string_view(chunk.data(), chunk.size() - parser.get().body().size));
          }
        } catch (const std::system_error& e) {
          spool_failure = spool_failure_status(e.code());
          log::error("Request body of {} [{}] not kept: {}", request->path, request->method,
                     e.what());
        }
        if (spool_failure) {
          co_await refuse(stream, spool_failure, chunk);
          break;
        }
        if (ec == bhttp::error::body_limit) {
          co_await refuse(stream, 413, chunk);
          break;
        }
        if (ec) break;
        buffer.shrink_to_fit();
        request->body = std::move(body);
      }
      bool keep_alive = parser.get().keep_alive();
      bool head = request->method == "HEAD";

      lowest(stream).expires_never();
      Response response = co_await run_handler(request);
      if (response.deferred) response = co_await wait_deferred(std::move(response.deferred));
      if (response.takeover && response.status == 101) {
        Takeover takeover = std::move(response.takeover);
        if (!co_await write(stream, response, 11, true, true, chunk)) break;
        lowest(stream).expires_never();
        connection.handed_over = true;
        takeover(std::make_unique<Upgraded>(
            Upgraded{UpgradedStream(std::move(stream)), std::move(buffer)}));
        co_return;
      }
      if (!co_await write(stream, response, request->version, head, keep_alive && !stopping, chunk))
        break;
      if (!keep_alive || response.headers.value("Connection") == "close") break;
    }
    if constexpr (secure) {
      lowest(stream).expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(use(ec));
    }
    lowest(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream).close();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io), use(ec));
      if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // a connection that failed before it was accepted
      socket.set_option(tcp::no_delay(true), ec);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket)), asio::detached);
    }
  }
};

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

Server::~Server() {
  stop();
}

std::uint16_t Server::port() const {
  return impl_->port;
}

void Server::start() {
  auto& s = *impl_;
  if (s.started) throw std::logic_error("the server was started already");
  error_code ec;
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) throw std::system_error(ec, "bad listening address " + s.options.address);
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (ec == asio::error::address_in_use) {
    s.acceptor.close(ec);
    throw PortInUse(s.options.port);
  }
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    s.acceptor.close(ignored);
    throw std::system_error(
        ec, "cannot listen on " + s.options.address + ":" + std::to_string(s.options.port));
  }
  s.port = s.acceptor.local_endpoint().port();
  s.workers =
      std::make_unique<exec::ThreadPool>(std::max<std::size_t>(1, s.options.worker_threads));
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.started = true;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s.options.io_threads); ++i) {
    s.threads.emplace_back([&s] { s.io.run(); });
  }
}

void Server::stop() {
  auto& s = *impl_;
  if (!s.started) return;
  std::call_once(s.stop_once, [&s] {
    s.stopping = true;
    asio::post(s.io, [&s] {
      error_code ec;
      s.acceptor.close(ec);
    });
    // Requests being handled finish and their answers are written while the sockets run.
    s.workers->shutdown(exec::ThreadPool::Shutdown::finish_queued);
    s.close_connections();
    s.io.stop();
    for (auto& t : s.threads) t.join();
  });
}

}  // namespace tarvo::http
