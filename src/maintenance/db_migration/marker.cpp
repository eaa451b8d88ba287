#include "maintenance/db_migration/marker.hpp"

#include "db/model.hpp"
#include "db/schema.hpp"

namespace tarvo::maintenance {
namespace {

constexpr const char* kMark = "tarvo: a move from SQLite is copying into this database";

void comment_on(db::Database& engine, const std::string& dbname, const std::string& value) {
  db::UnitOfWork uow(engine);
  db::execute(uow, "COMMENT ON DATABASE " + db::quote_identifier(dbname) + " IS " + value);
  uow.mark_written();
  uow.commit();
}

}  // namespace

bool move_marked(db::Database& engine) {
  db::UnitOfWork uow(engine);
  const std::vector<db::Row> rows =
      db::query(uow,
                "SELECT shobj_description(oid, 'pg_database') AS mark FROM pg_database "
                "WHERE datname = current_database()");
  uow.rollback();
  return !rows.empty() && rows.front()["mark"] == std::optional<std::string>(kMark);
}

void mark_move(db::Database& engine, const std::string& dbname) {
  comment_on(engine, dbname, std::string("'") + kMark + "'");
}

void unmark_move(db::Database& engine, const std::string& dbname) {
  comment_on(engine, dbname, "NULL");
}

}  // namespace tarvo::maintenance
