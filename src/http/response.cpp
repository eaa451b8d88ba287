/*
 * Opens files for streaming and builds the common answers: text, JSON, redirects and error pages.
 * The JSON, redirect and error builders all end in the text constructor, which sets the status and
 * Content-Type; redirect then adds its Location. Text that goes into HTML markup passes through
 * append_html_escaped first, directly or by way of html_escape.
 */
#include "http/response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "http/error.hpp"

namespace tarvo::http {

FileSlice::FileSlice(const std::string& real_path) {
  // Opened without waiting: a FIFO or a device at the path is refused below, never waited on.
  fd_ = ::open(real_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + real_path);
  struct stat st {};
  // The open descriptor is asked, not the path, so the size and times below belong to the very
  // file that will be read, even if the path is replaced meanwhile.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno ? errno : EISDIR;
    ::close(fd_);
    // A constructor that throws gets no destructor call, so the descriptor had to be closed here.
    fd_ = -1;
    throw std::system_error(err, std::generic_category(), "not a readable file: " + real_path);
  }
  file_size_ = static_cast<std::uint64_t>(st.st_size);
  modified_ = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  // Kept apart from the double, which near 1.7 billion seconds can only tell times about 0.24
  // microseconds apart. The cast comes first so that the multiplication is done in 64 bits.
  modified_ns_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  length = file_size_;
}

FileSlice::~FileSlice() {
  if (fd_ >= 0) ::close(fd_);
}

Response::Response(std::string text, int status_code, std::string_view content_type)
    : status(status_code), body(std::move(text)) {
  // Room for what the hooks add to a page or an API answer (the guard and CORS fields, the
  // session's cookie and Vary) without growing the list on the way.
  headers.reserve(10);
  headers.add("Content-Type", std::string(content_type));
}

Response Response::json(const pyjson::Json& value, int status_code) {
  pyjson::DumpOptions options;
  // With sorted keys, an object with b = 1 and a = [1, 2] is written {"a":[1,2],"b":1}.
  options.separators = pyjson::Separators{",", ":"};
  options.sort_keys = true;
  std::string text = pyjson::dumps(value, options);
  text += '\n';
  return json_text(std::move(text), status_code);
}

Response Response::json_text(std::string text, int status_code) {
  return Response(std::move(text), status_code, "application/json");
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

// Copies the runs between special characters whole. For "a<b" it appends "a", then "&lt;", moves
// `from` to 2, and the last line appends "b". Input that is escaped already is escaped again:
// "&amp;" becomes "&amp;amp;".
void append_html_escaped(std::string& out, std::string_view text, std::string_view apostrophe) {
  std::size_t from = 0;
  for (std::size_t at = text.find_first_of("&<>\"'"); at != std::string_view::npos;
       at = text.find_first_of("&<>\"'", from)) {
    out.append(text.substr(from, at - from));
    switch (text[at]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += apostrophe;
        break;
    }
    from = at + 1;
  }
  out.append(text.substr(from));
}

Response Response::redirect(std::string_view location, int status_code) {
  // Escaped once for both uses in the body, the quoted href and the visible text; the Location
  // field gets the unescaped value.
  std::string shown = html_escape(location);
  std::string body =
      "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n"
      "<p>You should be redirected automatically to the target URL: <a href=\"" +
      shown + "\">" + shown + "</a>. If not, click the link.\n";
  Response response(std::move(body), status_code);
  response.headers.add("Location", std::string(location));
  return response;
}

// The description is plain text: markup in it is shown, not interpreted.
Response Response::error(int status_code, std::string_view description) {
  std::string name(reason_phrase(status_code));
  std::string text = description.empty() ? std::string(default_description(status_code))
                                         : std::string(description);
  std::string body = "<!doctype html>\n<html lang=en>\n<title>" + std::to_string(status_code) +
                     " " + name + "</title>\n<h1>" + name + "</h1>\n<p>" + html_escape(text) +
                     "</p>\n";
  return Response(std::move(body), status_code);
}

}  // namespace tarvo::http
