#pragma once
// The commands that put one panel inbound into the node's sing-box configuration file or take
// it out, with the file kept and reloaded as singbox_node_config.hpp describes:
//
//   {"command": "singbox_inbound_provision", "inbound_definition": <object>}
//       Every entry with the definition's tag is replaced by the definition as sent, at the end
//       of "inbounds" (the users of a replaced entry go with it: the panel's user sync sends
//       them again). Refused unless the definition is an object whose "type" is one of the
//       panel's inbound types, whose "tag" follows the panel's tag rule and whose
//       "listen_port" is a whole number from 1 to 65535. With no file, the file is created
//       from the default skeleton.
//   {"command": "singbox_inbound_remove", "inbound_tag": <text>}
//       Every entry of the tag is removed; a tag the file does not hold is no error. Refused
//       for a tag outside the tag rule.
#include "agent/commands.hpp"

namespace tarvo::agent {

// Registers the two commands above.
void add_singbox_inbound_commands(CommandRegistry& registry);

}  // namespace tarvo::agent
