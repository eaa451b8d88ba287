#pragma once
// Client apps and browsers share one subscription address: a User-Agent that holds one of the
// known client markers (anywhere, in any case) gets the encoded subscription instead of the page.
#include <array>
#include <string_view>

namespace tarvo::subscription {

// In lower case; the header is lowered, never the markers. Short ones also match inside other
// words ("Balloon" holds "loon"), as intended: such a request is served as a client app.
inline constexpr std::array<std::string_view, 22> SUBSCRIPTION_CLIENT_UA_MARKERS = {
    "v2rayng",   "v2rayn", "shadowrocket", "clash", "mihomo",     "nekobox", "nekoray", "hiddify",
    "streisand", "karing", "sing-box",     "surge", "quantumult", "loon",    "stash",   "happ",
    "v2raytun",  "sfa",    "sfi",          "sfm",   "sft",        "v2box"};

// The User-Agent (empty when absent) holds a marker of SUBSCRIPTION_CLIENT_UA_MARKERS.
bool wants_singbox_subscription(std::string_view user_agent);
// The User-Agent holds "v2rayng": the information entry then heads the link list.
bool is_v2rayng(std::string_view user_agent);

}  // namespace tarvo::subscription
