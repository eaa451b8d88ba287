#pragma once
// Plain model structs mapped onto declared tables. A model module declares its struct, its
// Table and one Field per column (a member pointer and what the database layer fills in on
// insert), and then loads, inserts, updates and deletes through Model<M> with bound parameters
// only. Values travel in the stored forms of existing databases (db/value.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/timeutil.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "db/unreadable.hpp"
#include "db/value.hpp"

namespace tarvo::db {

// Named parameters of a statement (":name" in the SQL).
using Params = std::vector<std::pair<std::string, Value>>;

// What the database layer puts into a field that an insert finds unset (nullopt).
enum class InsertDefault { none, now_local, now_utc };

template <class M>
using Member =
    std::variant<int M::*, int64_t M::*, bool M::*, double M::*, std::string M::*,
                 std::optional<int> M::*, std::optional<int64_t> M::*, std::optional<bool> M::*,
                 std::optional<double> M::*, std::optional<std::string> M::*,
                 std::optional<DateTime> M::*, std::optional<Date> M::*>;

template <class M>
struct Field {
  std::string column;  // the column name in the table
  Member<M> member;
  InsertDefault insert_default = InsertDefault::none;
  // Also set to the current time by every update (an "on update" column).
  bool touch_on_update = false;
};

// One row of a raw query: the columns by name, each as text (or NULL). The rows of one query
// share their column names.
struct Row {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<std::optional<std::string>> values;
  const std::optional<std::string>& operator[](const std::string& name) const;
  std::optional<int64_t> integer(const std::string& name) const;
  // The position of a column; throws std::out_of_range when the row has none of that name.
  size_t index_of(const std::string& name) const;
};

using RowNames = std::shared_ptr<const std::vector<std::string>>;

// One row of a query as the engine gives it, each value read as the text of query() would read
// (integers, numbers and texts without that text). On SQLite the values are read from the
// engine's own statement, an integer of any declared width at its full 64 bits.
class TypedRow {
 public:
  // The row as SOCI read it, with the SQLite statement that stands on it (none on PostgreSQL).
  struct SociRow;
  TypedRow(const SociRow& row, const std::vector<std::string>& names)
      : row_(&row), names_(&names) {}
  // The row a SQLite statement stands on, with the kinds SOCI described its columns as.
  struct EngineRow;
  TypedRow(const EngineRow& row, const std::vector<std::string>& names)
      : engine_(&row), names_(&names) {}
  // A row of the whole result a PostgreSQL statement gave, read there without SOCI's copy.
  struct PgRow;
  TypedRow(const PgRow& row, const std::vector<std::string>& names) : pg_(&row), names_(&names) {}
  size_t size() const;
  const std::vector<std::string>& names() const { return *names_; }
  // What detail::read_member_value of the value's text gives.
  Value value(size_t i, ColumnType type) const;
  // What pytext::to_int of the value's text gives.
  std::optional<int64_t> id(size_t i) const;
  // Puts value(i, type) into `out` as a model's field of that kind takes it (NULL resets an
  // optional and leaves a plain field as it is), the engine's integers, numbers, texts and
  // date-time texts without an intermediate value. For the kinds of detail::reads_into: a
  // model's reads take it for those.
  template <class T>
  void read_into(size_t i, ColumnType type, T& out) const;

 private:
  const SociRow* row_ = nullptr;
  const EngineRow* engine_ = nullptr;
  const PgRow* pg_ = nullptr;
  const std::vector<std::string>* names_;
};

// A statement error's text as this layer words it, without the statement it names (" while
// executing ..." onwards) and without the server's quotes of it (PostgreSQL's "LINE n:" line
// and the marker under it, "QUERY:" and "CONTEXT:" lines): for a reply or a page. Any other
// text comes back as it is.
std::string error_without_statement(const std::string& text);

// Runs a statement with named parameters on the unit of work's transaction.
void execute(UnitOfWork& uow, const std::string& sql, const Params& params = {});

// A statement prepared once on the unit of work's transaction and run many times, each run
// with values of its own: the same as execute() of the same SQL each time, without parsing it
// again. A run whose parameter names or value kinds (integer, number, text or NULL) differ
// from the run before prepares it anew. It must go before the unit of work gives back its
// connection.
class RepeatedStatement {
 public:
  RepeatedStatement(UnitOfWork& uow, std::string sql);
  ~RepeatedStatement();
  RepeatedStatement(const RepeatedStatement&) = delete;
  RepeatedStatement& operator=(const RepeatedStatement&) = delete;
  void run(const Params& params);

