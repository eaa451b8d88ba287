#include "http/server/reply_writer.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "http/error.hpp"
#include "http/files.hpp"
#include "http/json_wanted.hpp"

namespace tarvo::http::detail {

namespace {

// The Date field of an answer sent now: the text changes once a second, and each thread keeps
// the last one it wrote.
const std::string& date_now() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    last = now;
    text = http_date(static_cast<double>(now));
  }
  return text;
}

// The status line and header of an answer. Content-Length and Connection are the server's:
// a Connection value the answer gives (Upgrade, say) is kept while the connection stays.
std::string header_text(const Response& response, bool bodyless, bool keep_alive, int version) {
  std::string out;
  out.reserve(512);
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\n";
  std::string connection;
  bool dated = false;
  for (const auto& [name, value] : response.headers.items()) {
    if (beast::iequals(name, "Content-Length")) continue;
    dated = dated || beast::iequals(name, "Date");
    if (beast::iequals(name, "Connection")) {
      connection = value;
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!dated) {
    out += "Date: ";
    out += date_now();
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
std::optional<std::string> unsafe_header(const Response& response) {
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

// Writes what a plain socket takes without waiting and gives the count of bytes written: 0
// when it takes nothing now or fails (the write that waits then meets the failure itself).
template <typename Buffers>
std::size_t write_now(tcp::socket& socket, const Buffers& buffers) {
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return 0;
  std::size_t sent = socket.write_some(buffers, ec);
  return ec ? 0 : sent;
}

}  // namespace

Response ReplyWriter::refusal(int status, std::string_view target) const {
  if (options_.refusal) return options_.refusal(status);
  return api_path(target) ? json_error(status) : Response::error(status);
}

Response ReplyWriter::refusal(int status, const Request& request) const {
  if (refusal_in_json(request, status)) return json_error(status);
  return refusal(status, request.path);
}

template <typename Stream>
asio::awaitable<bool> ReplyWriter::write(Connection& connection, Stream& stream,
                                         const Response& response, int version, bool head,
                                         bool keep_alive, std::vector<char>& chunk) {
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
  set_deadline(connection, options_.io_timeout);
  if (!response.file) {
    std::array<asio::const_buffer, 2> parts{
        asio::buffer(header), with_body ? asio::buffer(response.body) : asio::const_buffer()};
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // What the socket takes at once leaves at once, without a turn through the loop; the
      // rest (a long answer, a full send queue) waits for the socket as any write.
      std::size_t sent = write_now(stream.socket(), parts);
      if (sent == asio::buffer_size(parts)) co_return true;
      auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(parts);
      rest.consume(sent);
      co_await asio::async_write(stream, rest, use(ec));
      co_return !ec;
    }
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
    set_deadline(connection, options_.io_timeout);
    co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                               use(ec));
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
  }
  co_return true;
}

template <typename Stream>
asio::awaitable<void> ReplyWriter::refuse(Connection& connection, Stream& stream,
                                          const Response& response, std::vector<char>& chunk) {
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

template asio::awaitable<bool> ReplyWriter::write(Connection&, beast::tcp_stream&, const Response&,
                                                  int, bool, bool, std::vector<char>&);
template asio::awaitable<bool> ReplyWriter::write(Connection&, TlsStream&, const Response&, int,
                                                  bool, bool, std::vector<char>&);
template asio::awaitable<void> ReplyWriter::refuse(Connection&, beast::tcp_stream&, const Response&,
                                                   std::vector<char>&);
template asio::awaitable<void> ReplyWriter::refuse(Connection&, TlsStream&, const Response&,
                                                   std::vector<char>&);

}  // namespace tarvo::http::detail
