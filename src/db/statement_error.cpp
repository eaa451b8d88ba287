#include "db/statement_error.hpp"

#include <soci/soci.h>

#include <cstddef>
#include <type_traits>

#include "db/error_text.hpp"
#include "db/model.hpp"

namespace tarvo::db {
namespace {

// The server's message without PostgreSQL's "DETAIL:" lines, which quote the failing row.
std::string without_detail(const std::string& message) {
  std::string out;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    std::string line = message.substr(start, end == std::string::npos ? end : end - start + 1);
    if (!line.starts_with("DETAIL:")) out += line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A statement error without SOCI's context, which lists the bound values (node passwords,
// keys, tokens) beside the statement, and without the row quoted by the server: the message
// names the statement and the error, and keeps the category. A ConnectionFailure when the
// connection broke.
template <class Base>
class StatementError : public Base {
 public:
  StatementError(const soci::soci_error& e, const std::string& sql)
      : Base(without_detail(e.get_error_message()) + STATEMENT_MARKER + sql + "\""),
        category_(std::is_same_v<Base, ConnectionFailure> ? soci::soci_error::connection_error
                                                          : e.get_error_category()) {}
  soci::soci_error::error_category get_error_category() const override { return category_; }

 private:
  soci::soci_error::error_category category_;
};

}  // namespace

void detail::throw_statement_error(UnitOfWork& uow, const soci::soci_error& e,
                                   const std::string& sql) {
  if (uow.connection_broken() || dynamic_cast<const ConnectionFailure*>(&e)) {
    throw StatementError<ConnectionFailure>(e, sql);
  }
  throw StatementError<soci::soci_error>(e, sql);
}

std::string error_without_statement(const std::string& text) {
  const std::string message = text.substr(0, text.find(STATEMENT_MARKER));
  // PostgreSQL quotes the statement too: "LINE 1: <statement>" with a line marking the place
  // under it, and "QUERY:" or "CONTEXT:" lines for a statement run inside another.
  std::string out;
  bool after_line_quote = false;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    const std::string line = message.substr(start, end - start);
    start = end + 1;
    const bool marker = after_line_quote && line.find_first_not_of(" ^") == std::string::npos;
    after_line_quote = line.starts_with("LINE ");
    if (after_line_quote || marker || line.starts_with("QUERY:") || line.starts_with("CONTEXT:")) {
      continue;
    }
    out += (out.empty() ? "" : "\n") + line;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace tarvo::db
