#include "agent/server.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <charconv>
#include <exception>
#include <optional>
#include <utility>

#include "agent/command_body.hpp"
#include "agent/status.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "http/error.hpp"
#include "http/files.hpp"

namespace tarvo::agent {
namespace {

http::Response json_reply(const pyjson::Json& value, int status = 200) {
  return http::Response::json_text(pyjson::dumps(value), status);
}

http::Response refusal(int status, const std::string& message) {
  return json_reply({{"success", false}, {"message", message}}, status);
}

// The 403 of a failed check, naming it for the panel.
http::Response forbidden(nodes::AgentRefusal check) {
  return json_reply({{"success", false},
                     {"message", "Forbidden"},
                     {nodes::AGENT_REFUSAL_FIELD, std::string(nodes::agent_refusal_name(check))}},
                    403);
}

// A path the agent does not serve is refused in the form of its other refusals.
http::Response not_found() {
  return refusal(404, std::string(http::reason_phrase(404)));
}

// The peer is the configured main server. Both sides are compared in canonical form, so an
// IPv4 peer reaching a dual-stack listener (seen as "::ffff:a.b.c.d") still matches.
bool from_main_server(const Config& config, std::string_view address) {
  if (config.main_server.empty()) return false;
  auto peer = canonical_address(address);
  return peer && *peer == config.main_server;
}

// The refusal of a command sender that is not the main server.
std::optional<http::Response> refuse_other_sender(const Config& config,
                                                  const http::Request& request) {
  if (from_main_server(config, request.remote_addr)) return std::nullopt;
  log::warning("Refused commands from {}: not the main server", log::shown(request.remote_addr));
  return forbidden(nodes::AgentRefusal::sender);
}

// The mark of a request whose head passed its check before the body was read.
constexpr const char* kHeadChecked = "signed_head";

}  // namespace

bool may_connect(const Config& config, std::string_view address) {
  return from_main_server(config, address) || is_loopback_address(address);
}

namespace {

// The status names the users of live sessions and the node's keys: only the main server and the
// node itself may read it.
bool may_read_status(const Config& config, const http::Request& request) {
  return may_connect(config, request.remote_addr);
}

}  // namespace

namespace {

http::Response answer_commands(const CommandRegistry& commands, const http::Request& request,
                               bool root_path) {
  pyjson::Json body;
  try {
    body = parse_command_body(request.body);
  } catch (const pyjson::ParseError&) {
    return refusal(400, "The request body is not JSON");
  }
  if (body.is_object()) {
    auto list = body.find("commands");
    if (list != body.end()) {
      if (!list->is_array()) return refusal(400, "\"commands\" must be a list");
      return json_reply({{"results", commands.run_all(*list)}});
    }
    if (root_path && body.contains("command")) {
      return json_reply({{"results", pyjson::Json::array({commands.run(body)})}});
    }
  }
  return refusal(400, root_path ? "Expected {\"commands\": [...]} or {\"command\": ...}"
                                : "Expected {\"commands\": [...]}");
}

// The bytes a request's body takes of the budget: its declared length, or the most a body may
// have when it comes in chunks of unknown total.
std::uint64_t declared_body(const http::Request& request) {
  std::string length = request.header("Content-Length");
  std::uint64_t bytes = 0;
  auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bytes);
  if (length.empty() || error != std::errc() || end != length.data() + length.size()) {
    return AGENT_MAX_BODY;
  }
  return bytes;
}

}  // namespace

http::Response handle_commands(const Config& config, const CommandRegistry& commands,
                               const http::Request& request, bool root_path) {
  if (auto refused = refuse_other_sender(config, request)) return std::move(*refused);
  http::Response reply = answer_commands(commands, request, root_path);
  // The document of a large body is gone by now: the allocator gives what it held back to the
  // system instead of keeping it for a next one.
  if (request.body.in_file()) ::malloc_trim(0);
  return reply;
}

http::Response handle_status(const Config& config, const http::Request& request) {
  if (!may_read_status(config, request)) {
    log::warning("Refused the status to {}: not the main server", log::shown(request.remote_addr));
    return forbidden(nodes::AgentRefusal::sender);
  }
  return json_reply(node_status());
}

