#include <algorithm>
#include <functional>
#include <string>

#include "http/request.hpp"
#include "http/urlcode.hpp"

namespace tarvo::http {

namespace {

// One header block of a part: lines up to the empty line.
struct PartHeaders {
  std::string disposition;
  std::string content_type;
};

PartHeaders read_part_headers(std::string_view block) {
  PartHeaders out;
  while (!block.empty()) {
    auto end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (iequals(name, "Content-Disposition")) {
      out.disposition = std::string(value);
    } else if (iequals(name, "Content-Type")) {
      out.content_type = std::string(value);
    }
  }
  return out;
}

// Bytes passed on as a search goes by them.
using Sink = std::function<void(std::string_view)>;

// A body read through a window of bounded size: a body in memory is looked at where it is, one
// in a temporary file is read piece by piece, so that a large upload is never in memory whole.
class Window {
 public:
  Window(const Spool& body, std::size_t window) : body_(body), window_(window), size_(body.size()) {
    if (!body.in_file()) seen_ = body.view();
  }

  std::size_t size() const { return size_; }

  // Up to `n` bytes from `pos` (fewer at the end of the body); valid until the next call.
  std::string_view peek(std::size_t pos, std::size_t n) {
    if (pos >= size_) return {};
    n = std::min(n, size_ - pos);
    if (pos < start_ || pos + n > start_ + seen_.size()) load(pos, n);
    return seen_.substr(pos - start_, n);
  }

  // The position of `pattern` at or after `from`, npos when the body holds none; the bytes from
  // `from` up to the match go to `sink` on the way (when the pattern is not found, some of them
  // may have gone too).
  std::size_t find(std::string_view pattern, std::size_t from, const Sink& sink) {
    const std::size_t span = std::max(window_, pattern.size() * 2);
    for (std::size_t pos = from;;) {
      std::string_view have = peek(pos, span);
      std::size_t hit = have.find(pattern);
      if (hit != std::string_view::npos) {
        if (sink) sink(have.substr(0, hit));
        return pos + hit;
      }
      if (pos + have.size() >= size_) return std::string_view::npos;
      // The tail that could begin a match is looked at again with the next piece.
      const std::size_t passed = have.size() - (pattern.size() - 1);
      if (sink) sink(have.substr(0, passed));
      pos += passed;
    }
  }

 private:
  void load(std::size_t pos, std::size_t n) {
    buffer_.resize(std::max(n, std::min(window_, size_ - pos)));
    std::size_t got = 0;
    while (got < buffer_.size()) {
      std::size_t more = body_.read_at(pos + got, buffer_.data() + got, buffer_.size() - got);
      if (more == 0) break;
      got += more;
    }
    buffer_.resize(got);
    start_ = pos;
    seen_ = buffer_;
  }

  const Spool& body_;
  std::size_t window_;
  std::size_t size_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::string_view seen_;
};

}  // namespace

bool parse_multipart(const Spool& body, std::string_view boundary, const FormOptions& options,
                     Args& fields, Files& files, std::size_t window) {
  Window in(body, window);
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may open the body or follow a preamble.
  std::size_t pos;
  if (in.peek(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = in.find(delimiter, 0, {});
    if (pos == std::string_view::npos) return false;
    pos += delimiter.size();
  }
  for (;;) {
    if (in.peek(pos, 2) == "--") return true;  // closing delimiter
    // Transport padding, then the line end of the delimiter line.
    while (in.peek(pos, 1) == " " || in.peek(pos, 1) == "\t") ++pos;
    if (in.peek(pos, 2) != "\r\n") return false;
    pos += 2;
    std::string head;
    std::size_t data_start;
    if (in.peek(pos, 2) == "\r\n") {  // a part without headers
      data_start = pos + 2;
    } else {
      std::size_t head_end = in.find("\r\n\r\n", pos, [&head](std::string_view s) { head += s; });
      if (head_end == std::string_view::npos) return false;
      data_start = head_end + 4;
    }

    PartHeaders headers = read_part_headers(head);
    HeaderValue disposition = parse_header_value(headers.disposition);
    const std::string* name = disposition.param("name");
    const std::string* filename = name ? disposition.param("filename") : nullptr;
    std::optional<UploadedFile> file;
    std::string value;
    Sink sink;
    if (filename) {
      file.emplace(UploadedFile{utf8_replace(*name), utf8_replace(*filename), headers.content_type,
                                Spool(options.memory_limit, options.spool_dir)});
      sink = [&file](std::string_view s) { file->data.append(s); };
    } else if (name) {
      sink = [&value](std::string_view s) { value += s; };
    }
    std::size_t next = in.find(delimiter, data_start, sink);
    if (next == std::string_view::npos) return false;
    pos = next + delimiter.size();
    if (file) {
      std::string key = file->name;
      files.add(std::move(key), std::move(*file));
    } else if (name) {
      fields.add(utf8_replace(*name), utf8_replace(value));
    }
  }
}

bool parse_multipart(std::string_view body, std::string_view boundary, const FormOptions& options,
                     Args& fields, Files& files) {
  Spool held;
  held.assign(std::string(body));
  return parse_multipart(held, boundary, options, fields, files);
}

}  // namespace tarvo::http
