#pragma once
// A fresh REALITY key pair and short id from the sing-box executable, for the inbound forms:
// "generate reality-keypair" gives the keys, "generate rand --hex 8" the short id. Nothing is
// stored, cached or logged here.
#include <stdexcept>
#include <string>

namespace tarvo::singbox {

// The time limit of each run of the executable, in seconds.
inline constexpr double SINGBOX_GENERATE_TIMEOUT = 10;

// A run that could not be started, exceeded its limit or wrote output that is not UTF-8 text.
class SingboxRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RealityKeypair {
  enum class Outcome {
    generated,
    failed,    // the key pair run exited with a status other than 0
    unparsed,  // its output lacks a usable "PrivateKey:" or "PublicKey:" line
  };
  Outcome outcome = Outcome::failed;
  std::string private_key{};
  std::string public_key{};
  std::string short_id{};  // "" when the short id run exited with a status other than 0
};

// Runs the key pair generation, then (only after a usable pair) the short id generation. A
// line counts when it starts with "PrivateKey:" or "PublicKey:" at its first character; the
// value is the rest after the first ":", trimmed, and the last such line wins. Throws
// SingboxRunError when either run fails to run (the pair is then lost).
RealityKeypair generate_singbox_reality_keypair();

}  // namespace tarvo::singbox
