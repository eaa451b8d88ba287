#pragma once
// File answers: a file sent with its type, size and byte ranges, downloads with a file name,
// and static files under a URL prefix from a folder that a request can never leave.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tarvo::http {

struct SendFileOptions {
  std::string download_name{};  // the name the client saves under; "" = the file's own name
  bool as_attachment = false;   // Content-Disposition attachment (a download) instead of inline
  std::string content_type{};   // "" = guessed from the name
  bool compress = false;  // a text file goes gzipped to a client that takes it (static assets)
};

// A file at a real path as the answer, streamed by the server, honouring a single-range Range
// header (206 with Content-Range; 416 when it cannot be satisfied; the whole file for several
// ranges, and for an If-Range that is not the file's strong ETag or its Last-Modified date)
// and the validators of a conditional GET or HEAD (304 without a body when If-None-Match names the
// file's ETag, made from its size and time, or when, without If-None-Match, If-Modified-Since is
// not older than the file). Throws std::system_error when the file cannot be opened.
Response send_file(const Request& request, const std::string& real_path,
                   const SendFileOptions& options = {});

// The path of `name` inside `folder`, or nullopt when the name is absolute, climbs out with
// "..", or holds a NUL byte.
std::optional<std::string> safe_join(std::string_view folder, std::string_view name);

// send_file of a name inside a folder; 404 (HttpError) when the name leaves the folder, is not
// a regular file, or resolves (through symbolic links) to a file outside the folder's real
// path.
Response send_from_directory(const Request& request, std::string_view folder, std::string_view name,
                             const SendFileOptions& options = {});

// How long a client keeps a static image or font that is not named by its content before it
// asks again: a day.
inline constexpr int STATIC_ASSET_MAX_AGE_SECONDS = 86400;

// Registers GET "<prefix>/<path:filename>" under the endpoint, answering files of a real folder,
// the same to every visitor (no session cookie; Vary only on Accept-Encoding), a missing one's
// 404 too. The files for
// which `content_named` holds (their name changes with their content) may be kept by a client
// for good; an image or a font for STATIC_ASSET_MAX_AGE_SECONDS; any other is revalidated each
// time.
void add_static_route(Router& router, std::string_view prefix, std::string folder,
                      std::string endpoint = "static",
                      std::function<bool(std::string_view)> content_named = {});

// The answer of add_static_route for the file `name` of `folder`; a name that is not there is
// answered 404 in the same way (no session cookie, no Vary on it), and is not kept.
Response static_file_answer(const Request& request, std::string_view folder, std::string_view name,
                            const std::function<bool(std::string_view)>& content_named = {});

// Registers GET `path` under the endpoint, answering the one file `name` of `folder` as
// add_static_route answers its files.
void add_static_file_route(Router& router, std::string path, std::string folder, std::string name,
                           std::string endpoint);

// The media type of a file name by its extension ("text/css; charset=utf-8" for text types);
// application/octet-stream when unknown.
std::string guess_content_type(std::string_view name);

// An HTTP date in GMT ("Wed, 20 Mar 2024 08:30:00 GMT") of seconds since the epoch.
std::string http_date(double seconds);
// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") in seconds since the epoch; nothing for any
// other text.
std::optional<std::time_t> parse_http_date(const std::string& text);

}  // namespace tarvo::http
