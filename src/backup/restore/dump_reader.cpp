// A PostgreSQL dump read as data: psql's own splitting of the script into statements (quoted
// text, dollar-quoted bodies, comments, COPY data and backslash commands), each statement
// matched against the kinds pg_dump writes for the panel, and COPY's text format decoded.
#include "backup/restore/dump_reader.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>

#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/schema_upkeep.hpp"
#include "db/schema.hpp"

namespace tarvo::backup {

namespace {

constexpr size_t kWordsShown = 80;

// An identifier as pg_dump writes it: plain lower case, or in double quotes.
#define DUMP_ID_ R"((?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*))"
#define DUMP_QID_ "(?:" DUMP_ID_ "\\.)?" DUMP_ID_

// A role as pg_dump names a grantee: any but PUBLIC, which stands for every role.
#define DUMP_ROLE_ "(?!PUBLIC(?![A-Za-z0-9_$]))" DUMP_ID_
// The objects of the panel's own schema that pg_dump writes privileges for.
#define DUMP_ACL_OBJECT_ "(?:TABLE|SEQUENCE|FUNCTION|SCHEMA|TYPE) " DUMP_QID_ "(?:\\(\\))?"
// A privilege list as pg_dump writes it ("ALL", "SELECT,INSERT", "SELECT(name)").
#define DUMP_PRIVILEGE_ "[A-Z]+(?:\\(" DUMP_ID_ "(?:, ?" DUMP_ID_ ")*\\))?"
#define DUMP_PRIVILEGES_ DUMP_PRIVILEGE_ "(?:, ?" DUMP_PRIVILEGE_ ")*"

struct Patterns {
  static constexpr uint32_t kFlags = regex::BYTES | regex::DOTALL;
  // Statements passed over wherever they stand.
  std::vector<regex::Regex> passed;
  // The drops of the --clean prologue: passed over only before the first statement that makes
  // something.
  std::vector<regex::Regex> dropped;
  // The settings that pg_dump writes before the drops (and between the parts of the schema).
  std::vector<regex::Regex> settings;
  regex::Regex setval{
      R"(SELECT pg_catalog\.setval\('((?:[^']|'')+)', (-?[0-9]{1,19}), (true|false)\))", kFlags};
  regex::Regex copy{"COPY (?:public\\.)?(" DUMP_ID_ ") \\((" DUMP_ID_ "(?:, " DUMP_ID_
                    ")*)\\) FROM stdin",
                    kFlags};
  regex::Regex function{
      "CREATE FUNCTION public\\.([a-z_]+)_row_feed_log\\(\\) RETURNS trigger LANGUAGE plpgsql "
      "AS (\\$[A-Za-z_]*\\$).*\\2",
      kFlags};
  regex::Regex trigger{
      "CREATE TRIGGER ([a-z_]+)_row_feed_(?:ins|upd|del|trunc) AFTER "
      "(?:INSERT|UPDATE|DELETE|TRUNCATE) ON public\\.(" DUMP_ID_
      ")(?: REFERENCING(?: (?:OLD|NEW) TABLE AS [a-z_]+)+)? FOR EACH STATEMENT "
      "EXECUTE (?:FUNCTION|PROCEDURE) public\\.([a-z_]+)_row_feed_log\\(\\)",
      kFlags};
  regex::Regex identifier{DUMP_ID_, kFlags};
  regex::Regex backslash_line{R"(\\(un)?restrict [A-Za-z0-9]+\r?)", kFlags};

