// Every status the server can give a node has its own label and badge in the nodes page
// (static/nodes/list.js), so no node is ever shown by its raw status text or as "Unknown".
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/files.hpp"
#include "base/regex.hpp"
#include "nodes/status_check.hpp"
#include "provisioning/node_removal.hpp"

namespace tarvo::provision {
namespace {

TEST(NodeStatusLabels, EveryStatusTheServerSetsIsLabelledInTheNodesPage) {
  std::optional<std::string> script =
      files::read_real(std::string(TARVO_SOURCE_DIR) + "/static/nodes/list.js");
  ASSERT_TRUE(script);
  const size_t start = script->find("const STATUS = {");
  ASSERT_NE(start, std::string::npos);
  const std::string table = script->substr(start, script->find("};", start) - start);
  std::set<std::string> labelled;
  const regex::Regex entry(R"re((\w+): \["(\w+)", "[^"]+"\])re");
  for (const regex::Match& m : entry.find_all(table)) {
    labelled.insert(std::string(m.group(1)));
  }

  std::set<std::string> set_by_server = {"online", "offline", "error", DELETION_FAILED_STATUS};
  for (const char* status : nodes::PROTECTED_STATUSES) set_by_server.insert(status);
  for (const char* status : DELETION_STATUSES) set_by_server.insert(status);
  for (const std::string& status : set_by_server) {
    EXPECT_TRUE(labelled.contains(status)) << status << " has no label in static/nodes/list.js";
  }
}

}  // namespace
}  // namespace tarvo::provision
