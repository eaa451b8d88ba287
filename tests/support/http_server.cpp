/*
 * Runs an Asio event loop on one thread, with a coroutine that accepts connections and one more
 * for each connection. A session reads a request, records it, calls the handler and writes the
 * reply, or spoils it on purpose by a delay, a drop or a cut body, until either side ends the
 * connection. Callers on other threads read the records under a mutex, while sockets, timers and
 * the stopping flag belong to the loop's thread. stop() therefore posts its work to the loop and
 * then joins the thread.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Both ranges are given with their ends, so names of different length never match. The casts
    // keep std::tolower defined for bytes above 127.
    if (std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

HttpReply HttpReply::json(std::string body, int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::redirect(std::string location, int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

struct HttpServer::Impl {
  HttpHandler handler;
  std::optional<asio::ssl::context> tls;  // set: every connection speaks TLS
  std::string address;
  std::uint16_t port = 0;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::once_flag stop_once;

  mutable std::mutex mutex;  // guards the records below
  std::vector<HttpRequest> requests;
  int connections = 0;

  // Server thread only.
  bool stopping = false;
  // Pointers to objects that live in the coroutine frames, kept so that stop() can end their
  // pending waits. Each must be erased before its object goes.
  std::set<tcp::socket*> sockets;
  std::set<asio::steady_timer*> timers;

  static HttpRequest record(const http::request<http::string_body>& req, int connection) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    // "/a?b=1" gives the path "/a" and the query "b=1"; without a '?', q is npos and substr takes
    // the whole target.
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : req) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    r.connection = connection;
    return r;
  }

  // A std::exception from the handler becomes a 500 with its message as the body, so the client
  // still gets an answer and the connection can go on.
  HttpReply answer(const HttpRequest& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      HttpReply reply;
      reply.status = 500;
      reply.body = e.what();
      return reply;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, int connection) {
    // A session that first runs after stop() did its closing would register a socket that nobody
    // closes any more, and the join would wait for it.
    if (stopping) co_return;
    if (!tls) {
      co_await serve(socket, connection);
    } else {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      co_await serve(stream, connection);
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int connection) {
    tcp::socket& socket = boost::beast::get_lowest_layer(stream);
    sockets.insert(&socket);
    // Also when the session ends by an exception (a reply Beast cannot send, say): stop() must
    // never see a socket that is gone.
    struct Forget {
      std::set<tcp::socket*>& sockets;
      tcp::socket* socket;
      ~Forget() { sockets.erase(socket); }
    } forget{sockets, &socket};
    // Lives as long as the connection, since a read may already take in bytes of the next request;
    // the parser serves one message and is made anew.
    boost::beast::flat_buffer buffer;
    error_code ec;
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // A client that refuses the certificate ends here.
      co_await stream.async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
    while (!ec && !stopping) {
      // Uploads of up to 64 MiB (backup archives sent in parts) are taken whole.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || stopping) break;
      http::request<http::string_body> req = parser.release();
      HttpRequest request = record(req, connection);
      {
        // Recorded before the handler runs, so a request counts even when its reply is dropped.
        // The lock is released first, so a handler may call requests() without a deadlock.
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      // The handler runs on the loop's only thread: while it blocks, no other connection advances.
      // A reply's delay waits on a timer instead and holds up its own connection alone.
      HttpReply reply = answer(request);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        timers.insert(&timer);
        // stop() cancels this wait; the check of stopping then leaves the loop without an answer.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        timers.erase(&timer);
        if (stopping) break;
      }
      if (reply.close_without_answer) break;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      // set() replaces an earlier field of the same name, so of repeated names the last one is
      // sent.
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = std::move(reply.body);
      bool keep = req.keep_alive() && !reply.close_after;
      res.keep_alive(keep);
      // Sets Content-Length from the full body, so it must come before the cut: with a body of
      // 1000 bytes and cut_body_at 10, the head says 1000 and 10 bytes follow. A cut beyond the
      // end sends the whole body.
      res.prepare_payload();
      if (reply.cut_body_at) {
        const std::string body = res.body();
        http::response_serializer<http::string_body> head{res};
        co_await http::async_write_header(stream, head,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          co_await asio::async_write(
              stream, asio::buffer(body.data(), std::min(*reply.cut_body_at, body.size())),
              asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep || stopping) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // stop() closes the acceptor, which completes the pending accept with an error and ends this
      // loop.
      if (ec || stopping) co_return;
      int connection = 0;
      {
        std::lock_guard lock(mutex);
        connection = ++connections;
      }
      asio::co_spawn(io, session(std::move(socket), connection), asio::detached);
    }
  }

  // Must not be called from the handler, since the thread would then join itself.
  void stop() {
    std::call_once(stop_once, [this] {
      // Asio's sockets and timers are not for use by two threads at once, so the loop's own thread
      // closes them. The pending operations complete with errors, the coroutines finish, and
      // io.run() returns for want of work, which lets the join end.
      asio::post(io, [this] {
        stopping = true;
        error_code ec;
        acceptor.close(ec);
        for (auto* s : sockets) s->close(ec);
        for (auto* t : timers) t->cancel();
      });
      thread.join();
    });
  }
};

HttpServer::HttpServer(HttpHandler handler, TlsIdentity tls, std::string address,
                       std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
  // Filled before start() launches the thread, because sessions read it without a lock.
  auto& context = impl_->tls.emplace(asio::ssl::context::tls_server);
  context.use_certificate_chain_file(tls.certificate_file);
  context.use_private_key_file(tls.key_file, asio::ssl::context::pem);
  start(std::move(handler), std::move(address), port);
}

HttpServer::HttpServer(HttpHandler handler, std::string address, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
  start(std::move(handler), std::move(address), port);
}

void HttpServer::start(HttpHandler handler, std::string address, std::uint16_t port) {
  impl_->handler = std::move(handler);
  impl_->address = std::move(address);
  error_code ec;
  auto ip = asio::ip::make_address(impl_->address, ec);
  if (ec || !ip.is_v4() || !ip.is_loopback()) {
    throw std::runtime_error("test servers listen on 127.0.0.0/8 only: " + impl_->address);
  }
  tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a fixed port be bound again while old connections to it are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + impl_->address + ":" + std::to_string(port) +
                             ": " + ec.message());
  }
  // Reads back the port the kernel chose when 0 was asked for. It is set before the thread starts
  // and not changed later, so port() and url() need no lock.
  impl_->port = acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts; with no work, io.run() would return at
  // once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds a bare pointer, so the destructor has to stop and join it before impl_ is
  // released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::stop() {
  impl_->stop();
}

const std::string& HttpServer::address() const {
  return impl_->address;
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::url(std::string_view path) const {
  return (impl_->tls ? "https://" : "http://") + impl_->address + ":" +
         std::to_string(impl_->port) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  // The copy is made under the lock, because the server thread may be appending meanwhile.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

int HttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace tarvo::testing