  Patterns() {
    for (const char* pattern : {
             R"(SET [A-Za-z_][A-Za-z0-9_.]* ?(?:=|TO) ?[^;]*)",
             R"(SELECT pg_catalog\.set_config\('[A-Za-z_]+', '[^']*', (?:true|false)\))",
         }) {
      settings.emplace_back(pattern, kFlags);
    }
    for (const char* pattern : {
             "DROP (?:TABLE|SEQUENCE|INDEX|VIEW|TYPE) (?:IF EXISTS )?" DUMP_QID_ "(?:, " DUMP_QID_
             ")*(?: CASCADE)?",
             "DROP FUNCTION (?:IF EXISTS )?" DUMP_QID_ "\\(\\)",
             "DROP TRIGGER (?:IF EXISTS )?" DUMP_ID_ " ON " DUMP_QID_,
             "DROP SCHEMA (?:IF EXISTS )?public",
             "DROP EXTENSION (?:IF EXISTS )?plpgsql",
             "ALTER TABLE (?:IF EXISTS )?(?:ONLY )?" DUMP_QID_
             " DROP CONSTRAINT (?:IF EXISTS )?" DUMP_ID_,
             "ALTER TABLE (?:IF EXISTS )?(?:ONLY )?" DUMP_QID_ " ALTER COLUMN " DUMP_ID_
             " DROP DEFAULT",
         }) {
      dropped.emplace_back(pattern, kFlags);
    }
    for (const char* pattern : {
             // the schema
             "CREATE SCHEMA public",
             "CREATE EXTENSION IF NOT EXISTS plpgsql WITH SCHEMA pg_catalog",
             "CREATE TABLE " DUMP_QID_ " \\(.*\\)(?: WITH \\(.*\\))?",
             "CREATE SEQUENCE " DUMP_QID_ "(?: .*)?",
             "CREATE TYPE " DUMP_QID_ " AS ENUM \\(.*\\)",
             "CREATE (?:UNIQUE )?INDEX " DUMP_ID_ " ON (?:ONLY )?" DUMP_QID_
             " (?:USING [a-z]+ )?\\(.*\\)(?: .*)?",
             "ALTER TABLE (?:IF EXISTS )?(?:ONLY )?" DUMP_QID_ " ALTER COLUMN " DUMP_ID_
             " SET DEFAULT nextval\\('(?:[^']|'')+'::regclass\\)",
             "ALTER TABLE (?:ONLY )?" DUMP_QID_ " ADD CONSTRAINT " DUMP_ID_
             " (?:PRIMARY KEY|UNIQUE|FOREIGN KEY|CHECK) .*",
             "ALTER SEQUENCE " DUMP_QID_ " OWNED BY (?:" DUMP_QID_ "\\." DUMP_ID_ "|NONE)",
             // owners: of the schema's objects alone, and nothing else in the same statement
             "ALTER (?:TABLE|SEQUENCE|VIEW|TYPE) " DUMP_QID_ " OWNER TO " DUMP_ID_,
             "ALTER FUNCTION " DUMP_QID_ "\\(\\) OWNER TO " DUMP_ID_,
             "ALTER SCHEMA public OWNER TO " DUMP_ID_,
             // privileges on the schema's objects, given to roles (PUBLIC only the public
             // schema's, as older servers kept it) or taken from anyone
             "GRANT " DUMP_PRIVILEGES_ " ON " DUMP_ACL_OBJECT_ " TO " DUMP_ROLE_ "(?:, " DUMP_ROLE_
             ")*(?: WITH GRANT OPTION)?",
             "GRANT " DUMP_PRIVILEGES_ " ON SCHEMA public TO PUBLIC",
             "REVOKE (?:GRANT OPTION FOR )?" DUMP_PRIVILEGES_ " ON " DUMP_ACL_OBJECT_
             " FROM " DUMP_ID_ "(?:, " DUMP_ID_ ")*(?: CASCADE)?",
             // comments on the schema's objects
             "COMMENT ON (?:SCHEMA public|EXTENSION "
             "plpgsql|(?:TABLE|SEQUENCE|VIEW|INDEX|TYPE) " DUMP_QID_ "|COLUMN " DUMP_QID_
             "\\." DUMP_ID_ "|FUNCTION " DUMP_QID_ "\\(\\)|(?:TRIGGER|CONSTRAINT) " DUMP_ID_
             " ON " DUMP_QID_ ") IS .*",
         }) {
      passed.emplace_back(pattern, kFlags);
    }
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// An identifier's name: the quotes taken off ("" a quote).
std::string unquoted(std::string_view id) {
  if (id.size() < 2 || id.front() != '"') return std::string(id);
  std::string out;
  for (size_t i = 1; i + 1 < id.size(); ++i) {
    out += id[i];
    if (id[i] == '"') ++i;
  }
  return out;
}

bool panel_table(std::string_view name) {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const db::Table* table : core::all_tables()) out.insert(table->name);
    return out;
  }();
  return names.count(name) > 0;
}

// The first words of a statement as the refusal shows them.
std::string words_of(std::string_view text) {
  std::string folded;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      if (!folded.empty() && folded.back() != ' ') folded += ' ';
    } else {
      folded += c;
    }
    if (folded.size() > 4 * kWordsShown) break;
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  std::string shown = pytext::head(pytext::decode_replace(folded), kWordsShown);
  if (shown.size() >= folded.size()) return shown;
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  return shown + " ...";
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// psql's reading of the script, statement by statement.
class Reader {
 public:
  Reader(std::istream& in, DumpVisitor& visitor) : in_(in), visitor_(visitor) {}

