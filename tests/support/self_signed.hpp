#pragma once
// A self-signed certificate made by the real openssl, for tests that read certificate names.
#include <optional>
#include <string>

#include "support/tools.hpp"

namespace tarvo::testing {

// The PEM text of a new self-signed certificate for `subject` ("/CN=x"), its key written to
// `key_file`; nullopt when openssl fails.
inline std::optional<std::string> self_signed_certificate(const std::string& subject,
                                                          const std::string& key_file) {
  return tool_output({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", key_file, "-days", "2",
                      "-subj", subject, "-utf8"});
}

}  // namespace tarvo::testing
