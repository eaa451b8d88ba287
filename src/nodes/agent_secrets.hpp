#pragma once
// The node secrets on the panel's side: kept in the node table's agent_secret column (this module
// is its one reader and writer besides the node model), written to the node over SSH on its
// standard input, and the signature every request to a node's agent gets from the shared HTTP
// client (see nodes/agent_signature for the form).
#include <optional>
#include <string>

#include "core/model/servers.hpp"
#include "db/database.hpp"

namespace tarvo::nodes {

// The node's secret file (a system path there), root's alone (0600, in a 0700 folder).
inline constexpr const char* NODE_AGENT_SECRET_FILE = "/etc/tarvo-agent/agent.key";

// The secret of the node whose agent address is `address`; nothing for an address of no node or
// of nodes without a secret.
std::optional<std::string> agent_secret_of_address(db::Database& db, const std::string& address);

// The node's secret: the stored one, else a fresh one stored with the node now (the node row's
// agent_secret is set as well). Throws what the database throws.
std::string ensure_agent_secret(db::Database& db, core::Node& node);

// The remote command that puts its standard input (the secret and a line end) in
// NODE_AGENT_SECRET_FILE: root's alone from the first byte, and moved into place whole.
std::string agent_secret_write_command();

// The secret as the standard input of that command: the secret and a line end. A secret that
// would break that line is refused (line_text::FieldRefused, naming the node).
std::string agent_secret_write_input(const core::Node& node, const std::string& secret);

// Writes the secret to NODE_AGENT_SECRET_FILE on the node over SSH (its SSH address as
// run_ssh_direct takes it), the secret on the command's standard input; true when it is in
// place. The agent reads it when it starts. A refused secret is logged and written nowhere.
bool write_agent_secret_on_node(const core::Node& node, const std::string& secret,
                                double timeout = 60);

// How the upgrade of a node without a secret went: done when all its steps succeeded; else
// `failure` says which step failed and why ("its secret could not be written on the node: <SSH
// error>", "its agent was not restarted to read its secret: <SSH error>"). `secret_stored`: the
// secret is on the node and stored with it, so only the agent's restart is left.
struct AgentUpgrade {
  bool done = false;
  bool secret_stored = false;
  std::string failure{};
};

// For a node without a secret (set up before secrets existed): a fresh one written to the node,
// then stored with the node (and `node`), and the agent restarted to read it. Nothing when the
// node had one. When the write fails nothing is stored, so the node still counts as unsigned
// (a failure leaves the agent on the unsigned protocol, which still takes the panel's signed
// requests). Throws what the database throws.
std::optional<AgentUpgrade> upgrade_unsigned_agent(db::Database& db, core::Node& node);

// The last step of that upgrade alone, for a node whose secret is in place: the agent restarted
// over SSH to read it.
AgentUpgrade restart_upgraded_agent(const core::Node& node);

// How far a renewal of the agent's secret came.
enum class SecretRenewal {
  renewed,        // on both sides, and the agent restarted to read it
  not_written,    // the node did not take it over SSH: nothing changed
  not_restarted,  // on both sides, but the agent's restart failed: it still holds the old one
};

// For a node whose agent refuses the panel's signature (it holds another secret than the one
// stored, after a restore say): a fresh secret written to the node, then stored with the node
// (and `node`), and the agent restarted to read it. When the write fails nothing is stored.
// Throws what the database throws.
SecretRenewal renew_agent_secret(db::Database& db, core::Node& node);

// Gives every later request of any httpclient::Client to an agent URL
// ("http://<address>:7506...") the signature headers under the secret of the node at that
// address; requests to other URLs and to nodes without a secret go as they are. The database
// must outlive the requests (clear_agent_signing() ends it).
void install_agent_signing(db::Database& db);
void clear_agent_signing();

}  // namespace tarvo::nodes
