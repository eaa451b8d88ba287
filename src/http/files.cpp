#include "http/files.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "base/ascii_fold.hpp"
#include "http/byte_range.hpp"
#include "http/compression.hpp"
#include "http/error.hpp"
#include "http/static_gzip.hpp"
#include "http/urlcode.hpp"

namespace tarvo::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string disposition(std::string_view name, bool attachment) {
  std::string value = attachment ? "attachment" : "inline";
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return value + "; filename=" + quote_header_value(name);
  return value + "; filename=" + quote_header_value(text::nfkd_ascii(name)) +
         "; filename*=UTF-8''" + url_quote(name, "!#$&+-.^_`|~");
}

// The strong validator of one version of a file: its size and time, and the coding it goes in.
std::string entity_tag(const FileSlice& file, bool gzipped) {
  char out[64];
  std::snprintf(out, sizeof out, "\"%llx-%llx%s\"",
                static_cast<unsigned long long>(file.file_size()),
                static_cast<unsigned long long>(file.modified_ns()), gzipped ? "-gz" : "");
  return out;
}

// Whether an If-None-Match list names one of the tags (weakly compared, as that field is) or is
// "*".
bool names_tag(std::string_view list, const std::string& plain, const std::string& packed) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view tag = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == plain || tag == packed) return true;
  }
  return false;
}

}  // namespace

std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

namespace {

// Whether a GET or HEAD already holds this version of the file, as its validators say.
bool not_modified(const Request& request, const FileSlice& file) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  std::string tags = request.header("If-None-Match");
  if (!tags.empty()) return names_tag(tags, entity_tag(file, false), entity_tag(file, true));
  std::optional<std::time_t> since = parse_http_date(request.header("If-Modified-Since"));
  return since && static_cast<std::time_t>(file.modified()) <= *since;
}

// Whether a Range header is to be read, as its If-Range says (a request without one always
// reads it): an entity tag that is the file's strong one, or a date that is the file's
// Last-Modified while that is a strong validator (the file unchanged for a second since).
// Another tag, a weak one, or another date: the whole file is sent.
bool range_validator_holds(const Request& request, const FileSlice& file) {
  const std::string validator = request.header("If-Range");
  if (validator.empty()) return !request.headers.contains("If-Range");
  if (validator.front() == '"') return validator == entity_tag(file, false);
  if (validator.starts_with("W/")) return false;
  std::optional<std::time_t> date = parse_http_date(validator);
  return date && *date == static_cast<std::time_t>(file.modified()) &&
         file.modified() + 1 <= static_cast<double>(std::time(nullptr));
}

}  // namespace

std::string guess_content_type(std::string_view name) {
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"conf", "text/plain"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"map", "application/json"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"pdf", "application/pdf"},
      {"ovpn", "application/x-openvpn-profile"},
      {"sql", "application/sql"},
      {"db", "application/octet-stream"},
  };
  std::string file = base_name(name);
  auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = lower(std::string_view(file).substr(dot + 1));
  for (const auto& [e, type] : types) {
    if (e == ext) {
      std::string out(type);
      if (out.starts_with("text/")) out += "; charset=utf-8";
      return out;
    }
  }
  return "application/octet-stream";
}

Response send_file(const Request& request, const std::string& real_path,
                   const SendFileOptions& options) {
  auto slice = std::make_shared<FileSlice>(real_path);
  std::string name = options.download_name.empty() ? base_name(real_path) : options.download_name;
  Response response;
  response.headers.add("Content-Type", options.content_type.empty() ? guess_content_type(name)
                                                                    : options.content_type);
  if (options.as_attachment || !options.download_name.empty()) {
    response.headers.add("Content-Disposition", disposition(name, options.as_attachment));
  }
  response.headers.add("Last-Modified", http_date(slice->modified()));
  response.headers.add("Cache-Control", "no-cache");
  response.headers.add("Accept-Ranges", "bytes");
  std::string range_header = request.header("Range");
  // A text asset goes gzipped to a client that takes it, whole (a range is of the plain file).
  const bool varies = options.compress && compressible_type(response.headers.value("Content-Type"));
  std::shared_ptr<const std::string> packed;
  if (varies && range_header.empty() && client_accepts_gzip(request.header("Accept-Encoding"))) {
    packed = static_gzip_of(real_path, *slice);
  }
  response.headers.add("ETag", entity_tag(*slice, packed != nullptr));
  if (varies) response.headers.add("Vary", "Accept-Encoding");
  if (not_modified(request, *slice)) {
    response.status = 304;
    return response;
  }
  if (packed) {
    response.headers.add("Content-Encoding", "gzip");
    response.body = *packed;
    return response;
  }
  if (!range_header.empty() && (request.method == "GET" || request.method == "HEAD") &&
      range_validator_holds(request, *slice)) {
    bool unsatisfiable = false;
    auto range = parse_range(range_header, slice->file_size(), unsatisfiable);
    if (unsatisfiable) {
      Response refused = Response::error(416);
      refused.headers.add("Content-Range", "bytes */" + std::to_string(slice->file_size()));
      return refused;
    }
    if (range) {
      slice->offset = range->start;
      slice->length = range->end - range->start;
      response.status = 206;
      response.headers.add("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                std::to_string(range->end - 1) + "/" +
                                                std::to_string(slice->file_size()));
    }
  }
  response.file = std::move(slice);
  return response;
}

