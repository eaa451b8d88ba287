#pragma once
// A ZIP archive as python3's zipfile reads it: the archive comment and, per member, its name,
// general-purpose flags, host system, external attributes, compression method, date-time and
// data (hex), after zipfile's own CRC test of every member.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/tools.hpp"

namespace tarvo::testing {

inline std::optional<nlohmann::json> zip_members(const std::string& archive) {
  static constexpr const char* kScript = R"(
import io, json, sys, zipfile
z = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))
assert z.testzip() is None
print(json.dumps({"comment": z.comment.hex(), "members": [
    {"name": i.filename, "flag_bits": i.flag_bits, "create_system": i.create_system,
     "external_attr": i.external_attr, "compress_type": i.compress_type,
     "date_time": list(i.date_time), "data": z.read(i).hex()} for i in z.infolist()]}))
)";
  std::optional<std::string> out = python_output(kScript, {}, archive);
  if (!out) return std::nullopt;
  return nlohmann::json::parse(*out);
}

}  // namespace tarvo::testing
