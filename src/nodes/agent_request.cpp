#include "nodes/agent_request.hpp"

#include "nodes/agent_channel.hpp"

namespace tarvo::nodes {

httpclient::Response agent_root_request(const std::string& address,
                                        const std::optional<pyjson::Json>& body,
                                        std::chrono::milliseconds limit) {
  httpclient::Client once;
  httpclient::Request request;
  request.url = agent_url(address, "");
  if (body) {
    request.method = "POST";
    request.set_json_text(pyjson::dumps(*body));
  }
  request.connect_timeout = limit;
  request.read_timeout = limit;
  request.deadline = limit;
  return once.send(request);
}

}  // namespace tarvo::nodes
