#include "agent/session_ends.hpp"

#include <string>

#include "core/session_end_hook.hpp"
#include "core/session_ends.hpp"

namespace tarvo::agent {

std::vector<pyjson::Json> node_ended_sessions() {
  core::put_session_end_hooks_now_and_then();
  std::vector<pyjson::Json> out;
  for (const core::SessionEnd& end : core::read_session_ends())
    out.push_back(core::session_end_object(end));
  return out;
}

void add_session_end_command(CommandRegistry& registry) {
  registry.add("forget_session_ends", [](const pyjson::Json& command) {
    auto list = command.find("ids");
    if (list == command.end() || !list->is_array())
      return pyjson::Json{{"success", false}, {"message", "\"ids\" must be a list"}};
    std::vector<std::string> ids;
    for (const pyjson::Json& id : *list)
      if (id.is_string() && core::session_end_id_valid(id.get_ref<const std::string&>()))
        ids.push_back(id.get<std::string>());
    core::remove_session_ends(ids);
    return pyjson::Json{{"success", true},
                        {"message", std::to_string(ids.size()) + " session ends let go of"}};
  });
}

}  // namespace tarvo::agent
