#include "http/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
// After netinet/in.h, whose definitions it then reuses.
#include <linux/netfilter_ipv4.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "http/error.hpp"
#include "http/request_parser.hpp"
#include "http/tls.hpp"
#include "http/transfer_coding.hpp"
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
// A body is read in pieces that start small and grow while they come full, up to kChunk: a
// connection whose body trickles in holds a few KiB, not two full pieces.
constexpr std::size_t kFirstPiece = 4096;
// The most a connection's read buffer holds: a head, or a piece of body with the trailer
// section after it. A trailer section that does not fit is refused.
constexpr std::size_t kBufferLimit = kHeaderLimit + kChunk;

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
  // One event loop per socket thread: a connection lives on one of them for its whole life,
  // so its work never crosses threads and needs no strand. The listener runs on the first.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_loop = 0;  // the listener's round-robin, touched on the first loop only
  std::optional<tcp::acceptor> acceptor;
  // A pending accept on the first loop holds a socket of another loop: the listener and the
  // first loop go before the others.
  ~Impl() {
    acceptor.reset();
    for (auto& loop : loops) loop.reset();
  }
  std::unique_ptr<exec::ThreadPool> workers;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;
  bool started = false;

  // A live connection. Touched only on its event loop, except for the registry entry and the
  // atomics read by the connection cap.
  struct Connection {
    Connection(tcp::socket socket, std::string peer)
        : executor(socket.get_executor()),
          peer(std::move(peer)),
          plain(std::in_place, std::move(socket)) {}
    Connection(tcp::socket socket, std::string peer, asio::ssl::context& context)
        : executor(socket.get_executor()),
          peer(std::move(peer)),
          tls(std::in_place, std::move(socket), context) {}
    // The connection's event loop; kept here because a handed-over stream leaves with its own.
    asio::any_io_executor executor;
    std::string peer;  // the client address, canonical
    std::optional<beast::tcp_stream> plain;
    std::optional<TlsStream> tls;
    beast::tcp_stream& stream() { return tls ? tls->next_layer() : *plain; }
    bool handed_over = false;  // the stream was moved to a protocol that took it over
    // Since when (steady clock, ns) it waits for the next request on a kept-alive connection;
    // 0 while a request is under way. Read by the connection cap from other threads.
    std::atomic<std::int64_t> idle_since{0};
    // Since when (steady clock, ns) its request header is awaited; 0 once it is read.
    std::atomic<std::int64_t> head_since{0};
    // Since when (steady clock, ns) its request body is read, and how many of its bytes came so
    // far; 0 while no body is being read.
    std::atomic<std::int64_t> body_since{0};
    std::atomic<std::uint64_t> body_received{0};
    // When the header being read must be complete (steady clock, ns).
    std::int64_t head_deadline = 0;
    // When the operation under way must be done (steady clock, ns; 0: no limit). Checked by
    // the sweep of the connection's loop, which closes the socket past it: one deadline per
    // connection instead of a timer armed for every read and write.
    std::int64_t deadline = 0;
    std::size_t loop = 0;  // the index of its event loop
    // The peer's address as requests report it, and the ports, learnt with the first request.
    std::optional<std::string> remote_addr;
    std::uint16_t remote_port = 0;
    std::uint16_t arrival_port = 0;
    // Picked to be closed for room; counted in `shedding` until it is gone or found busy.
    std::atomic<bool> shed{false};
    // Idle, or still reading a request that no handler has seen: closing it loses no answer.
    bool waiting() const {
      return idle_since.load() > 0 || head_since.load() > 0 || body_since.load() > 0;
    }
  };
  std::mutex connections_mutex;  // guards connections, per_address and the count's wake-up
  std::condition_variable connections_gone;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  // The connections of each client address.
  struct Peer {
    std::unordered_set<std::uint64_t> ids;
  };
  std::map<std::string, Peer, std::less<>> per_address;
  std::uint64_t next_connection = 0;
  std::atomic<std::size_t> shedding{0};
  // The connections of each loop, touched on that loop only: what its sweep looks at.
  std::vector<std::unordered_set<Connection*>> live;

  // How often a loop's sweep looks for connections past their deadline: an eighth of the
  // shortest time-out, between 5 ms and 250 ms.
  std::chrono::milliseconds sweep_interval() const {
    auto shortest = std::min({options.idle_timeout, options.header_timeout, options.io_timeout});
    return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  }
  // Closes, on loop `index`, the sockets of the connections whose operation is past its
  // deadline; the operation then ends with an error, as a time-out would end it.
  asio::awaitable<void> sweep(std::size_t index) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto every = sweep_interval();
    while (!stopping) {
      timer.expires_after(every);
      error_code ec;
      co_await timer.async_wait(use(ec));
      if (ec || stopping) co_return;
      const std::int64_t now = steady_ns();
      for (Connection* c : live[index]) {
        if (c->deadline == 0 || now < c->deadline || c->handed_over) continue;
        c->deadline = 0;
        c->stream().socket().close(ec);
      }
    }
  }
  void set_deadline(Connection& connection, std::chrono::milliseconds after) {
    connection.deadline = steady_ns() + std::chrono::nanoseconds(after).count();
  }

  // The place of a connection in the order in which connections are closed to make room; nothing
  // for one whose request a handler has (or that was handed over). Idle kept-alive connections
  // come first, the longest idle first; then unfinished requests, the furthest behind first: a
  // header by when it began, a body by when it would have begun had it come at the least rate
  // (a body that stalls stays where it began, one that comes fast moves to the back).
  std::optional<std::pair<int, std::int64_t>> eviction_rank(const Connection& c) const {
    if (c.shed.load()) return std::nullopt;
    if (std::int64_t since = c.idle_since.load(); since > 0) return std::pair(0, since);
    if (std::int64_t since = c.head_since.load(); since > 0) return std::pair(1, since);
    if (std::int64_t since = c.body_since.load(); since > 0) return std::pair(1, paced(c, since));
    return std::nullopt;
  }
  // When a body begun at `since` would have begun had what came of it so far come at the least
  // rate; `since` with no least rate.
  std::int64_t paced(const Connection& c, std::int64_t since) const {
    if (options.min_body_rate == 0) return since;
    auto received = static_cast<double>(c.body_received.load());
    return since + static_cast<std::int64_t>(received * 1e9 / options.min_body_rate);
  }
  // Marks a connection to be closed on its own loop, where it is closed if it still waits.
  bool shed(const std::weak_ptr<Connection>& weak) {
    auto c = weak.lock();
    if (!c || c->shed.exchange(true)) return false;
    ++shedding;
    asio::post(c->executor, [this, weak] {
      auto c = weak.lock();
      if (!c) return;
      if (!c->handed_over && c->waiting()) {
        error_code ec;
        c->stream().socket().close(ec);
      } else if (c->shed.exchange(false)) {
        --shedding;
      }
    });
    return true;
  }

  // The connection's registry id; 0 when its address has its share of connections already and
  // none of them can make room (its own first in the eviction order goes for the newcomer).
  std::uint64_t enlist(const std::shared_ptr<Connection>& connection) {
    bool capped = options.max_connections_per_address > 0 &&
                  !(options.uncapped && options.uncapped(connection->peer));
    std::lock_guard lock(connections_mutex);
    auto [place, fresh] = per_address.try_emplace(connection->peer);
    Peer& peer = place->second;
    if (capped && peer.ids.size() >= options.max_connections_per_address) {
      std::size_t leaving = 0;
      std::optional<std::pair<std::pair<int, std::int64_t>, std::weak_ptr<Connection>>> first;
      for (std::uint64_t id : peer.ids) {
        auto found = connections.find(id);
        auto c = found == connections.end() ? nullptr : found->second.lock();
        if (!c) continue;
        if (c->shed.load()) {
          ++leaving;
        } else if (auto rank = eviction_rank(*c); rank && (!first || *rank < first->first)) {
          first.emplace(*rank, c);
        }
      }
      if (peer.ids.size() - leaving >= options.max_connections_per_address) {
        if (!first || !shed(first->second)) return 0;
      }
    }
    peer.ids.insert(++next_connection);
    connections.emplace(next_connection, connection);
    return next_connection;
  }
  void discharge(std::uint64_t id, Connection& connection) {
    if (connection.shed.exchange(false)) --shedding;
    bool at_rest = false;
    {
      std::lock_guard lock(connections_mutex);
      connections.erase(id);
      if (auto place = per_address.find(connection.peer); place != per_address.end()) {
        place->second.ids.erase(id);
        if (place->second.ids.empty()) per_address.erase(place);
      }
      at_rest = connections.empty();
      if (at_rest) connections_gone.notify_all();
    }
    if (at_rest && options.at_rest) options.at_rest();
  }
  // Open connections, less those already on their way out.
  std::size_t open_connections() {
    std::size_t open;
    {
      std::lock_guard lock(connections_mutex);
      open = connections.size();
    }
    return open - std::min(open, shedding.load());
  }
  // Closes up to `count` connections that lose no answer by it, in the eviction order; the
  // number picked.
  std::size_t make_room(std::size_t count) {
    std::vector<std::pair<std::pair<int, std::int64_t>, std::weak_ptr<Connection>>> waiting;
    {
      std::lock_guard lock(connections_mutex);
      for (auto& [id, weak] : connections) {
        auto c = weak.lock();
        if (!c) continue;
        if (auto rank = eviction_rank(*c)) waiting.emplace_back(*rank, weak);
      }
    }
    count = std::min(count, waiting.size());
    std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                      waiting.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t picked = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (shed(waiting[i].second)) ++picked;
    }
    return picked;
  }
  // Closes every connection on its own loop and waits (a bounded time) until all are gone.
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

  // Runs `work` on a worker thread; resumes the calling coroutine on its own executor.
  template <typename Result>
  asio::awaitable<Result> on_worker(std::function<Result()> work) {
    auto initiation = [this](auto completion, std::function<Result()> fn) {
      using Completion = decltype(completion);
      auto shared = std::make_shared<Completion>(std::move(completion));
      auto job = [shared, fn = std::move(fn)] {
        Result result = fn();
        auto executor = asio::get_associated_executor(*shared);
        asio::post(executor, [shared, result = std::move(result)]() mutable {
          (*shared)(std::move(result));
        });
      };
      try {
        workers->post(job);
      } catch (const std::exception&) {  // stopping: answer without the pool
        job();
      }
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        initiation, asio::use_awaitable, std::move(work));
  }

  asio::awaitable<Response> run_handler(std::shared_ptr<Request> request) {
    return on_worker<Response>([this, request] { return answer(*request); });
  }

  // The admission's answer for a request whose body waits; nothing when the body may be read.
  asio::awaitable<std::optional<Response>> run_admission(std::shared_ptr<Request> request) {
    return on_worker<std::optional<Response>>([this, request]() -> std::optional<Response> {
      try {
        return options.admit(*request);
      } catch (const std::exception& e) {
        log::write_exception(log::Level::error,
                             "Exception on " + request->path + " [" + request->method + "]", e);
        return Response::error(500);
      }
    });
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

  // The inline handler's answer, given on the socket thread; nothing: a worker answers.
  std::optional<Response> answer_inline(Request& request) {
    if (!options.try_inline) return std::nullopt;
    return answer(request, options.try_inline);
  }

  Response answer(Request& request) {
    return *answer(request, [this](Request& r) -> std::optional<Response> { return handler(r); });
  }

  template <typename Fn>
  std::optional<Response> answer(Request& request, const Fn& fn) {
    try {
      return fn(request);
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

  static void fill(Request& request, const RequestParser& parser, Connection& connection,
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

  // The status line and header of an answer. Content-Length and Connection are the server's:
  // a Connection value the answer gives (Upgrade, say) is kept while the connection stays.
  static std::string header_text(const Response& response, bool bodyless, bool keep_alive,
                                 int version) {
    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason_phrase(response.status);
    out += "\r\n";
    std::string connection;
    for (const auto& [name, value] : response.headers.items()) {
      if (beast::iequals(name, "Content-Length")) continue;
      if (beast::iequals(name, "Connection")) {
        connection = value;
        continue;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (!bodyless) {
      out += "Content-Length: ";
      out += std::to_string(response.content_length());
      out += "\r\n";
    }
    if (!keep_alive) {
      out += "Connection: close\r\n";
    } else if (version == 10) {
      // An HTTP/1.0 client keeps the connection only when told so.
      out += "Connection: keep-alive\r\n";
    } else if (!connection.empty()) {
      out += "Connection: " + connection + "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // The name of the first header whose name or value holds a control character (CR and LF
  // above all: they would end the header early and let the rest read as headers of their own).
  static std::optional<std::string> unsafe_header(const Response& response) {
    auto control_byte = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    // Eight bytes at a time: a word with no byte below 0x20 and none equal to 0x7f holds no
    // control character; any other word is looked at byte by byte (a tab passes there).
    auto control = [&control_byte](std::string_view text) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      std::size_t i = 0;
      for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        std::uint64_t below = (word - kOnes * 0x20) & ~word & kHigh;
        std::uint64_t del = word ^ (kOnes * 0x7f);
        std::uint64_t deletes = (del - kOnes) & ~del & kHigh;
        if ((below | deletes) == 0) continue;
        for (std::size_t j = i; j < i + 8; ++j) {
          if (control_byte(static_cast<unsigned char>(text[j]))) return true;
        }
      }
      for (; i < text.size(); ++i) {
        if (control_byte(static_cast<unsigned char>(text[i]))) return true;
      }
      return false;
    };
    for (const auto& [name, value] : response.headers.items()) {
      if (control(name) || control(value)) return name;
    }
    return std::nullopt;
  }

  // Writes an answer: header, then the text or the file slice (nothing for HEAD). A text answer
  // leaves in one write with its header. An answer with a header that cannot be written as it
  // stands is never sent: a server error goes in its place.
  template <typename Stream>
  asio::awaitable<bool> write(Connection& connection, Stream& stream, const Response& response,
                              int version, bool head, bool keep_alive, std::vector<char>& chunk) {
    if (std::optional<std::string> bad = unsafe_header(response)) {
      log::error("An answer was not sent: its header {} holds a control character",
                 pytext::repr_str(*bad));
      co_return co_await write(connection, stream, Response::error(500), version, head, keep_alive,
                               chunk);
    }
    bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
    std::uint64_t length = response.content_length();
    if (response.headers.value("Connection") == "close") keep_alive = false;
    const std::string header = header_text(response, bodyless, keep_alive, version);
    bool with_body = !head && !bodyless && length > 0;
    error_code ec;
    set_deadline(connection, options.io_timeout);
    if (!response.file) {
      std::array<asio::const_buffer, 2> parts{
          asio::buffer(header), with_body ? asio::buffer(response.body) : asio::const_buffer()};
      co_await asio::async_write(stream, parts, use(ec));
      co_return !ec;
    }
    co_await asio::async_write(stream, asio::buffer(header), use(ec));
    if (ec) co_return false;
    if (!with_body) co_return true;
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
      set_deadline(connection, options.io_timeout);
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
  asio::awaitable<void> refuse(Connection& connection, Stream& stream, int status,
                               std::vector<char>& chunk) {
    co_await refuse(connection, stream, refusal(status), chunk);
  }
  Response refusal(int status) const {
    return options.refusal ? options.refusal(status) : Response::error(status);
  }
  template <typename Stream>
  asio::awaitable<void> refuse(Connection& connection, Stream& stream, const Response& response,
                               std::vector<char>& chunk) {
    if (co_await write(connection, stream, response, 11, false, false, chunk)) {
      error_code ec;
      lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
      chunk.resize(kChunk);
      set_deadline(connection, std::chrono::seconds(2));
      while (!ec) {
        co_await stream.async_read_some(asio::buffer(chunk), use(ec));
      }
    }
  }

  // A connection's places in the registry and in its loop's sweep, given up however its
  // coroutine ends (its frame is destroyed without resuming when its loop stops).
  struct Enrolment {
    Impl& server;
    Connection& connection;
    std::uint64_t id;
    Enrolment(Impl& s, Connection& c, std::uint64_t i) : server(s), connection(c), id(i) {
      server.live[connection.loop].insert(&connection);
    }
    ~Enrolment() {
      server.live[connection.loop].erase(&connection);
      server.discharge(id, connection);
    }
    Enrolment(const Enrolment&) = delete;
    Enrolment& operator=(const Enrolment&) = delete;
  };

  asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::uint64_t id) {
    Enrolment enrolment(*this, *connection, id);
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

  // The peer went away or went quiet: the connection ends without an answer.
  static bool peer_gone(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated;
  }

  static std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Waits for the first byte of the next request on a kept-alive connection (bytes of it may
  // be in the buffer already); false when the peer left or stayed quiet for the idle time-out.
  template <typename Stream>
  asio::awaitable<bool> await_next_request(Connection& connection, Stream& stream,
                                           beast::flat_buffer& buffer) {
    if (buffer.size() > 0) co_return true;
    error_code ec;
    connection.idle_since = steady_ns();
    connection.deadline =
        connection.idle_since + std::chrono::nanoseconds(options.idle_timeout).count();
    std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), use(ec));
    connection.idle_since = 0;
    buffer.commit(n);
    co_return !ec || n > 0;
  }

  // Holds one of the places for bodies read into temporary files.
  struct SpoolPlace {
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
  std::atomic<std::size_t> spooling{0};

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

  // The status that refuses a request whose head was read whole; 0 when it may go on.
  static int head_refusal(const bhttp::request<bhttp::buffer_body>& head) {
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
  static int read_refusal(const error_code& ec) {
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
    if (peer_gone(ec)) return 0;
    return 400;
  }

  // The deadline of the next read of a body: no byte for the I/O time-out, or the whole body
  // so far behind the least rate after its grace time.
  void set_body_deadline(Connection& connection) {
    std::int64_t limit = steady_ns() + std::chrono::nanoseconds(options.io_timeout).count();
    if (options.min_body_rate > 0) {
      limit = std::min(limit, paced(connection, connection.body_since.load()) +
                                  std::chrono::nanoseconds(options.body_grace).count());
    }
    connection.deadline = limit;
  }

  // Reads the body of the request whose head `parser` has read; the status that refuses it, 0
  // when it came whole, -1 when the peer left or fell behind (nothing is answered then).
  template <typename Stream>
  asio::awaitable<int> read_body(Connection& connection, Stream& stream, beast::flat_buffer& buffer,
                                 RequestParser& parser, Spool& body, std::vector<char>& chunk,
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

  // Reads the rest of a request whose head has been read: admission, then the body. An answer
  // that refuses it instead; nothing when the request is whole (and the connection then
  // closes if `gone`).
  template <typename Stream>
  asio::awaitable<std::optional<Response>> read_rest(Connection& connection, Stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     RequestParser& parser,
                                                     std::shared_ptr<Request> request,
                                                     std::vector<char>& chunk, bool& gone) {
    auto expected = parser.content_length();
    if (expected && *expected > options.max_body) co_return refusal(413);
    // Routing and access checks come before a byte of the body is read.
    if (options.admit) {
      connection.deadline = 0;
      if (std::optional<Response> refused = co_await run_admission(request)) {
        refused->headers.set("Connection", "close");
        co_return refused;
      }
      if (request->max_body > 0 && request->max_body < options.max_body) {
        if (expected && *expected > request->max_body) co_return refusal(413);
        parser.body_limit(request->max_body);
      }
    }
    SpoolPlace place(spooling);
    if ((!expected || *expected > options.body_memory_limit) &&
        !place.take(options.max_spooling_bodies)) {
      co_return refusal(503);
    }
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
      set_deadline(connection, options.io_timeout);
      error_code ec;
      co_await bhttp::async_write(stream, go_on, use(ec));
      if (ec) {
        gone = true;
        co_return std::nullopt;
      }
    }
    Spool body(options.body_memory_limit, options.form.spool_dir);
    int status = co_await read_body(connection, stream, buffer, parser, body, chunk, *request);
    if (status > 0) co_return refusal(status);
    if (status < 0) {
      gone = true;
      co_return std::nullopt;
    }
    buffer.shrink_to_fit();
    request->body = std::move(body);
    co_return std::nullopt;
  }

  template <typename Stream>
  asio::awaitable<void> serve(Connection& connection, Stream& stream) {
    constexpr bool secure = std::is_same_v<Stream, TlsStream>;
    beast::flat_buffer buffer(kBufferLimit);
    std::vector<char> chunk;
    error_code ec;
    bool first = true;
    while (!stopping) {
      if (!first) {
        // A kept-alive connection keeps no scratch memory while it waits.
        std::vector<char>().swap(chunk);
        if (!co_await await_next_request(connection, stream, buffer)) break;
        connection.head_since = steady_ns();
        connection.head_deadline =
            connection.head_since + std::chrono::nanoseconds(options.header_timeout).count();
      }
      first = false;
      RequestParser parser(buffer);
      parser.body_limit(options.max_body);
      // The whole header within one time-out, however slowly its bytes come.
      connection.deadline = connection.head_deadline;
      ec = {};
      while (!ec && !parser.is_header_done()) co_await read_some(stream, buffer, parser, ec);
      connection.head_since = 0;
      if (ec) {
        if (int status = read_refusal(ec)) co_await refuse(connection, stream, status, chunk);
        break;
      }
      if (int refusal = head_refusal(parser.get())) {
        co_await refuse(connection, stream, refusal, chunk);
        break;
      }
      auto request = std::make_shared<Request>();
      fill(*request, parser, connection, port);
      request->secure = secure;
      request->form_options = options.form;

      if (!parser.is_done()) {
        bool gone = false;
        std::optional<Response> refused =
            co_await read_rest(connection, stream, buffer, parser, request, chunk, gone);
        if (refused) {
          co_await refuse(connection, stream, *refused, chunk);
          break;
        }
        if (gone) break;
      }
      bool keep_alive = parser.get().keep_alive();
      bool head = request->method == "HEAD";

      connection.deadline = 0;
      // GCC 12 mishandles a co_await inside a conditional expression: plain statements here.
      Response response;
      if (std::optional<Response> quick = answer_inline(*request)) {
        response = std::move(*quick);
      } else {
        response = co_await run_handler(request);
      }
      if (response.deferred) response = co_await wait_deferred(std::move(response.deferred));
      if (response.takeover && response.status == 101) {
        Takeover takeover = std::move(response.takeover);
        if (!co_await write(connection, stream, response, 11, true, true, chunk)) break;
        connection.deadline = 0;
        connection.handed_over = true;
        takeover(std::make_unique<Upgraded>(
            Upgraded{UpgradedStream(std::move(stream)), std::move(buffer)}));
        co_return;
      }
      if (!co_await write(connection, stream, response, request->version, head,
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
  }

  // Waits a moment on the listener's own executor.
  asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    error_code ec;
    co_await timer.async_wait(use(ec));
  }

  // The client address of an accepted socket, canonical; empty when it is gone already.
  static std::string peer_of(const tcp::socket& socket) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
  }

  // A warning about a client address at most every ten seconds, with how many were left out.
  struct RareWarning {
    std::chrono::steady_clock::time_point last{};
    std::size_t unsaid = 0;
    void operator()(std::string_view what, const std::string& peer) {
      auto now = std::chrono::steady_clock::now();
      if (last != std::chrono::steady_clock::time_point{} &&
          now - last < std::chrono::seconds(10)) {
        ++unsaid;
        return;
      }
      log::warning("Closed a connection from {} at accept: {} ({} more since the last warning)",
                   peer, what, unsaid);
      last = now;
      unsaid = 0;
    }
  };

  // The connection for an accepted socket; null when its address may not connect or has its
  // share of connections already (the socket is closed then).
  std::shared_ptr<Connection> admit_connection(tcp::socket socket, std::uint64_t& id) {
    std::string peer = peer_of(socket);
    if (peer.empty()) return nullptr;
    if (options.accept_from && !options.accept_from(peer)) {
      refused_peer("the address may not connect", peer);
      return nullptr;
    }
    auto connection = options.tls ? std::make_shared<Connection>(std::move(socket), peer,
                                                                 *options.tls->default_context)
                                  : std::make_shared<Connection>(std::move(socket), peer);
    connection->head_since = steady_ns();
    connection->head_deadline =
        connection->head_since + std::chrono::nanoseconds(options.header_timeout).count();
    id = enlist(connection);
    if (id == 0) {
      crowded_peer("the address has its share of connections open", peer);
      return nullptr;
    }
    return connection;
  }
  RareWarning refused_peer, crowded_peer;  // touched on the listener's loop only

  asio::awaitable<void> accept_loop() {
    const std::size_t cap = std::max<std::size_t>(1, options.max_connections);
    const std::size_t high_water = std::max<std::size_t>(1, cap - cap / 10);
    std::chrono::steady_clock::time_point last_warning{};
    for (;;) {
      if (stopping || !acceptor->is_open()) co_return;
      std::size_t open = open_connections();
      if (open >= high_water) {
        // Room for new clients: the longest-idle kept-alive connections go first, then the
        // unfinished requests furthest behind. At the cap with neither, new clients wait in the
        // listen queue. Room is made for a run of clients at once (a thirty-second of the cap),
        // so that a flood of new connections costs one look at all connections per run, and the
        // listen queue drains faster than a flood can fill it.
        const std::size_t want = std::max(open - high_water + 1, cap / 32);
        if (make_room(want) == 0 && open >= cap) {
          co_await pause(std::chrono::milliseconds(20));
          continue;
        }
      }
      error_code ec;
      const std::size_t loop = next_loop++ % loops.size();
      tcp::socket socket = co_await acceptor->async_accept(*loops[loop], use(ec));
      if (stopping || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec.value() == ENFILE || ec.value() == ENOMEM) {
        // Out of descriptors: the pending client stays queued; idle connections make room and
        // the loop waits instead of spinning on the same error.
        auto now = std::chrono::steady_clock::now();
        if (now - last_warning > std::chrono::seconds(10)) {
          log::warning("Accepting paused: {} ({} connections open)", ec.message(), open);
          last_warning = now;
        }
        make_room(std::max<std::size_t>(1, open / 10));
        co_await pause(std::chrono::milliseconds(100));
        continue;
      }
      if (ec) continue;  // a connection that failed before it was accepted
      socket.set_option(tcp::no_delay(true), ec);
      auto executor = socket.get_executor();
      std::uint64_t id = 0;
      auto connection = admit_connection(std::move(socket), id);
      if (!connection) continue;
      connection->loop = loop;
      asio::co_spawn(executor, session(std::move(connection), id), asio::detached);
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
  std::size_t io_threads = s.options.io_threads;
  if (io_threads == 0) io_threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < io_threads; ++i) {
    // Each loop is run by one thread only.
    s.loops.push_back(std::make_unique<asio::io_context>(1));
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
  s.workers =
      std::make_unique<exec::ThreadPool>(std::max<std::size_t>(1, s.options.worker_threads));
  asio::co_spawn(*s.loops.front(), s.accept_loop(), asio::detached);
  s.live.resize(s.loops.size());
  for (std::size_t i = 0; i < s.loops.size(); ++i) {
    asio::co_spawn(*s.loops[i], s.sweep(i), asio::detached);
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
    s.workers->shutdown(exec::ThreadPool::Shutdown::finish_queued);
    s.close_connections();
    s.keep_running.clear();
    for (auto& loop : s.loops) loop->stop();
    for (auto& t : s.threads) t.join();
  });
}

}  // namespace tarvo::http