  void run() {
    std::string line;
    while (std::getline(in_, line)) {
      ++number_;
      if (copying_) {
        copy_line(line);
        continue;
      }
      statement_line(line);
    }
    if (in_.bad()) throw std::runtime_error("the backup's database dump could not be read");
    if (copying_) throw DumpDamaged(number_, "it ends inside the rows of a COPY");
    if (state_ != State::plain && state_ != State::comment) {
      throw DumpDamaged(start_, "it ends inside a quoted text");
    }
    // psql runs a statement left without its semicolon at the end.
    if (!blank()) finish_statement("", 0);
  }

 private:
  enum class State { plain, quote, escaped_quote, identifier, dollar, comment };

  bool blank() const { return text_.empty(); }

  void add(char c) {
    if (text_.empty()) {
      if (is_space(c)) return;
      start_ = number_;
    }
    if (text_.size() >= MAX_DUMP_STATEMENT_BYTES) {
      throw DumpForeign(start_, words_of(text_));
    }
    text_ += c;
  }
  void add_space() {
    if (!text_.empty() && text_.back() != ' ') text_ += ' ';
  }

  void statement_line(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      switch (state_) {
        case State::quote:
          add(c);
          if (c == '\'') state_ = State::plain;
          break;
        case State::escaped_quote:
          add(c);
          if (c == '\\' && i + 1 < line.size()) {
            add(line[++i]);
          } else if (c == '\'') {
            state_ = State::plain;
          }
          break;
        case State::identifier:
          add(c);
          if (c == '"') state_ = State::plain;
          break;
        case State::dollar:
          if (line.compare(i, tag_.size(), tag_) == 0) {
            text_ += tag_;
            i += tag_.size() - 1;
            state_ = State::plain;
          } else {
            add(c);
          }
          break;
        case State::comment:
          if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
            ++i;
            if (--depth_ == 0) state_ = State::plain;
          } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            ++i;
            ++depth_;
          }
          break;
        case State::plain:
          if (c == '-' && i + 1 < line.size() && line[i + 1] == '-') {
            i = line.size();
            break;
          }
          if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            ++i;
            depth_ = 1;
            state_ = State::comment;
            add_space();
            break;
          }
          if (is_space(c)) {
            add_space();
          } else if (c == '\'') {
            const bool e = !text_.empty() && (text_.back() == 'E' || text_.back() == 'e') &&
                           (text_.size() == 1 || !is_word(text_[text_.size() - 2]));
            add(c);
            state_ = e ? State::escaped_quote : State::quote;
          } else if (c == '"') {
            add(c);
            state_ = State::identifier;
          } else if (c == '$' && (text_.empty() || !is_word(text_.back()))) {
            size_t end = i + 1;
            while (end < line.size() && is_word(line[end]) && line[end] != '$') ++end;
            const bool tag = end < line.size() && line[end] == '$' &&
                             (end == i + 1 || !(line[i + 1] >= '0' && line[i + 1] <= '9'));
            if (tag) {
              tag_ = line.substr(i, end - i + 1);
              add('$');
              text_ += tag_.substr(1);
              i = end;
              state_ = State::dollar;
            } else {
              add(c);
            }
          } else if (c == '\\') {
            // A backslash command: only pg_dump's \restrict and \unrestrict, on a line of
            // their own.
            const bool own_line = blank() && line.find_first_not_of(" \t") == i;
            if (!own_line ||
                !patterns().backslash_line.fullmatch(std::string_view(line).substr(i))) {
              throw DumpForeign(number_, words_of(std::string_view(line).substr(i)));
            }
            i = line.size();
          } else if (c == ';') {
            finish_statement(line, i + 1);
            if (copying_) return;
          } else {
            add(c);
          }
          break;
      }
    }
    if (state_ == State::plain) {
      add_space();
    } else if (state_ != State::comment) {
      add('\n');
    }
  }

  // The statement ends (its semicolon at line[rest - 1], nothing when the script ends).
  void finish_statement(const std::string& line, size_t rest) {
    while (!text_.empty() && text_.back() == ' ') text_.pop_back();
    const size_t at = start_;
    const std::string text = std::move(text_);
    text_.clear();
    if (text.empty()) return;  // a lone semicolon
    DumpStatement kind;
    try {
      kind = classify_dump_statement(text);
    } catch (const std::exception&) {
      kind = {};
    }
    if (!kind.panel) throw DumpForeign(at, words_of(text));
    // pg_dump --clean writes its drops after the settings and before anything it makes.
    if (kind.drop && !prologue_) throw DumpForeign(at, words_of(text));
    if (!kind.drop && !kind.setting) prologue_ = false;
    if (kind.sequence) {
      kind.sequence->line = at;
      visitor_.sequence(*kind.sequence);
    }
    if (!kind.copy) return;
    // pg_dump writes a COPY on a line of its own: its rows begin on the next line.
    const std::string_view after = std::string_view(line).substr(std::min(rest, line.size()));
    if (at != number_ || (!after.empty() && after != "\r")) throw DumpForeign(at, words_of(text));
    kind.copy_head.line = at;
    copying_ = true;
    wanted_ = visitor_.copy(kind.copy_head);
    width_ = kind.copy_head.columns.size();
  }

  void copy_line(const std::string& line) {
    if (line == "\\." || line == "\\.\r") {
      copying_ = false;
      if (wanted_) visitor_.copy_end();
      return;
    }
    if (!wanted_) return;
    if (!decode_copy_line(line, fields_)) {
      throw DumpDamaged(number_, "a row ends in a lone backslash");
    }
    if (fields_.size() != width_) {
      throw DumpDamaged(number_, "a row has " + std::to_string(fields_.size()) + " fields for " +
                                     std::to_string(width_) + " columns");
    }
    visitor_.row(fields_, number_);
  }

  std::istream& in_;
  DumpVisitor& visitor_;
  size_t number_ = 0;  // the line read last
  size_t start_ = 0;   // the line the statement began on
  State state_ = State::plain;
  int depth_ = 0;
  std::string tag_;
  std::string text_;
  bool prologue_ = true;  // no statement but settings and drops read yet
  bool copying_ = false;
  bool wanted_ = false;
  size_t width_ = 0;
  std::vector<std::optional<std::string>> fields_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DumpForeign::DumpForeign(size_t line, const std::string& words)
    : BackupError(
          "the backup's database dump holds a statement that pg_dump never writes for "
          "the panel, at line " +
          std::to_string(line) + ": " + words),
      line_(line),
      reason_(what()) {}

