#pragma once
// Self-signed certificates made with the real openssl command, written as cert.pem/key.pem
// pairs at system paths under the test's root.
#include <string>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "base/proc.hpp"

namespace tarvo::http::tls {

// Writes a fresh self-signed pair for common name `name` into the system folder `folder`.
inline void write_pair(const std::string& folder, const std::string& name) {
  std::string real = paths::real(folder);
  paths::make_dirs(real, 0700);
  auto result = proc::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                           "/CN=" + name, "-keyout", real + "/key.pem", "-out", real + "/cert.pem"},
                          {.timeout = 30});
  ASSERT_TRUE(result.ok()) << result.err;
}

}  // namespace tarvo::http::tls
