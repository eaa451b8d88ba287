#pragma once
// The panel runs psql "as the postgres system user" (sudo -u postgres psql ...). In the tests a
// sudo stand-in in <root>/bin, first on PATH while the object lives, runs those commands as the
// test cluster's superuser instead; any other use of sudo fails with status 64.
#include <memory>
#include <string>

#include "support/path_first.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

inline std::unique_ptr<PathFirst> postgres_sudo_standin(const TempRoot& root,
                                                        const std::string& superuser) {
  root.write("/bin/sudo",
             "#!/bin/sh\n[ \"$1\" = -u ] && [ \"$2\" = postgres ] || exit 64\nshift 2\n"
             "PGHOST=127.0.0.1 PGUSER=" +
                 superuser + " exec \"$@\"\n",
             0755);
  return std::make_unique<PathFirst>(root.path("/bin"));
}

}  // namespace tarvo::testing
