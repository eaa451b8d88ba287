#pragma once
// The agent's HTTP side: GET / answers the node status (the panel's health check reads it) to the
// configured main server and to loopback peers; POST / and POST /api/execute_commands carry out
// command batches, and only for the main server. With a node secret, every request of the main
// server must also be signed by the panel (agent/request_check); only the node's own loopback
// reads of the status need no signature. A refusal names the check that failed (see
// nodes/agent_signature).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/body_budget.hpp"
#include "agent/commands.hpp"
#include "agent/config.hpp"
#include "agent/request_check.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace tarvo::agent {

// The largest command batch the agent reads (a full user sync of a big panel fits well within
// it); a larger one is answered 413 {"success": false, "message": ...} and never read.
inline constexpr std::uint64_t AGENT_MAX_BODY = 128ull << 20;
// Bodies up to this size are held in memory; larger ones go to a temporary file (0600, gone when
// the request ends) in AGENT_SPOOL_DIR (a system path, made 0700) as they arrive.
inline constexpr std::size_t AGENT_BODY_IN_MEMORY = 1u << 20;
inline constexpr const char* AGENT_SPOOL_DIR = "/var/lib/tarvo-agent/tmp";
// The bodies of all requests in flight together, by their declared length (a body of unknown
// length counts as AGENT_MAX_BODY): one as large as may be, or many small ones. A body that does
// not fit waits up to AGENT_BODY_WAIT for room, at most AGENT_BODY_WAITERS at once, and is
// otherwise answered 503 {"success": false, "message": ...} and never read. The document a
// body's parse builds takes about the body's size when it is mostly long text and a few times
// that when it is many small values and commands; the panel's largest batches (every user's
// peers or credentials) are some MiB for tens of thousands of users.
inline constexpr std::uint64_t AGENT_BODY_BUDGET = AGENT_MAX_BODY;
inline constexpr std::chrono::milliseconds AGENT_BODY_WAIT{5000};
inline constexpr std::size_t AGENT_BODY_WAITERS = 8;

// The answer to a command POST. The sender must be the main server (else 403 {"success":
// false, "message": "Forbidden", "refused": "sender"}); the body must be {"commands": [...]}, or on
// the root path also a single {"command": ...} (else 400 with success false and the reason; a body
// in a temporary file is read as strict JSON); then 200 {"results": [...]} with one result per
// command, in order.
http::Response handle_commands(const Config& config, const CommandRegistry& commands,
                               const http::Request& request, bool root_path);

// The answer to GET /: 200 with the node status when the sender is the main server or a loopback
// address (127.0.0.0/8, ::1, IPv4-mapped forms included), else 403 as for the commands.
http::Response handle_status(const Config& config, const http::Request& request);

// Whether a peer may connect at all: the main server or a loopback address. Others are closed at
// accept, before a byte is read.
bool may_connect(const Config& config, std::string_view address);

class AgentServer {
 public:
  // The registry must outlive the server. The signatures' times are checked against `clock`
  // (the system's when not given).
  AgentServer(Config config, const CommandRegistry& commands, RequestCheck::Clock clock = {});
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Listens on the configured address and port. Throws http::PortInUse when the port is taken
  // and std::system_error for any other listening failure.
  void start();
  // Lets requests in hand finish, then closes everything. Idempotent.
  void stop();
  std::uint16_t port() const;

 private:
  // The 403 of a failed check, with the check's clock in its Date.
  http::Response refused(const http::Request& request, const Refusal& refusal) const;
  // The signatures' check of a request whose body is in.
  std::optional<http::Response> signature_refusal(const http::Request& request);

  Config config_;
  const CommandRegistry& commands_;
  BodyBudget budget_;
  RequestCheck check_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace tarvo::agent
