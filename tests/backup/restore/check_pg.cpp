// The check of an uploaded backup through the web application on both engines: the refusals of
// what is no backup (empty, plain text, cut short, without its database), the engines and users
// it reports, the pending upload it keeps, and the main-admin guard.
#include <glob.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "backup/progress_records.hpp"
#include "backup/work_dir.hpp"
#include "base/crypto.hpp"
#include "base/proc.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

class RestoreCheckTest : public UserRouteTest {
 protected:
  RouteReply upload(const std::string& filename, const std::string& data,
                    const std::string& field = "backup_file",
                    const pyjson::Json& session = admin()) {
    const std::string boundary = "tarvo-restore-boundary-9f";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"" + filename + "\"\r\n\r\n" + data + "\r\n--" + boundary +
                       "--\r\n";
    return send("POST", "/restore_check", session, body,
                "multipart/form-data; boundary=" + boundary);
  }
  // A gzip tar of the given members (system paths below a folder of the test root).
  std::string archive(const std::vector<std::pair<std::string, std::string>>& members,
                      bool compressed = true) {
    const std::string dir = root().path("/src" + std::to_string(++archives_));
    root().write("/src" + std::to_string(archives_) + "/.keep", "");
    for (const auto& [name, text] : members) {
      root().write("/src" + std::to_string(archives_) + "/" + name, text);
    }
    const std::string out = root().path("/a" + std::to_string(archives_) + ".tar");
    proc::Result r = proc::run({"tar", compressed ? "-czf" : "-cf", out, "-C", dir, "."});
    EXPECT_TRUE(r.ok()) << r.err;
    return root().read("/a" + std::to_string(archives_) + ".tar");
  }
  // `text` compressed by gzip.
  std::string gzip(const std::string& text) {
    root().write("/plain" + std::to_string(++archives_), text);
    proc::Result r = proc::run({"gzip", root().path("/plain" + std::to_string(archives_))});
    EXPECT_TRUE(r.ok()) << r.err;
    return root().read("/plain" + std::to_string(archives_) + ".gz");
  }
  size_t restore_dirs() {
    glob_t found{};
    const std::string pattern = root().path(backup::BACKUP_WORK_DIR) + "/restore-*";
    size_t n = ::glob(pattern.c_str(), 0, nullptr, &found) == 0 ? found.gl_pathc : 0;
    ::globfree(&found);
    return n;
  }
  // Takes the pending upload of a token and removes its folder, as the worker would.
  static std::optional<backup::PendingRestore> take(const std::string& token) {
    std::optional<backup::PendingRestore> pending = backup::take_pending_restore(token);
    if (pending) std::filesystem::remove_all(pending->temp_dir);
    return pending;
  }
  int archives_ = 0;
};

TEST_P(RestoreCheckTest, RefusalsLeaveNothingBehind) {
  const size_t dirs = restore_dirs();
  for (const auto& [name, field] :
       {std::pair<std::string, std::string>{"b.tar.gz", "other"}, {"", "backup_file"}}) {
    RouteReply reply = upload(name, "x", field);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"message\":\"No backup file selected.\",\"success\":false}\n");
  }
  // Random bytes do not compress: the middle of the archive is the middle of the database.
  const std::string database = crypto::random_bytes(256 * 1024);
  const std::string good = archive({{"root/instance/users.db", database}, {"root/x", "1"}});
  const std::string outside = root().path("/outside/root/instance/users.db");
  root().write("/outside/root/instance/users.db", database);
  const std::string absolute = root().path("/abs.tar.gz");
  ASSERT_TRUE(proc::run({"tar", "-P", "-czf", absolute, outside}).ok());
  struct Case {
    std::string label, data, reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", "gzip: stdin: unexpected end of file"},
      {"text", "just some words\n", "Not a gzipped file"},
      {"plain tar", archive({{"root/instance/users.db", "x"}}, false), "Not a gzipped file"},
      {"cut in the database", good.substr(0, good.size() / 2),
       "gzip: stdin: unexpected end of file"},
      // Every member whole, the gzip trailer short of its last bytes.
      {"cut after the members", good.substr(0, good.size() - 4),
       "gzip: stdin: unexpected end of file"},
      {"no database", archive({{"root/settings.json", "{}"}}),
       "it does not contain the panel database."},
      {"database elsewhere", archive({{"old/root/instance/users.db", "x"}}),
       "it does not contain the panel database."},
      {"gzip of no tar", gzip(std::string(2048, 'x')),
       "tar: This does not look like a tar archive"},
      {"absolute member", root().read("/abs.tar.gz"), "unsafe member name: " + outside},
  };
  for (const Case& c : cases) {
    RouteReply reply = upload("b.tar.gz", c.data);
    EXPECT_EQ(reply.status, 400) << c.label;
    EXPECT_EQ(reply.json["success"], false) << c.label;
    EXPECT_EQ(reply.json["message"], "File is corrupted or not a valid backup archive: " + c.reason)
        << c.label;
    EXPECT_FALSE(reply.json.contains("token")) << c.label;
    EXPECT_EQ(restore_dirs(), dirs) << c.label;
  }
  // The whole archive passes.
  RouteReply whole = upload("b.tar.gz", good);
  ASSERT_EQ(whole.status, 200) << whole.body;
  take(whole.json["token"]);
}

TEST_P(RestoreCheckTest, TheEnginesAndUsersAreReportedAndTheUploadKept) {
  const bool postgres = engine() == db::Engine::postgres;
  if (postgres) root().write("/root/settings.json", "{\"db_engine\": \"postgres\"}");
  RouteReply lite =
      upload("../../x/backup.tar.gz",
             archive({{"root/instance/users.db", "x"}, {"root/settings.json", "{}"}}));
  ASSERT_EQ(lite.status, 200) << lite.body;
  const std::string token = lite.json["token"];
  EXPECT_THAT(token, ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
  EXPECT_EQ(lite.body, "{\"backup_engine\":\"sqlite\",\"has_users\":false,\"live_engine\":\"" +
                           std::string(postgres ? "postgres" : "sqlite") +
                           "\",\"mismatch\":" + (postgres ? "true" : "false") +
                           ",\"success\":true,\"token\":\"" + token + "\"}\n");
  std::optional<backup::PendingRestore> pending = take(token);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->archive_path, pending->temp_dir + "/x_backup.tar.gz");

  user("someone");
  RouteReply dump = upload("..", archive({{"root/instance/postgres_dump.sql", "SELECT 1;\n"},
                                          {"root/instance/users.db", "x"}}));
  ASSERT_EQ(dump.status, 200) << dump.body;
  EXPECT_EQ(dump.json["backup_engine"], "postgres");
  EXPECT_EQ(dump.json["mismatch"], !postgres);
  EXPECT_EQ(dump.json["has_users"], true);
  pending = take(dump.json["token"]);
  ASSERT_TRUE(pending);
  // A name that the safe-name rule empties is kept under a fixed one.
  EXPECT_EQ(pending->archive_path, pending->temp_dir + "/upload.tar.gz");
}

TEST_P(RestoreCheckTest, OnlyTheMainAdminChecks) {
  RouteReply seller_reply = upload("b.tar.gz", "x", "backup_file", seller(sub_admin()));
  EXPECT_EQ(seller_reply.status, 302);
  RouteReply anonymous = upload("b.tar.gz", "x", "backup_file", nullptr);
  EXPECT_NE(anonymous.status, 200);
}

TARVO_ON_BOTH_ENGINES(RestoreCheckTest);

}  // namespace
}  // namespace tarvo::app::testing
