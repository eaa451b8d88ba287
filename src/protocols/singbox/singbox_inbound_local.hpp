#pragma once
// Writing one inbound's definition into the main server's configuration file: any inbound of
// the same tag is replaced by the definition built from the database row, with an empty user
// list, and the server is reloaded.
#include "base/pyjson.hpp"
#include "core/model_servers.hpp"

namespace tarvo::singbox {

using Json = pyjson::Json;

// The definition of an inbound row: type, tag, listen "::", listen_port and an empty users list.
Json singbox_inbound_definition(const core::SingboxInbound& inbound);

// Under the configuration lock: drops every inbound with the row's tag, appends the row's
// definition and saves; then reloads and returns the reload's result. Any error is logged as
// "sing-box local provision failed for <tag>: <error>" and gives false.
bool provision_singbox_inbound_local(const core::SingboxInbound& inbound);

}  // namespace tarvo::singbox
