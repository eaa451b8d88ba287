#include "protocols/singbox/reality_keys.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "protocols/singbox/paths.hpp"

namespace tarvo::singbox {
namespace {

// One run of the executable with both outputs captured as text.
proc::Result generate(const std::vector<std::string>& args) {
  std::vector<std::string> argv{paths::real(SINGBOX_BINARY_PATH)};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Result result = proc::run(argv, {.timeout = SINGBOX_GENERATE_TIMEOUT});
  if (!result.started || result.timed_out) throw SingboxRunError(result.error);
  if (!pytext::is_utf8(result.out) || !pytext::is_utf8(result.err)) {
    throw SingboxRunError("the output of " + pytext::repr_list(args) + " is not UTF-8 text");
  }
  return result;
}

// The value of a line that starts with `prefix`, or nothing.
std::optional<std::string> value_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return pytext::strip(line.substr(prefix.size()));
}

}  // namespace

RealityKeypair generate_singbox_reality_keypair() {
  RealityKeypair keys;
  proc::Result pair = generate({"generate", "reality-keypair"});
  if (pair.exit_code != 0) return keys;
  std::optional<std::string> private_key, public_key;
  for (std::string_view line : pytext::split_lines_keepends(pair.out)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (auto value = value_after(line, "PrivateKey:")) {
      private_key = std::move(value);
    } else if (auto other = value_after(line, "PublicKey:")) {
      public_key = std::move(other);
    }
  }
  if (!private_key || private_key->empty() || !public_key || public_key->empty()) {
    keys.outcome = RealityKeypair::Outcome::unparsed;
    return keys;
  }
  proc::Result short_id = generate({"generate", "rand", "--hex", "8"});
  keys.outcome = RealityKeypair::Outcome::generated;
  keys.private_key = std::move(*private_key);
  keys.public_key = std::move(*public_key);
  if (short_id.exit_code == 0) keys.short_id = pytext::strip(short_id.out);
  return keys;
}

}  // namespace tarvo::singbox