DumpDamaged::DumpDamaged(size_t line, const std::string& what)
    : BackupError("the backup's database dump is damaged at line " + std::to_string(line) + " (" +
                  what + ")"),
      line_(line),
      reason_(this->what()) {}

DumpStatement classify_dump_statement(std::string_view statement) {
  const Patterns& p = patterns();
  DumpStatement out;
  if (statement.starts_with("COPY ")) {
    std::optional<regex::Match> m = p.copy.fullmatch(statement);
    if (!m) return out;
    out.copy_head.table = unquoted(m->group(1));
    std::set<std::string> seen;
    for (const regex::Match& column : p.identifier.find_all(m->group(2))) {
      out.copy_head.columns.push_back(unquoted(column.group()));
      if (!seen.insert(out.copy_head.columns.back()).second) return out;  // a column twice
    }
    out.panel = out.copy = true;
    return out;
  }
  if (statement.starts_with("SELECT pg_catalog.setval(")) {
    std::optional<regex::Match> m = p.setval.fullmatch(statement);
    if (!m) return out;
    DumpSequence sequence;
    std::string_view name = m->group(1);
    for (size_t i = 0; i < name.size(); ++i) {
      sequence.name += name[i];
      if (name[i] == '\'') ++i;
    }
    const std::string_view number = m->group(2);
    auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), sequence.value);
    if (error != std::errc() || end != number.data() + number.size()) return out;
    sequence.is_called = m->group(3) == "true";
    out.sequence = sequence;
    out.panel = true;
    return out;
  }
  if (statement.starts_with("CREATE FUNCTION ")) {
    std::optional<regex::Match> m = p.function.fullmatch(statement);
    out.panel = m && panel_table(m->group(1));
    return out;
  }
  if (statement.starts_with("CREATE TRIGGER ")) {
    std::optional<regex::Match> m = p.trigger.fullmatch(statement);
    out.panel = m && m->group(1) == m->group(3) && unquoted(m->group(2)) == m->group(1) &&
                panel_table(m->group(1));
    return out;
  }
  for (const auto& [kinds, flag] :
       {std::pair{&p.settings, &out.setting}, std::pair{&p.dropped, &out.drop},
        std::pair{&p.passed, static_cast<bool*>(nullptr)}}) {
    for (const regex::Regex& kind : *kinds) {
      if (kind.fullmatch(statement)) {
        out.panel = true;
        if (flag) *flag = true;
        return out;
      }
    }
  }
  return out;
}

