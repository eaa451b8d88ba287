#include "http/compression.hpp"

#include <zlib.h>

#include <stdexcept>

#include "base/pytext.hpp"

namespace tarvo::http {

bool client_accepts_gzip(std::string_view header) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    std::string_view piece = header.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string item = pytext::strip(piece);
    size_t semi = item.find(';');
    std::string coding = pytext::lower(pytext::strip(item.substr(0, semi)));
    if (coding == "gzip") {
      std::string params;
      if (semi != std::string::npos) {
        for (char c : item.substr(semi + 1)) {
          if (c != ' ') params += c;
        }
      }
      params = pytext::lower(params);
      if (!params.starts_with("q=")) return true;
      auto q = pytext::to_float(params.substr(2));
      return q && *q > 0;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

std::string gzip_compress(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  out.resize(written);
  return out;
}

}  // namespace tarvo::http
