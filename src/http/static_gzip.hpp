#pragma once
// The gzip forms of the static files that the panel's pages load, made once per version of each
// file (its size and time) and kept for the next requests, so that no request compresses a file.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace tarvo::http {

// Whether files of this content type are worth compressing: text, JSON, JavaScript, XML, SVG.
bool compressible_type(std::string_view content_type);

// The gzip form of the open file, from the cache or made now; null when the file is too small or
// too large to be worth it, or cannot be read whole.
std::shared_ptr<const std::string> static_gzip_of(const std::string& real_path,
                                                  const FileSlice& file);

// Empties the cache.
void forget_static_gzip();

}  // namespace tarvo::http
