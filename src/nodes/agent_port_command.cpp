#include "nodes/agent_port_command.hpp"

#include <chrono>

#include "base/httpclient.hpp"
#include "nodes/agent_channel.hpp"

namespace tarvo::nodes {
namespace {

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace

bool send_agent_port_command(const std::string& address, const std::string& command,
                             const pyjson::Json& port, double reply_timeout) {
  httpclient::Client once;
  httpclient::Request request;
  request.method = "POST";
  request.url = agent_url(address, "");
  request.set_json_text(pyjson::dumps(pyjson::Json{{"command", command}, {"port", port}}));
  request.connect_timeout = millis(AGENT_PORT_CONNECT_TIMEOUT);
  request.read_timeout = millis(reply_timeout);
  request.deadline = millis(AGENT_PORT_CONNECT_TIMEOUT + reply_timeout);
  return once.send(request).answered();
}

}  // namespace tarvo::nodes
