#pragma once
// A backup archive of a panel's database for the tests that upload one to the real program: a
// gzip-compressed tar of root/instance/users.db holding the panel's tables, as a backup holds it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "core/schema_upkeep.hpp"
#include "db/database.hpp"
#include "support/panel_program.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

// Its bytes; the database file stays in the root's /archive-source, the archive at /small.tar.gz.
inline std::string panel_database_archive(const TempRoot& root) {
  const std::string dir = root.path("/archive-source");
  std::filesystem::create_directories(dir + "/root/instance");
  {
    db::Options options;
    options.sqlite_path = dir + "/root/instance/users.db";
    db::Database made(options);
    core::create_all_tables(made);
  }
  const std::string archive = root.path("/small.tar.gz");
  proc::Result made = proc::run({"tar", "-czf", archive, "-C", dir, "root/instance/users.db"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return read_whole_file(archive);
}

}  // namespace tarvo::testing