AgentServer::AgentServer(Config config, const CommandRegistry& commands, RequestCheck::Clock clock)
    : config_(std::move(config)),
      commands_(commands),
      budget_(AGENT_BODY_BUDGET, AGENT_BODY_WAIT, AGENT_BODY_WAITERS),
      check_(config_.secret, std::move(clock)) {
  router_.add({"GET"}, "/", "status", [this](http::Request& request) {
    // The node itself reads its status over loopback without a signature; the main server
    // signs, also when it reaches the node over loopback.
    if (from_main_server(config_, request.remote_addr) ||
        !is_loopback_address(request.remote_addr)) {
      if (auto refused = signature_refusal(request)) return std::move(*refused);
    }
    return handle_status(config_, request);
  });
  router_.add({"POST"}, "/", "commands_root", [this](http::Request& request) {
    if (auto refused = signature_refusal(request)) return std::move(*refused);
    return handle_commands(config_, commands_, request, true);
  });
  router_.add({"POST"}, "/api/execute_commands", "execute_commands",
              [this](http::Request& request) {
                if (auto refused = signature_refusal(request)) return std::move(*refused);
                return handle_commands(config_, commands_, request, false);
              });
}

http::Response AgentServer::refused(const http::Request& request, const Refusal& refusal) const {
  log::warning("Refused a request from {}: {}", log::shown(request.remote_addr), refusal.reason);
  http::Response answer = forbidden(refusal.check);
  // The clock the check went by, so that the panel can tell how far apart the two are.
  answer.headers.set("Date", http::http_date(static_cast<double>(check_.now())));
  return answer;
}

std::optional<http::Response> AgentServer::signature_refusal(const http::Request& request) {
  // A request without a body never went through the admission: its head is checked here.
  if (!request.extras.contains(kHeadChecked)) {
    if (auto refusal = check_.head_refusal(request)) return refused(request, *refusal);
  }
  if (auto refusal = check_.body_refusal(request)) return refused(request, *refusal);
  return std::nullopt;
}

AgentServer::~AgentServer() {
  stop();
}

void AgentServer::start() {
  if (server_) return;
  http::ServerOptions options;
  options.address = config_.listen_address;
  options.port = config_.port;
  options.max_body = AGENT_MAX_BODY;
  options.body_memory_limit = AGENT_BODY_IN_MEMORY;
  // Larger bodies go to files of a folder only root can enter, never one that others may
  // write to.
  options.form.spool_dir = paths::real(AGENT_SPOOL_DIR);
  try {
    paths::make_dirs(options.form.spool_dir, 0700);
    ::chmod(options.form.spool_dir.c_str(), 0700);
  } catch (const std::exception& e) {
    // Each large body tries again, and is answered 500 when it cannot be kept.
    log::warning("Cannot make the folder of large request bodies: {}", e.what());
  }
  // The panel reads every answer of the agent as JSON, the server's own refusals too.
  options.refusal = [](int status) {
    return refusal(status, status == 413 ? std::string("The request body is too large")
                                         : std::string(http::reason_phrase(status)));
  };
  // Nobody else has anything to ask: other peers are closed before a byte is read, and only
  // the main server may hold any number of connections.
  options.accept_from = [this](const std::string& address) {
    return may_connect(config_, address);
  };
  options.uncapped = [this](const std::string& address) {
    return from_main_server(config_, address);
  };
  // The path, the method and the sender are checked before a byte of a body is read.
  options.admit = [this](http::Request& request) -> std::optional<http::Response> {
    http::RouteMatch match = router_.match(request.method, request.path);
    if (match.kind == http::RouteMatch::Kind::not_found) return not_found();
    if (match.kind != http::RouteMatch::Kind::found) {
      return router_.respond(request, std::move(match));
    }
    if (auto refused = refuse_other_sender(config_, request)) return refused;
    // A request whose head the panel did not sign, or that is out of time or seen before, is
    // refused before its body is read or takes any room: nothing unproven holds what the
    // panel's own requests need. The body's signature is checked once it is in.
    if (auto refusal = check_.head_refusal(request)) return refused(request, *refusal);
    request.extras[kHeadChecked] = true;
    // The body takes its share of the budget before a byte of it is read, and holds it until
    // the request ends: the length the head declared (and, with a secret, signed).
    const std::uint64_t bytes = declared_body(request);
    std::shared_ptr<BodyBudget::Share> share = budget_.reserve(bytes);
    if (!share) {
      log::warning("Refused a command body of {} bytes: no room for it", bytes);
      return refusal(503, std::string(http::reason_phrase(503)));
    }
    request.extras["body_budget"] = std::move(share);
    return std::nullopt;
  };
  auto server = std::make_unique<http::Server>(options, [this](http::Request& request) {
    if (router_.match(request.method, request.path).kind == http::RouteMatch::Kind::not_found) {
      return not_found();
    }
    return router_.dispatch(request);
  });
  server->start();
  server_ = std::move(server);
}

void AgentServer::stop() {
  if (server_) server_->stop();
}

std::uint16_t AgentServer::port() const {
  return server_ ? server_->port() : 0;
}

}  // namespace tarvo::agent
