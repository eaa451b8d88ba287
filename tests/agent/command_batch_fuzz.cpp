// A command batch as the main server posts it to the agent, on both command paths. The registry
// holds the built-in commands and an echo, so that what the batch reader hands on is carried
// through a handler and back into the reply without touching the host. Every answer is JSON,
// and a 200 answer has one result per command of the batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "agent/commands.hpp"
#include "agent/server.hpp"
#include "base/pyjson.hpp"

using namespace tarvo;

namespace {

const agent::CommandRegistry& registry() {
  static agent::CommandRegistry commands;
  static const bool filled = [] {
    agent::add_builtin_commands(commands);
    commands.add("echo", [](const pyjson::Json& command) {
      return pyjson::Json{{"success", true}, {"message", "echo"}, {"command", command}};
    });
    commands.add("throws",
                 [](const pyjson::Json&) -> pyjson::Json { throw std::runtime_error("no"); });
    commands.add("not_an_object", [](const pyjson::Json&) { return pyjson::Json::array({1}); });
    return true;
  }();
  (void)filled;
  return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  agent::Config config;
  config.main_server = "10.0.0.1";
  for (bool root_path : {true, false}) {
    http::Request request;
    request.method = "POST";
    request.remote_addr = "10.0.0.1";
    request.headers.add("Content-Type", "application/json");
    // The batch path reads its body from a temporary file, as the agent reads a large one.
    request.body = http::Spool(root_path ? body.size() + 1 : 0, "/tmp");
    request.body.append(body);
    http::Response reply = agent::handle_commands(config, registry(), request, root_path);
    pyjson::Json answer = pyjson::loads(reply.body);  // throws, and so ends the run, if not JSON
    if (reply.status != 200) continue;
    const pyjson::Json& results = answer.at("results");
    pyjson::Json sent = pyjson::loads(body);
    std::size_t commands = sent.contains("commands") ? sent["commands"].size() : 1;
    if (!results.is_array() || results.size() != commands) std::abort();
    for (const pyjson::Json& result : results) {
      if (!result.is_object() || !result.contains("success")) std::abort();
    }
  }
  return 0;
}
