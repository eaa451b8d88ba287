#pragma once
// A download that runs or installs code: fetched under the outside-download rule of the
// httpclient and kept only when its SHA-256 digest is the one pinned for it.
#include <chrono>
#include <string>

namespace tarvo::httpclient {

// The body of `url`, fetched within `timeout` (at most `max_bytes` when not 0), whose SHA-256
// equals `sha256_hex` (compared without regard to case). Throws std::runtime_error "<what>
// download failed: <why>" when the fetch fails, the answer is not a 2xx one or the digest
// differs ("its SHA-256 digest <hex> differs from <digest_name> <pinned>").
std::string download_checked(const std::string& url, const std::string& sha256_hex,
                             std::chrono::milliseconds timeout, const std::string& what,
                             const std::string& digest_name, std::size_t max_bytes = 0);

}  // namespace tarvo::httpclient