 private:
  struct Prepared;
  UnitOfWork& uow_;
  std::string sql_;
  std::unique_ptr<Prepared> prepared_;
};
// SQLite: runs a statement whose parameters are positional ("?" or "?NNN"), each of `values`
// bound at its place (the first at 1), on the unit of work's transaction as execute() runs one.
// The statement is kept on the connection by its text and prepared once for it, not at each
// run; one that failed is prepared anew by the next run. SQLite prepares it again by itself
// after a change of the schema.
void execute_kept(UnitOfWork& uow, const std::string& sql, const std::vector<Value>& values);

// Runs a query and returns its rows, every value as text, an integer at its full 64 bits on
// both engines. Select date-time columns as CAST(col AS TEXT): otherwise SOCI reads them as a
// broken-down time without microseconds.
std::vector<Row> query(UnitOfWork& uow, const std::string& sql, const Params& params = {});
// The same rows handed to `each` one at a time as they are read, none of them kept.
void query_typed(UnitOfWork& uow, const std::string& sql, const Params& params,
                 const std::function<void(const TypedRow&)>& each);

// The placeholders of an IN (...) list, ":<prefix>0, :<prefix>1, ...", each value bound in
// `params` under its name. An empty list gives "".
template <class T>
std::string in_list(std::string_view prefix, const std::vector<T>& values, Params& params) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string name = std::string(prefix) + std::to_string(i);
    out += (i ? ", :" : ":") + name;
    params.emplace_back(name, values[i]);
  }
  return out;
}

namespace detail {
// Every column of the table, or only the named ones (in the table's order); `qualified` names
// each by its table, for a query that joins tables with columns of the same names.
std::string select_list(const Table& table, Engine engine,
                        const std::vector<std::string>* only = nullptr, bool qualified = false);
// The position a layout gives a field that a partial read does not hold.
inline constexpr size_t ABSENT = static_cast<size_t>(-1);
// The field kinds TypedRow::read_into takes.
template <class T>
inline constexpr bool reads_into =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<int>> ||
    std::is_same_v<T, std::optional<int64_t>> || std::is_same_v<T, std::optional<double>> ||
    std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<DateTime>>;
}  // namespace detail

// The table of M and its field list; M has an `int64_t id` (or `std::optional<int64_t> id`) key
// named in the table as "id". The reads of many rows leave out a row holding a value that is not
// of its column's kind and name it in the log once (db/unreadable.hpp), so the other rows are
// read; get() and first(), the reads of one row, throw its UnreadableRow instead, and so does
// every read on a unit that reads every row (UnitOfWork::read_every_row).
template <class M>
class Model {
 public:
  Model(const Table& table, std::vector<Field<M>> fields, int64_t M::*id)
      : table_(table), fields_(std::move(fields)), id_(id) {}

  const Table& table() const { return table_; }

