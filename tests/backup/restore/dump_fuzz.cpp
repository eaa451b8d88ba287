// A backup's PostgreSQL dump as the restore reads it: the statement reader and the
// COPY decoder over any bytes. A dump is read through or refused with the reader's own errors;
// every row handed over has one field for each column of its COPY, and only within a COPY; a
// COPY line decodes into one field more than it has tabs, and each field takes the stored form
// of a column's kind or stays its text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "backup/restore/dump_reader.hpp"
#include "backup/restore/staging/load.hpp"

using namespace tarvo::backup;

namespace {

class Checked : public DumpVisitor {
 public:
  bool copy(const DumpCopy& copy) override {
    if (open_ || copy.columns.empty()) std::abort();
    open_ = true;
    width_ = copy.columns.size();
    return true;
  }
  void row(const std::vector<std::optional<std::string>>& fields, size_t) override {
    if (!open_ || fields.size() != width_) std::abort();
  }
  void copy_end() override {
    if (!open_) std::abort();
    open_ = false;
  }

 private:
  bool open_ = false;
  size_t width_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(input);
    Checked visitor;
    try {
      read_dump(in, visitor);
    } catch (const DumpForeign&) {
    } catch (const DumpDamaged&) {
    }
  }
  std::vector<std::optional<std::string>> fields;
  const std::string_view line = std::string_view(input).substr(0, input.find('\n'));
  if (decode_copy_line(line, fields)) {
    const size_t tabs = static_cast<size_t>(std::count(line.begin(), line.end(), '\t'));
    if (fields.size() != tabs + 1) std::abort();
    // Each field in the stored form of every kind: a value that converts, or its text as it is.
    using tarvo::db::ColumnType;
    for (const std::optional<std::string>& field : fields) {
      for (ColumnType type : {ColumnType::integer, ColumnType::boolean, ColumnType::floating,
                              ColumnType::datetime, ColumnType::datetime_tz, ColumnType::text}) {
        const tarvo::db::Value value = staged_value(field, type);
        if (!field && !std::holds_alternative<std::monostate>(value)) std::abort();
        if (const auto* text = std::get_if<std::string>(&value); text && *text != *field) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
