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

}  // namespace

bool parse_multipart(std::string_view body, std::string_view boundary, const FormOptions& options,
                     Args& fields, Files& files) {
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may open the body or follow a preamble.
  std::size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return false;
    pos += delimiter.size();
  }
  for (;;) {
    if (body.substr(pos, 2) == "--") return true;  // closing delimiter
    // Transport padding, then the line end of the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    std::string_view head;
    std::size_t data_start;
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      data_start = pos + 2;
    } else {
      if (head_end == std::string_view::npos) return false;
      head = body.substr(pos, head_end - pos);
      data_start = head_end + 4;
    }
    auto next = body.find(delimiter, data_start);
    if (next == std::string_view::npos) return false;
    std::string_view data = body.substr(data_start, next - data_start);
    pos = next + delimiter.size();

    PartHeaders headers = read_part_headers(head);
    HeaderValue disposition = parse_header_value(headers.disposition);
    const std::string* name = disposition.param("name");
    if (!name) continue;
    const std::string* filename = disposition.param("filename");
    if (filename) {
      UploadedFile file{utf8_replace(*name), utf8_replace(*filename), headers.content_type,
                        Spool(options.memory_limit, options.spool_dir)};
      file.data.expect(data.size());
      file.data.append(data);
      std::string key = file.name;
      files.add(std::move(key), std::move(file));
    } else {
      fields.add(utf8_replace(*name), utf8_replace(data));
    }
  }
}

}  // namespace tarvo::http
