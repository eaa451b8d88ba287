#include "users/crl_push.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/httpclient.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/openvpn/paths.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

bool is_true(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Json sync_revocation_command(const std::string& crl_pem, const std::string& index_txt) {
  return Json{{"command", "sync_revocation"},
              {"crl_pem_b64", crypto::b64encode(crl_pem)},
              {"index_txt_b64", crypto::b64encode(index_txt)},
              {"restart_mode", "all"}};
}

void check_sync_revocation_reply(const Json& reply) {
  if (reply.is_object() && is_true(reply, "success")) return;
  if (reply.is_object()) {
    auto results = reply.find("results");
    if (results != reply.end() && results->is_array()) {
      for (const Json& entry : *results) {
        if (entry.is_object() && is_true(entry, "success")) return;
      }
      throw CrlPushError("Agent error: " + pyjson::dumps(reply));
    }
  }
  throw CrlPushError("Unexpected agent response: " + pyjson::dumps(reply));
}

void sync_revocation_list_to_node(const core::Node& node) {
  std::optional<std::string> crl, index;
  {
    std::lock_guard provision(provision_lock());
    crl = files::read(openvpn::PKI_CRL);
    if (crl) index = files::read(openvpn::PKI_INDEX);
  }
  if (!crl || !index) return;

  httpclient::Request request;
  request.method = "POST";
  request.url = nodes::agent_url(node.ip_address, "/");
  request.set_json_text(pyjson::dumps(sync_revocation_command(*crl, *index)));
  request.connect_timeout = CRL_PUSH_TIMEOUT;
  request.read_timeout = CRL_PUSH_TIMEOUT;
  httpclient::Client client;
  httpclient::Response response = client.send(request);
  if (!response.answered()) throw CrlPushError(response.error_text);
  if (response.status != 200) {
    throw CrlPushError("Agent sync_revocation failed: HTTP " + std::to_string(response.status) +
                       " " + response.body);
  }
  Json reply;
  try {
    reply = pyjson::loads(response.body);
  } catch (const pyjson::ParseError& e) {
    throw CrlPushError(e.what());
  }
  check_sync_revocation_reply(reply);
}

}  // namespace tarvo::users
