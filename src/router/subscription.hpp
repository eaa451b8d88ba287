#pragma once
// The subscription fetch of the router's outbound import: the body of a subscription URL, a
// plain list of share links or one Base64 text of such a list, read into its non-blank lines.
// A failed download is tried again twice, 3 s apart, and the admins' pages hear of each retry.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/socketio.hpp"

namespace tarvo::router {

// Exactly one member is set: the lines (never empty) or the failure text.
struct SubscriptionFetch {
  std::optional<std::vector<std::string>> lines;
  std::optional<std::string> error;
};

// The bounds of one download attempt. Redirects past max_redirects, a body (decompressed) over
// max_body_bytes, or an attempt longer than `attempt` in all fail that attempt.
struct SubscriptionFetchLimits {
  std::chrono::milliseconds connect{15000};  // to set up the connection
  std::chrono::milliseconds read{15000};     // each wait for data
  std::chrono::milliseconds attempt{60000};
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  int max_redirects = 10;
};
inline constexpr int ROUTING_SUBSCRIPTION_ATTEMPTS = 3;
inline constexpr double ROUTING_SUBSCRIPTION_RETRY_PAUSE = 3.0;  // seconds, on the process clock

// Tests: other bounds for the attempts that follow.
void set_subscription_fetch_limits(SubscriptionFetchLimits limits);
SubscriptionFetchLimits subscription_fetch_limits();

// Whether one of the first five lines of `text`, trimmed, begins with a share-link scheme
// (ROUTING_SHARE_LINK_SCHEMES, case-sensitive).
bool routing_looks_like_links(std::string_view text);

// The trimmed non-blank lines of a body (already trimmed): the body itself when it looks like
// links, else its Base64 decoding (padded to the body's whole length, characters outside the
// standard alphabet skipped, invalid UTF-8 dropped) when that looks like links, else the body.
std::vector<std::string> routing_subscription_lines(std::string_view body);

// Downloads `url` (GET, User-Agent "sing-box", TLS verified, compressed bodies decompressed,
// redirects followed, the environment's proxy settings) in up to three attempts; a status of 400
// to 599 fails an attempt. Before attempts 2 and 3 the event "routing_add_progress" {"stage":
// "retrying", "attempt": n} goes to the room "admin_global_notifications" (`live` null: no
// event; a failed emit is ignored). Failures: "Could not fetch subscription: <what failed last>"
// and "Subscription returned no recognizable outbound links.". Never throws.
SubscriptionFetch routing_fetch_subscription(const std::string& url, http::socketio::Server* live);

}  // namespace tarvo::router
