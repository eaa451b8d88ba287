// VMess links: "vmess://" and Base64 of a JSON object that describes the server. Member values
// are used as they stand in the JSON, except the port and the alter id.
#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "router/share_links.hpp"

namespace tarvo::router {
namespace {

using pyjson::Json;

const Json NONE = nullptr;

const Json& member(const Json& data, const char* name) {
  auto it = data.find(name);
  return it == data.end() ? NONE : *it;
}

Json member_or(const Json& data, const char* name, Json fallback) {
  auto it = data.find(name);
  return it == data.end() ? std::move(fallback) : *it;
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Python int() of a port or an alter id: integers, numbers cut to their integer part, and
// texts of a signed decimal integer.
int64_t integer_of(const Json& value, const char* name) {
  std::optional<int64_t> out;
  if (value.is_number() || value.is_string()) out = pytext::int_of(value);
  if (!out) throw ShareLinkError(std::string(name) + " is not an integer: " + pytext::repr(value));
  return *out;
}

// fp and alpn: the text when given, "" when empty; anything else fails the link.
std::string text_member(const Json& data, const char* name) {
  const Json& value = member(data, name);
  if (!pytext::truthy(value)) return "";
  if (!value.is_string()) throw ShareLinkError(std::string(name) + " is not a text");
  return pytext::strip(value.get_ref<const std::string&>());
}

Json decode_body(std::string_view url) {
  std::string b64(url.size() > 8 ? url.substr(8) : std::string_view());
  size_t characters = 0;
  for (char c : b64) characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  b64.append((4 - characters % 4) % 4, '=');
  const std::optional<std::string> bytes = crypto::b64decode(b64);
  if (!bytes) throw ShareLinkError("the data is not valid Base64");
  Json data;
  try {
    data = pyjson::loads(pytext::decode_ignore(*bytes));
  } catch (const pyjson::ParseError&) {
    throw ShareLinkError("the data is not JSON");
  }
  if (!data.is_object()) throw ShareLinkError("the data is not a JSON object");
  return data;
}

std::optional<Json> transport_of(const Json& net, const Json& host, const Json& path) {
  if (!net.is_string()) return std::nullopt;
  const std::string& name = net.get_ref<const std::string&>();
  const Json path_or_root = pytext::truthy(path) ? path : Json("/");
  Json transport = Json::object();
  if (name == "ws") {
    transport["type"] = "ws";
    transport["path"] = path_or_root;
    transport["headers"] = pytext::truthy(host) ? Json{{"Host", host}} : Json::object();
  } else if (name == "grpc") {
    transport["type"] = "grpc";
    transport["service_name"] = path;
  } else if (name == "h2" || name == "http") {
    transport["type"] = "http";
    transport["host"] = pytext::truthy(host) ? Json::array({host}) : Json::array();
    transport["path"] = path_or_root;
  } else if (name == "httpupgrade") {
    transport["type"] = "httpupgrade";
    transport["host"] = host;
    transport["path"] = path_or_root;
  } else if (name == "quic") {
    transport["type"] = "quic";
  } else {
    return std::nullopt;
  }
  return transport;
}

}  // namespace

ShareLinkResult routing_parse_vmess(std::string_view url) {
  try {
    const Json data = decode_body(url);
    const Json& ps = member(data, "ps");
    std::string tag;
    Json outbound = Json::object();
    outbound["type"] = "vmess";
    if (pytext::truthy(ps)) {
      tag = ps.is_string() ? ps.get<std::string>() : pytext::str(ps);
      outbound["tag"] = ps;
    } else {
      tag = generated_tag("vmess-");
      outbound["tag"] = tag;
    }
    const Json& add = member(data, "add");
    const Json& port = member(data, "port");
    const Json& aid = member(data, "aid");
    const Json& scy = member(data, "scy");
    outbound["server"] = add;
    outbound["server_port"] = pytext::truthy(port) ? integer_of(port, "port") : 443;
    outbound["uuid"] = member(data, "id");
    outbound["security"] = pytext::truthy(scy) ? scy : Json("auto");
    outbound["alter_id"] = pytext::truthy(aid) ? integer_of(aid, "aid") : 0;

    const Json net = member_or(data, "net", "tcp");
    if (is_text(net, "kcp") || is_text(net, "mkcp") || is_text(net, "xhttp") ||
        is_text(net, "splithttp")) {
      return ShareLinkFailure{net.get<std::string>() + " transport is not supported by sing-box"};
    }
    const Json host = member_or(data, "host", "");
    const Json path = member_or(data, "path", "/");
    const Json& camouflage = member(data, "type");
    if ((is_text(net, "tcp") || is_text(net, "none") || is_text(net, "")) &&
        is_text(camouflage, "http")) {
      return ShareLinkFailure{
          "tcp + HTTP header camouflage (type=http) is not supported by sing-box"};
    }
    if (std::optional<Json> transport = transport_of(net, host, path)) {
      outbound["transport"] = std::move(*transport);
    }
    if (is_text(member(data, "tls"), "tls") || is_text(net, "quic")) {
      const Json& sni = member(data, "sni");
      Json tls = Json::object();
      tls["enabled"] = true;
      tls["server_name"] = pytext::truthy(sni) ? sni : pytext::truthy(host) ? host : add;
      const std::string fp = text_member(data, "fp");
      const std::string alpn = text_member(data, "alpn");
      if (!alpn.empty()) tls["alpn"] = alpn_list(alpn);
      if (!fp.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fp}};
      outbound["tls"] = std::move(tls);
    }
    return ShareLinkOutbound{std::move(tag), std::move(outbound)};
  } catch (const std::exception& e) {
    return ShareLinkFailure{std::string("Invalid VMess link: ") + e.what()};
  }
}

}  // namespace tarvo::router