std::optional<std::string> safe_join(std::string_view folder, std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with("/")) return std::nullopt;
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out(folder);
  for (auto part : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

namespace {

// Whether the real path of `path` (every symbolic link followed) lies below the real path of
// `folder`.
bool resolves_inside(const std::string& folder, const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real_folder(::realpath(folder.c_str(), nullptr),
                                                          &std::free);
  std::unique_ptr<char, decltype(&std::free)> real_path(::realpath(path.c_str(), nullptr),
                                                        &std::free);
  if (!real_folder || !real_path) return false;
  std::string prefix(real_folder.get());
  if (!prefix.ends_with('/')) prefix += '/';
  std::string_view resolved(real_path.get());
  return resolved.size() > prefix.size() && resolved.starts_with(prefix);
}

}  // namespace

Response send_from_directory(const Request& request, std::string_view folder, std::string_view name,
                             const SendFileOptions& options) {
  auto path = safe_join(folder, name);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !resolves_inside(std::string(folder), *path)) {
    abort(404);
  }
  return send_file(request, *path, options);
}

namespace {

bool is_font_file(std::string_view name) {
  for (std::string_view ext : {".woff2", ".woff", ".ttf", ".otf", ".eot"}) {
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return true;
  }
  return false;
}

// How long a client may keep a static file before it asks again (with its validators): a file
// named by its content for good; an image or a font, which changes only with an update of the
// panel, a day; a script, a style or any other file, which goes with the pages of its version,
// not at all.
std::string static_cache_control(std::string_view name, std::string_view type,
                                 const std::function<bool(std::string_view)>& content_named) {
  if (content_named && content_named(name)) return "public, max-age=31536000, immutable";
  if (type.starts_with("image/") || type.starts_with("font/") || is_font_file(name)) {
    return "public, max-age=" + std::to_string(STATIC_ASSET_MAX_AGE_SECONDS);
  }
  return "no-cache";
}

}  // namespace

Response static_file_answer(const Request& request, std::string_view folder, std::string_view name,
                            const std::function<bool(std::string_view)>& content_named) {
  Response reply;
  try {
    reply = send_from_directory(request, folder, name, {.compress = true});
  } catch (const HttpError& e) {
    if (e.status() != 404) throw;
    // A file that is not there is told alike to everyone, and asked for again next time.
    reply = Response::error(404);
    reply.cookieless = true;
    reply.headers.set("Cache-Control", "no-cache");
    return reply;
  }
  // The same file for every visitor: no session cookie, no Vary beyond the coding.
  reply.cookieless = true;
  reply.headers.set("Cache-Control",
                    static_cache_control(name, reply.content_type(), content_named));
  // Browsers load a font for a page of another origin (a sandboxed page has an origin of its
  // own) only when the font says it may be shared.
  if (is_font_file(name)) reply.headers.set("Access-Control-Allow-Origin", "*");
  return reply;
}

void add_static_route(Router& router, std::string_view prefix, std::string folder,
                      std::string endpoint, std::function<bool(std::string_view)> content_named) {
  std::string rule(prefix);
  while (!rule.empty() && rule.back() == '/') rule.pop_back();
  rule += "/<path:filename>";
  Rule r{{"GET"},
         std::move(rule),
         std::move(endpoint),
         [folder = std::move(folder), content_named = std::move(content_named)](Request& request) {
           return static_file_answer(request, folder, request.view_args["filename"], content_named);
         }};
  // An open and a stat; the server reads the file as it sends it.
  r.nonblocking = always_nonblocking;
  router.add(std::move(r));
}

void add_static_file_route(Router& router, std::string path, std::string folder, std::string name,
                           std::string endpoint) {
  Rule r{{"GET"},
         std::move(path),
         std::move(endpoint),
         [folder = std::move(folder), name = std::move(name)](Request& request) {
           return static_file_answer(request, folder, name, {});
         }};
  r.nonblocking = always_nonblocking;
  router.add(std::move(r));
}

std::string http_date(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

}  // namespace tarvo::http
