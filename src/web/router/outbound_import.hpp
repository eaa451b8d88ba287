#pragma once
// The import of router outbounds: one share link, or the address of a subscription whose lines
// are share links. Every new outbound is stored active, then the router configuration is
// applied once; when sing-box refuses it, the rows this request added are deleted again. A
// subscription's lines are each checked by sing-box on their own first, and only those that
// pass are kept. The progress goes to the main admin's live room as "routing_add_progress".
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/socketio.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* ROUTING_ADD_PROGRESS_EVENT = "routing_add_progress";
// The widths of the outbound's columns.
inline constexpr std::size_t ROUTING_TAG_WIDTH = 50;
inline constexpr std::size_t ROUTING_SERVER_WIDTH = 255;

// How the log names a subscription address: its user information and its query each replaced
// by "***" ("https://***@host/sub?***"); everything else as given.
std::string routing_subscription_log_name(std::string_view url);

// POST api/routing/nodes/add, form field `url` (trimmed; only the form body is read). `live`
// null: no progress events.
http::Response api_routing_nodes_add(http::Request& request, const Panel& panel,
                                     http::socketio::Server* live);

}  // namespace tarvo::web
