#include "router/outbound_check.hpp"

#include <unistd.h>

#include <exception>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "router/check_words.hpp"
#include "router/constants.hpp"

namespace tarvo::router {
namespace {

// Removes the file when it goes out of scope.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

pyjson::Json routing_single_outbound_config(const pyjson::Json& outbound) {
  pyjson::Json config = pyjson::Json::object();
  config["log"] = {{"level", "info"}};
  config["inbounds"] = pyjson::Json::array();
  config["outbounds"] = pyjson::Json::array({outbound, {{"type", "direct"}, {"tag", "direct"}}});
  config["route"] = {{"final", "direct"}};
  return config;
}

RoutingCheckResult routing_check_single_outbound(const pyjson::Json& outbound) {
  RemovedAtEnd file;
  try {
    file.path = files::make_private_temp_file(
        "tarvo-outbound-check-", ".json", pyjson::dumps(routing_single_outbound_config(outbound)));
    proc::Result result = proc::run({paths::real(SINGBOX_BINARY_PATH), "check", "-c", file.path},
                                    {.timeout = ROUTING_OUTBOUND_CHECK_TIMEOUT});
    if (!result.started || result.timed_out) {
      return {false, singbox_check_not_run(result, "an outbound")};
    }
    const std::string& said = !result.err.empty()   ? result.err
                              : !result.out.empty() ? result.out
                                                    : "sing-box check failed";
    return {result.exit_code == 0, pytext::strip(pytext::decode_replace(said))};
  } catch (const std::exception& e) {
    return {false, singbox_check_error(e, "an outbound")};
  }
}

}  // namespace tarvo::router
