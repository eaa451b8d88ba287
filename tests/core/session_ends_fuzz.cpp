// A session end record read from any bytes: a record is one of the four protocols with a user,
// its object is written as JSON, and written out again in the hooks' form it reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "core/session_ends.hpp"

using namespace tarvo;

namespace {

std::string hook_form(const core::SessionEnd& e) {
  std::string out("tarvo-session-end=1", 19);
  auto add = [&](const char* key, const std::string& value) {
    out.push_back('\0');
    out += key;
    out += '=';
    out += value;
  };
  add("proto", e.proto);
  add("user", e.user);
  add("v_ip", e.v_ip);
  add("real_ip", e.real_ip);
  add("real_port", e.real_port);
  add("sid", e.sid);
  add("iface", e.iface);
  add("rx", std::to_string(e.rx));
  add("tx", std::to_string(e.tx));
  // A start of 0 is said by the duration, as a hook that knows only that says it.
  if (e.start && *e.start > 0) add("start", std::to_string(static_cast<int64_t>(*e.start)));
  if (e.start && *e.start == 0) add("duration", std::to_string(static_cast<int64_t>(e.end)));
  add("end", std::to_string(static_cast<int64_t>(e.end)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<core::SessionEnd> end = core::parse_session_end("1.1", text);
  if (!end) return 0;
  if (end->proto != "cisco" && end->proto != "openvpn" && end->proto != "l2tp" &&
      end->proto != "wg")
    std::abort();
  if (end->proto == "wg" && (end->sid.empty() || end->iface.empty())) std::abort();
  if (end->user.empty() || end->rx < 0 || end->tx < 0 || end->end <= 0) std::abort();
  (void)pyjson::dumps(core::session_end_object(*end));
  std::optional<core::SessionEnd> again = core::parse_session_end("1.1", hook_form(*end));
  if (!again || again->user != end->user || again->tx != end->tx || again->rx != end->rx ||
      again->start != end->start || again->v_ip != end->v_ip || again->sid != end->sid ||
      again->iface != end->iface)
    std::abort();
  return 0;
}
