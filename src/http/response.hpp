#pragma once
// One HTTP response as handlers build it: status, header fields (several of a name allowed, as
// Set-Cookie needs), and a body that is either text or a slice of an open file that the server
// streams. A response can also hand its connection to a later protocol layer (WebSocket), or
// leave the answer to come later (a long poll).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "http/multidict.hpp"

namespace tarvo::http {

// An open file and the byte range of it to send. Closes the file when the last owner goes.
class FileSlice {
 public:
  // Opens a real path for reading; throws std::system_error when it cannot.
  explicit FileSlice(const std::string& real_path);
  ~FileSlice();
  FileSlice(const FileSlice&) = delete;
  FileSlice& operator=(const FileSlice&) = delete;

  int fd() const { return fd_; }
  std::uint64_t file_size() const { return file_size_; }
  double modified() const { return modified_; }              // seconds since the epoch
  std::int64_t modified_ns() const { return modified_ns_; }  // the same, in nanoseconds
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // the whole file unless a range was chosen

 private:
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  double modified_ = 0;
  std::int64_t modified_ns_ = 0;
};

// The connection of an upgraded request, handed over to the protocol that takes it. Defined in
// http/upgraded.hpp, which only such a protocol layer includes.
struct Upgraded;
using Takeover = std::function<void(std::unique_ptr<Upgraded>)>;

class Response;
// Completes a deferred answer. Any thread; the first call counts, later ones are ignored. When
// every copy is gone without a call, the request is answered 500.
using Respond = std::function<void(Response)>;
// Starts the wait for a deferred answer. It runs on the connection's socket thread and must
// not block: it keeps the Respond (or calls it at once) and returns.
using Deferred = std::function<void(Respond)>;

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<FileSlice> file;  // set: streamed instead of body
  // Set (with status 101 and its headers): the server writes the header, then passes the
  // connection here instead of reading the next request.
  Takeover takeover;
  // Set: the answer comes later, from whoever is given the Respond; no worker thread waits for
  // it. The rest of this response is not used.
  Deferred deferred;
  // Set with `deferred`: called once, on the socket thread, when the client closes the
  // connection before the answer came; the answer is then not written.
  std::function<void()> abandoned;
  // Set: the answer is the same for every visitor (a static file, fixed markup), so a shared
  // cache may keep it: the session layer sets no cookie on it and adds no Vary: Cookie.
  bool cookieless = false;
  // Set: the answer is a live session's (its opening, a send, a poll), whose client comes back
  // on the same connection: while the connection waits for that next request, and while what
  // this points to lives (the session still polls: it has neither moved to its WebSocket nor
  // ended), it does not make room for a newcomer of its address.
  std::weak_ptr<const void> keeper;

  Response() = default;
  // A text body with a Content-Type.
  explicit Response(std::string text, int status_code = 200,
                    std::string_view content_type = "text/html; charset=utf-8");

  // A JSON answer as the web framework writes one: compact separators, keys sorted, ASCII
  // escapes, a line end after the text; Content-Type application/json.
  static Response json(const pyjson::Json& value, int status_code = 200);
  // JSON text made elsewhere, as it is.
  static Response json_text(std::string text, int status_code = 200);
  // A redirect with the framework's short HTML body; the location is used as it is.
  static Response redirect(std::string_view location, int status_code = 302);
  // The standard HTML error page of a status (the description replaces the standard
  // sentence when given).
  static Response error(int status_code, std::string_view description = {});

  // The Content-Type field ("" when none).
  std::string content_type() const { return headers.value("Content-Type"); }
  // Bytes the body has (the file slice's length when streaming).
  std::uint64_t content_length() const { return file ? file->length : body.size(); }
};

// Escapes &, <, >, " and ' for HTML text (Python's html.escape).
std::string html_escape(std::string_view text);
// The same escaping appended to `out`, ' written as `apostrophe`.
void append_html_escaped(std::string& out, std::string_view text,
                         std::string_view apostrophe = "&#x27;");

}  // namespace tarvo::http
