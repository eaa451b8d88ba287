#pragma once
// The router's load balancers on the management page: the list (the cards of
// router/_group_card.html, the JSON views and the active outbounds offered as members),
// creating one from a name and its member tags, and deleting one together with the references
// that name it. A load balancer is never edited in place.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* ROUTING_GROUP_CARD_TEMPLATE = "router/_group_card.html";
inline constexpr std::size_t ROUTING_GROUP_NAME_WIDTH = 50;

// GET api/routing/groups/list: {success, html, groups, available_nodes}.
http::Response api_routing_groups_list(http::Request& request, const Panel& panel);
// POST api/routing/groups/add, form fields `name` (trimmed) and `node_tags` (repeated, kept as
// sent): {success, message}; a configuration sing-box refuses deletes the new row again.
http::Response api_routing_groups_add(http::Request& request, const Panel& panel);
// POST api/routing/groups/<int:group_id>/delete: {success: true}, whatever the apply says.
http::Response api_routing_groups_delete(http::Request& request, const Panel& panel);

}  // namespace tarvo::web
