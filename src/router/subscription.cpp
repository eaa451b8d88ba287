#include "router/subscription.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/live_rooms.hpp"
#include "http/urlcode.hpp"
#include "router/constants.hpp"

namespace tarvo::router {
namespace {

std::mutex limits_mutex;
SubscriptionFetchLimits current_limits;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Latin-1 bytes as UTF-8; with `ascii_only` every byte above 0x7F becomes U+FFFD.
std::string from_single_byte(std::string_view bytes, bool ascii_only) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else if (ascii_only) {
      out += "\xEF\xBF\xBD";
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The body as text in the character set the response declares; UTF-8 (ill-formed sequences
// replaced) when it declares none or one not known here.
std::string body_text(const httpclient::Response& response) {
  std::string charset;
  if (auto type = response.headers.get("Content-Type")) {
    http::HeaderValue parsed = http::parse_header_value(*type);
    if (const std::string* value = parsed.param("charset")) {
      charset = pytext::lower(pytext::strip(*value));
    }
  }
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1") {
    return from_single_byte(response.body, false);
  }
  if (charset == "us-ascii" || charset == "ascii") return from_single_byte(response.body, true);
  return pytext::decode_replace(response.body);
}

// Why an attempt failed; "" when it brought a body.
std::string attempt_failure(const httpclient::Response& response) {
  if (!response.answered()) return response.error_text;
  if (response.status >= 400 && response.status <= 599) {
    return "the server answered with HTTP status " + std::to_string(response.status);
  }
  return {};
}

void announce_retry(http::socketio::Server* live, int attempt) {
  if (!live) return;
  try {
    pyjson::Json data = pyjson::Json::object();
    data["stage"] = "retrying";
    data["attempt"] = attempt;
    live->emit("routing_add_progress", data, std::string(core::ADMIN_NOTIFICATION_ROOM));
  } catch (...) {
    // The import goes on without the event.
  }
}

}  // namespace

void set_subscription_fetch_limits(SubscriptionFetchLimits limits) {
  std::lock_guard guard(limits_mutex);
  current_limits = limits;
}

SubscriptionFetchLimits subscription_fetch_limits() {
  std::lock_guard guard(limits_mutex);
  return current_limits;
}

bool routing_looks_like_links(std::string_view text) {
  std::vector<std::string_view> lines = pytext::splitlines(text);
  if (lines.size() > 5) lines.resize(5);
  for (std::string_view line : lines) {
    std::string trimmed = pytext::strip(line);
    for (std::string_view scheme : ROUTING_SHARE_LINK_SCHEMES) {
      if (trimmed.starts_with(scheme)) return true;
    }
  }
  return false;
}

std::vector<std::string> routing_subscription_lines(std::string_view body) {
  std::string chosen(body);
  if (!routing_looks_like_links(body) && is_ascii(body)) {
    std::string padded(body);
    padded.append((4 - padded.size() % 4) % 4, '=');
    if (std::optional<std::string> bytes = crypto::b64decode(padded)) {
      std::string decoded = pytext::decode_ignore(*bytes);
      if (routing_looks_like_links(decoded)) chosen = std::move(decoded);
    }
  }
  std::vector<std::string> lines;
  for (std::string_view line : pytext::splitlines(chosen)) {
    std::string trimmed = pytext::strip(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

SubscriptionFetch routing_fetch_subscription(const std::string& url, http::socketio::Server* live) {
  try {
    const SubscriptionFetchLimits limits = subscription_fetch_limits();
    httpclient::Request request;
    request.url = url;
    request.headers.add("User-Agent", "sing-box");
    request.connect_timeout = limits.connect;
    request.read_timeout = limits.read;
    request.deadline = limits.attempt;
    request.max_body_bytes = limits.max_body_bytes;
    request.max_redirects = limits.max_redirects;
    request.environment_proxy = true;

    httpclient::Client client;
    std::optional<std::string> body;
    std::string last_failure;
    for (int attempt = 1; attempt <= ROUTING_SUBSCRIPTION_ATTEMPTS; ++attempt) {
      httpclient::Response response = client.send(request);
      last_failure = attempt_failure(response);
      if (last_failure.empty()) {
        body = pytext::strip(body_text(response));
        break;
      }
      if (attempt < ROUTING_SUBSCRIPTION_ATTEMPTS) {
        announce_retry(live, attempt + 1);
        timeutil::pause(ROUTING_SUBSCRIPTION_RETRY_PAUSE);
      }
    }
    if (!body) return {std::nullopt, "Could not fetch subscription: " + last_failure};
    std::vector<std::string> lines = routing_subscription_lines(*body);
    if (lines.empty()) {
      return {std::nullopt, "Subscription returned no recognizable outbound links."};
    }
    return {std::move(lines), std::nullopt};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Could not fetch subscription: ") + e.what()};
  }
}

}  // namespace tarvo::router