  // The row with this id, or nothing; UnreadableRow when it holds a value that cannot be read.
  std::optional<M> get(UnitOfWork& uow, int64_t id) const;
  // Rows matching a WHERE/ORDER BY/LIMIT tail ("WHERE username = :u ORDER BY id").
  std::vector<M> select(UnitOfWork& uow, const std::string& tail = "",
                        const Params& params = {}) const;
  std::optional<M> first(UnitOfWork& uow, const std::string& tail, const Params& params = {}) const;
  // The same rows with only the named columns (and the id) read; every other field keeps its
  // member initialiser. For large reads that need a few columns.
  std::vector<M> select_columns(UnitOfWork& uow, const std::vector<std::string>& columns,
                                const std::string& tail = "", const Params& params = {}) const;
  // The same rows appended to `out`, each built in its place: for reads in parts into one list.
  void append_columns(UnitOfWork& uow, const std::vector<std::string>& columns,
                      const std::string& tail, const Params& params, std::vector<M>& out) const;
  // The same rows handed to `each` one at a time, none of them kept: for reads of many
  // thousand rows.
  void for_each_columns(UnitOfWork& uow, const std::vector<std::string>& columns,
                        const std::string& tail, const Params& params,
                        const std::function<void(const M&)>& each) const;
  // The same rows handed to `each` as they are read, each built on its own and none kept, without
  // a list of the rows or of their texts: for reads of many thousand rows whose `each` runs no
  // statement on the unit.
  void stream_columns(UnitOfWork& uow, const std::vector<std::string>& columns,
                      const std::string& tail, const Params& params,
                      const std::function<void(const M&)>& each) const;
  int64_t count(UnitOfWork& uow, const std::string& tail = "", const Params& params = {}) const;
  // Rows of the table joined with others, with more values beside each: the named columns of
  // the table (and the id; every column when none is named), named by the table, then `extra`
  // (", COUNT(u.id) AS n"), from the table and `tail` (joins, WHERE, GROUP BY, ORDER BY).
  // Fields of columns not read keep their member initialisers. `each` gets every row with its
  // raw values, where the extra ones are read by their names.
  void for_each_joined(UnitOfWork& uow, const std::vector<std::string>& columns,
                       const std::string& extra, const std::string& tail, const Params& params,
                       const std::function<void(M row, const Row& raw)>& each) const;
  // Inserts the row (fills unset insert defaults into `row` first) and sets row.id.
  void insert(UnitOfWork& uow, M& row) const;
  // Inserts many rows with multi-row statements (a few hundred rows each) and sets their ids.
  void insert_many(UnitOfWork& uow, std::vector<M>& rows) const;
  // The same without reading the ids back (the rows' id fields are left as they are): on SQLite
  // one statement prepared once and run for every row. For large batches.
  void bulk_insert(UnitOfWork& uow, std::vector<M>& rows) const;
  // Writes every field of the row with its id.
  void update(UnitOfWork& uow, M& row) const;
  // Writes only the fields whose values differ from `before` (the row as it was read), so that
  // columns other writers change meanwhile keep their values. Nothing is written when no field
  // differs. True when a statement ran.
  bool update_changed(UnitOfWork& uow, M& row, const M& before) const;
  void remove(UnitOfWork& uow, int64_t id) const;
  // Each field's column with the row's value, in the field order.
  std::vector<std::pair<std::string_view, Value>> column_values(const M& row) const;

 private:
  // Where each field (then the id) sits in the rows of one query, and its column type.
  struct Layout {
    std::vector<std::pair<size_t, ColumnType>> fields;
    size_t id = 0;
  };
  // Fields whose column the row lacks are marked absent (not read) when `partial`.
  Layout layout_of(const Row& row, bool partial = false) const;
  Layout layout_of(const std::vector<std::string>& names, bool partial) const;
  // Appends the rows to `out`, each built in its place; a row that cannot be read is left out
  // and named when `skip_unreadable`, else its UnreadableRow is thrown.
  void select_sql(UnitOfWork& uow, const std::string& sql, const Params& params, bool partial,
                  std::vector<M>& out, bool skip_unreadable) const;
  // The same for every column, with a WHERE/ORDER BY/LIMIT tail.
  void select_all_sql(UnitOfWork& uow, const std::string& tail, const Params& params,
                      std::vector<M>& out, bool skip_unreadable) const;
  // Where the row's name (username, name, tag or domain) sits in the layout's rows, or ABSENT.
  size_t name_field(const Layout& layout) const;
  // Reads each field the layout holds into `m` by read(member, index, type), then gives it `id`;
  // a value that is none of its column's kind throws UnreadableRow naming the row by `id` and by
  // name_of(index of its name field).
  template <class Read, class NameOf>
  void read_fields(const Layout& layout, M& m, const std::optional<int64_t>& id, Read&& read,
                   NameOf&& name_of) const;
  std::string columns_sql(UnitOfWork& uow, const std::vector<std::string>& columns,
                          const std::string& tail) const;
  M from_row(const Row& row, const Layout& layout) const;
  // Writes the row's read fields into `m` (the others keep what they hold).
  void fill_from_row(const TypedRow& row, const Layout& layout, M& m) const;
  void insert_rows(UnitOfWork& uow, std::vector<M>& rows, bool read_ids) const;
  Params params_of(const M& row, bool with_id, Engine engine) const;

  // "SELECT <every column> FROM <table>" on the engine, made once for each engine.
  const std::string& select_all(Engine engine) const;
  // The layout of a read of every column whose row has these names: the one of the first such
  // read, kept, when the names are the same; `scratch` made afresh otherwise.
  const Layout& full_layout(const std::vector<std::string>& names, Layout& scratch) const;

  const Table& table_;
  std::vector<Field<M>> fields_;
  int64_t M::*id_;
  // What select_all and full_layout keep, shared by the copies of the model.
  struct Kept {
    std::once_flag selects_made[2];
    std::string selects[2];  // by Engine
    std::once_flag layout_made;
    std::vector<std::string> names;
    Layout layout;
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace tarvo::db

#include "db/model_impl.hpp"
