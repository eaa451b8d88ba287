/*
 * Fetches a URL into memory and returns the body only once its SHA-256 digest equals the pinned
 * one. An unanswered request, an unsuccessful status and a differing digest each end in a
 * runtime_error that starts with the caller's label.
 */
#include "base/checked_download.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"

namespace tarvo::httpclient {

std::string download_checked(const std::string& url, const std::string& sha256_hex,
                             std::chrono::milliseconds timeout, const std::string& what,
                             const std::string& digest_name, std::size_t max_bytes) {
  Request request = outside_download(url);
  request.deadline = timeout;
  request.read_timeout = timeout;
  request.max_body_bytes = max_bytes;
  Client client;
  Response response = client.send(request);
  if (!response.answered()) {
    throw std::runtime_error(what + " download failed: " + response.error_text);
  }
  if (!response.success()) {
    throw std::runtime_error(what + " download failed: HTTP " + std::to_string(response.status));
  }
  // Only this copy is lowered, to match the lower-case digest computed below; the error message
  // quotes the pin as the caller wrote it.
  std::string pinned = sha256_hex;
  std::transform(pinned.begin(), pinned.end(), pinned.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string digest = crypto::sha256_hex(response.body);
  if (digest != pinned) {
    throw std::runtime_error(what + " download failed: its SHA-256 digest " + digest +
                             " differs from " + digest_name + " " + sha256_hex);
  }
  // A member is not moved implicitly on return, so without std::move the whole body would be
  // copied.
  return std::move(response.body);
}

}  // namespace tarvo::httpclient