void read_dump(std::istream& in, DumpVisitor& visitor) {
  Reader(in, visitor).run();
}

void read_dump_file(const std::string& path, DumpVisitor& visitor) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("the backup's database dump cannot be opened");
  std::vector<char> buffer(1 << 20);
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  read_dump(in, visitor);
}

bool decode_copy_line(std::string_view line, std::vector<std::optional<std::string>>& fields) {
  size_t count = 0;
  auto next = [&]() -> std::optional<std::string>& {
    if (count == fields.size()) fields.emplace_back();
    std::optional<std::string>& field = fields[count++];
    if (!field) field.emplace();
    field->clear();
    return field;
  };
  size_t at = 0;
  while (true) {
    size_t end = line.find('\t', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view raw = line.substr(at, end - at);
    std::optional<std::string>& field = next();
    if (raw == "\\N") {
      field.reset();
    } else if (raw.find('\\') == std::string_view::npos) {
      field->assign(raw);
    } else {
      std::string& out = *field;
      out.reserve(raw.size());
      for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\') {
          out += c;
          continue;
        }
        if (++i == raw.size()) return false;
        const char e = raw[i];
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'v':
            out += '\v';
            break;
          case 'x': {
            int value = 0;
            size_t digits = 0;
            while (digits < 2 && i + 1 < raw.size() && hex_value(raw[i + 1]) >= 0) {
              value = value * 16 + hex_value(raw[++i]);
              ++digits;
            }
            out += digits == 0 ? 'x' : static_cast<char>(value);
            break;
          }
          default:
            if (e >= '0' && e <= '7') {
              int value = e - '0';
              for (int k = 0; k < 2 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7';
                   ++k) {
                value = value * 8 + (raw[++i] - '0');
              }
              out += static_cast<char>(value & 0xff);
            } else {
              out += e;
            }
        }
      }
    }
    if (end == line.size()) break;
    at = end + 1;
  }
  fields.resize(count);
  return true;
}

}  // namespace tarvo::backup

#undef DUMP_ID_
#undef DUMP_QID_
#undef DUMP_ROLE_
#undef DUMP_ACL_OBJECT_
#undef DUMP_PRIVILEGE_
#undef DUMP_PRIVILEGES_
