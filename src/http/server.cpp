// The server's life: its socket loops, listener and worker pool started, then stopped in order.
// The parts it puts together are in http/server/.
#include "http/server.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/processors.hpp"
#include "http/server/impl.hpp"

namespace tarvo::http {

namespace asio = boost::asio;
using detail::error_code;
using detail::tcp;

PortInUse::PortInUse(std::uint16_t port)
    : std::runtime_error("port " + std::to_string(port) + " is already in use"), port_(port) {}

namespace {

// Runs a socket loop until it is stopped. An exception that leaves a completion handler ends
// only what that handler was doing: it is logged and the loop goes on with every other
// connection.
void run_loop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      log::write_exception(log::Level::error, "A socket loop's handler failed", e);
    } catch (...) {
      log::error("A socket loop's handler failed: not a standard exception");
    }
  }
}

}  // namespace

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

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
  std::size_t io_threads = s.options.io_threads;
  if (io_threads == 0) io_threads = processors::usable();
  for (std::size_t i = 0; i < io_threads; ++i) {
    // Each loop is run by one thread only.
    s.loops.push_back(std::make_unique<asio::io_context>(1));
    s.read_buffers.emplace_back(detail::kReadBufferLimit);
  }
  s.acceptor.emplace(*s.loops.front());
  tcp::acceptor& acceptor = *s.acceptor;
  tcp::endpoint endpoint(address, s.options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec == asio::error::address_in_use) {
    acceptor.close(ec);
    throw PortInUse(s.options.port);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    throw std::system_error(
        ec, "cannot listen on " + s.options.address + ":" + std::to_string(s.options.port));
  }
  s.port = acceptor.local_endpoint().port();
  s.dispatch.start();
  asio::co_spawn(*s.loops.front(), s.accept_loop(), asio::detached);
  s.sweep.set_loops(s.loops.size());
  for (std::size_t i = 0; i < s.loops.size(); ++i) {
    asio::co_spawn(*s.loops[i], s.sweep.run(i, s.stopping), asio::detached);
  }
  s.started = true;
  for (auto& loop : s.loops) {
    s.keep_running.push_back(asio::make_work_guard(*loop));
    s.threads.emplace_back([&loop = *loop] { run_loop(loop); });
  }
}

void Server::stop() {
  auto& s = *impl_;
  if (!s.started) return;
  std::call_once(s.stop_once, [&s] {
    s.stopping = true;
    asio::post(*s.loops.front(), [&s] {
      error_code ec;
      s.acceptor->close(ec);
    });
    // Requests being handled finish and their answers are written while the sockets run.
    s.dispatch.finish();
    s.table.close_connections();
    s.keep_running.clear();
    for (auto& loop : s.loops) loop->stop();
    for (auto& t : s.threads) t.join();
  });
}

}  // namespace tarvo::http
