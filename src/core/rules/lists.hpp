#pragma once
// The rules of the list and object columns the panel keeps as text: its JSON permission lists of
// names, ports and server keys, the users' node lists, and JSON documents of a given shape. The
// empty text is no list in each (as the readers take it).
#include <string_view>

#include "core/rules/text.hpp"

namespace tarvo::rules {

// A JSON list of names (WireGuard instance names, sing-box inbound tags, outbound tags): each a
// text of one line, or a whole number (read by its digits).
Refusal name_list(std::string_view field, std::string_view text);
// A JSON list of port numbers (whole numbers of 0 or more, the digits a form keeps).
Refusal port_list(std::string_view field, std::string_view text);
// A JSON list of server keys (texts of one line).
Refusal server_key_list(std::string_view field, std::string_view text);
// A user's node list as the panel keeps it: node ids in decimal ASCII digits separated by
// commas, blanks around each allowed.
Refusal node_id_list(std::string_view field, std::string_view text);
// A JSON object whose members are texts of one line (the app download links of a page).
Refusal text_object(std::string_view field, std::string_view text);
// A JSON list of any values (a reply's attachments).
Refusal json_list(std::string_view field, std::string_view text);
// A JSON object, and any JSON value.
Refusal json_object(std::string_view field, std::string_view text);
Refusal json_value(std::string_view field, std::string_view text);

}  // namespace tarvo::rules
