// The reading of a PostgreSQL dump as data: one table of dump lines, each of the
// shapes that a tampered dump holds (refused, naming the line and its first words) and each of
// the kinds pg_dump writes for the panel's own schema (passed over); COPY's text format decoded;
// and the panel's own dump of the previous release read through.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backup/restore/dump_reader.hpp"
#include "backup/restore/staging/load.hpp"
#include "base/proc.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

// What a reading handed over, as text.
class Recorder : public DumpVisitor {
 public:
  bool copy(const DumpCopy& copy) override {
    std::string columns;
    for (const std::string& c : copy.columns) columns += (columns.empty() ? "" : ",") + c;
    out += "copy " + copy.table + "(" + columns + ")@" + std::to_string(copy.line) + "\n";
    return true;
  }
  void row(const std::vector<std::optional<std::string>>& fields, size_t line) override {
    out += "row@" + std::to_string(line);
    for (const auto& f : fields) out += f ? "|" + *f : "|NULL";
    out += "\n";
  }
  void copy_end() override { out += "end\n"; }
  void sequence(const DumpSequence& s) override {
    out += "seq " + s.name + "=" + std::to_string(s.value) + (s.is_called ? " called" : "") + "\n";
  }
  std::string out;
};

std::string read(const std::string& dump) {
  std::istringstream in(dump);
  Recorder recorder;
  read_dump(in, recorder);
  return recorder.out;
}

// The refusal of a dump: "foreign <line>: <words>", "damaged <line>: <what>", or "" when read.
std::string refusal(const std::string& dump) {
  try {
    read(dump);
    return "";
  } catch (const DumpForeign& e) {
    const std::string lead = "never writes for the panel, at line ";
    const std::string r = e.reason();
    return "foreign " + r.substr(r.find(lead) + lead.size());
  } catch (const DumpDamaged& e) {
    return "damaged " + std::to_string(e.line());
  }
}

TEST(DumpReader, StatementsPgDumpWritesForThePanelPass) {
  const std::vector<std::string> panel = {
      "\\restrict A6ALQjsAlZGDcpxEZLzdewTnwuJXSbeNBp9WCn7Rp4BFmudhLEJmPzH2emSrF3c",
      "\\unrestrict A6ALQjsAlZGDcpxEZLzdewTnwuJXSbeNBp9WCn7Rp4BFmudhLEJmPzH2emSrF3c",
      "-- Dumped from database version 17.2",
      "/* a comment */",
      "SET statement_timeout = 0;",
      "SET client_encoding = 'UTF8';",
      "SET default_tablespace = '';",
      "SET row_security = off;",
      "SELECT pg_catalog.set_config('search_path', '', false);",
      "DROP TRIGGER IF EXISTS user_row_feed_upd ON public.\"user\";",
      "DROP INDEX IF EXISTS public.idx_user_logs_username;",
      "ALTER TABLE IF EXISTS ONLY public.\"user\" DROP CONSTRAINT IF EXISTS user_pkey;",
      "ALTER TABLE IF EXISTS public.\"user\" ALTER COLUMN id DROP DEFAULT;",
      "DROP SEQUENCE IF EXISTS public.user_id_seq;",
      "DROP TABLE IF EXISTS public.\"user\";",
      "DROP FUNCTION IF EXISTS public.user_row_feed_log();",
      "DROP TABLE public.node;",
      "DROP SCHEMA IF EXISTS public;",
      "CREATE SCHEMA public;",
      "DROP EXTENSION IF EXISTS plpgsql;",
      "CREATE EXTENSION IF NOT EXISTS plpgsql WITH SCHEMA pg_catalog;",
      "COMMENT ON EXTENSION plpgsql IS 'PL/pgSQL procedural language';",
      "COMMENT ON SCHEMA public IS 'standard public schema';",
      "REVOKE USAGE ON SCHEMA public FROM PUBLIC;",
      "GRANT ALL ON SCHEMA public TO PUBLIC;",
      "ALTER SCHEMA public OWNER TO pg_database_owner;",
      "GRANT SELECT,INSERT ON TABLE public.\"user\" TO reader, \"PUBLIC\";",
      "GRANT SELECT(username) ON TABLE public.\"user\" TO reader WITH GRANT OPTION;",
      "GRANT USAGE ON SEQUENCE public.user_id_seq TO reader;",
      "REVOKE ALL ON FUNCTION public.user_row_feed_log() FROM PUBLIC;",
      "REVOKE ALL ON TABLE public.node FROM tarvo;",
      "COMMENT ON COLUMN public.\"user\".username IS 'the login';",
      "COMMENT ON CONSTRAINT user_pkey ON public.\"user\" IS NULL;",
      "CREATE FUNCTION public.user_row_feed_log() RETURNS trigger\n    LANGUAGE plpgsql\n"
      "    AS $$\nBEGIN\n  IF TG_OP = 'TRUNCATE' THEN\n    INSERT INTO user_row_feed (xid, "
      "row_id) VALUES (txid_current(), NULL);\n  END IF;\n  RETURN NULL;\nEND\n$$;",
      "ALTER FUNCTION public.user_row_feed_log() OWNER TO postgres;",
      "CREATE TABLE public.\"user\" (\n    id integer NOT NULL,\n    username character "
      "varying(80) NOT NULL,\n    is_active boolean DEFAULT true\n)\nWITH (fillfactor='50');",
      "ALTER TABLE public.\"user\" OWNER TO tarvo;",
      "CREATE SEQUENCE public.user_id_seq\n    AS integer\n    START WITH 1\n    INCREMENT BY 1\n"
      "    NO MINVALUE\n    NO MAXVALUE\n    CACHE 1;",
      "ALTER SEQUENCE public.user_id_seq OWNER TO postgres;",
      "ALTER SEQUENCE public.user_id_seq OWNED BY public.\"user\".id;",
      "ALTER TABLE ONLY public.\"user\" ALTER COLUMN id SET DEFAULT "
      "nextval('public.user_id_seq'::regclass);",
      "ALTER TABLE ONLY public.\"user\"\n    ADD CONSTRAINT user_pkey PRIMARY KEY (id);",
      "ALTER TABLE ONLY public.\"user\"\n    ADD CONSTRAINT user_username_key UNIQUE (username);",
      "ALTER TABLE ONLY public.user_logs\n    ADD CONSTRAINT user_logs_sub_admin_id_fkey FOREIGN "
      "KEY (sub_admin_id) REFERENCES public.sub_admin(id);",
      "CREATE INDEX idx_user_logs_username ON public.user_logs USING btree (username);",
      "CREATE UNIQUE INDEX ix_x ON public.node USING btree (name);",
      "CREATE TRIGGER user_row_feed_ins AFTER INSERT ON public.\"user\" REFERENCING NEW TABLE AS "
      "new_rows FOR EACH STATEMENT EXECUTE FUNCTION public.user_row_feed_log();",
      "CREATE TRIGGER user_row_feed_upd AFTER UPDATE ON public.\"user\" REFERENCING OLD TABLE AS "
      "old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "
      "public.user_row_feed_log();",
      "CREATE TRIGGER user_row_feed_trunc AFTER TRUNCATE ON public.\"user\" FOR EACH STATEMENT "
      "EXECUTE PROCEDURE public.user_row_feed_log();",
      "SELECT pg_catalog.setval('public.user_id_seq', 2, true);",
      "COMMENT ON TABLE public.node IS 'it''s ; -- not a comment';",
      "COPY public.old_table (id, gone) FROM stdin;\n1\tx\n\\.",
      "COPY node (id) FROM stdin;\n\\.",
      "CREATE TYPE public.kind AS ENUM (\n    'a',\n    'b'\n);",
      "DROP TYPE IF EXISTS public.kind;",
  };
  for (const std::string& line : panel) EXPECT_EQ(refusal(line + "\n"), "") << line;
}

TEST(DumpReader, WhatPgDumpNeverWritesForThePanelIsRefusedNamingItsLine) {
  struct Case {
    std::string tail;     // after two lines of a panel dump
    std::string refusal;  // "foreign <line>: <first words>"
  };
  const std::vector<Case> cases = {
      {"DO $$ BEGIN EXECUTE format('ALTER DATABASE %I IS_TEMPLATE true', current_database()); "
       "END $$;",
       "foreign 3: DO $$ BEGIN EXECUTE format('ALTER DATABASE %I IS_TEMPLATE true', "
       "current_databas ..."},
      {"do\n$x$ begin perform 1; end $x$;", "foreign 3: do $x$ begin perform 1; end $x$"},
      {"SELECT pg_sleep(200);", "foreign 3: SELECT pg_sleep(200)"},
      {"SELECT pg_sleep(40);", "foreign 3: SELECT pg_sleep(40)"},
      {"SELECT pg_catalog.setval('public.user_id_seq', (SELECT 1), true);",
       "foreign 3: SELECT pg_catalog.setval('public.user_id_seq', (SELECT 1), true)"},
      {"SELECT pg_catalog.set_config('search_path', 'x', true), pg_sleep(1);",
       "foreign 3: SELECT pg_catalog.set_config('search_path', 'x', true), pg_sleep(1)"},
      {"CREATE POLICY p ON public.\"user\" USING (true);",
       "foreign 3: CREATE POLICY p ON public.\"user\" USING (true)"},
      {"ALTER TABLE public.\"user\" ENABLE ROW LEVEL SECURITY;",
       "foreign 3: ALTER TABLE public.\"user\" ENABLE ROW LEVEL SECURITY"},
      {"ALTER TABLE ONLY public.\"user\" FORCE ROW LEVEL SECURITY;",
       "foreign 3: ALTER TABLE ONLY public.\"user\" FORCE ROW LEVEL SECURITY"},
      {"ALTER DATABASE tarvo IS_TEMPLATE true;",
       "foreign 3: ALTER DATABASE tarvo IS_TEMPLATE true"},
      {"ALTER DATABASE tarvo OWNER TO x;", "foreign 3: ALTER DATABASE tarvo OWNER TO x"},
      {"ALTER ROLE tarvo SET statement_timeout = 0;",
       "foreign 3: ALTER ROLE tarvo SET statement_timeout = 0"},
      {"CREATE FUNCTION public.slow() RETURNS boolean LANGUAGE sql AS $$ SELECT true $$;",
       "foreign 3: CREATE FUNCTION public.slow() RETURNS boolean LANGUAGE sql AS $$ SELECT true "
       "$$"},
      {"CREATE FUNCTION public.nosuch_row_feed_log() RETURNS trigger LANGUAGE plpgsql AS $$ "
       "BEGIN RETURN NULL; END $$;",
       "foreign 3: CREATE FUNCTION public.nosuch_row_feed_log() RETURNS trigger LANGUAGE plpgsql "
       "AS ..."},
      {"CREATE TRIGGER t BEFORE INSERT ON public.\"user\" FOR EACH ROW EXECUTE FUNCTION "
       "public.user_row_feed_log();",
       "foreign 3: CREATE TRIGGER t BEFORE INSERT ON public.\"user\" FOR EACH ROW EXECUTE "
       "FUNCTION pu ..."},
      {"CREATE TRIGGER user_row_feed_ins AFTER INSERT ON public.node FOR EACH STATEMENT EXECUTE "
       "FUNCTION public.user_row_feed_log();",
       "foreign 3: CREATE TRIGGER user_row_feed_ins AFTER INSERT ON public.node FOR EACH "
       "STATEMENT ..."},
      {"CREATE RULE r AS ON INSERT TO public.node DO INSTEAD NOTHING;",
       "foreign 3: CREATE RULE r AS ON INSERT TO public.node DO INSTEAD NOTHING"},
      {"INSERT INTO public.node (id) VALUES (1);",
       "foreign 3: INSERT INTO public.node (id) VALUES (1)"},
      {"CREATE EVENT TRIGGER e ON ddl_command_start EXECUTE FUNCTION f();",
       "foreign 3: CREATE EVENT TRIGGER e ON ddl_command_start EXECUTE FUNCTION f()"},
      {"COPY public.node (id) FROM PROGRAM 'id';",
       "foreign 3: COPY public.node (id) FROM PROGRAM 'id'"},
      {"COPY public.node (id) TO '/tmp/x';", "foreign 3: COPY public.node (id) TO '/tmp/x'"},
      {"COPY public.node (id, id) FROM stdin;\n1\t2\n\\.",
       "foreign 3: COPY public.node (id, id) FROM stdin"},
      {"COPY public.node (id) FROM stdin; SELECT 1;\n1\n\\.",
       "foreign 3: COPY public.node (id) FROM stdin"},
      {"\\! touch /tmp/owned", "foreign 3: \\! touch /tmp/owned"},
      {"\\connect postgres", "foreign 3: \\connect postgres"},
      {"SET x = 1; \\! id", "foreign 3: \\! id"},
      {"\\restrictx", "foreign 3: \\restrictx"},
      {"SET client_encoding\n  = 'UTF8'", ""},  // its semicolon left out: still SET
      {"SELECT\n1", "foreign 3: SELECT 1"},     // the same, at the end of the script
      {"VACUUM FULL;", "foreign 3: VACUUM FULL"},
      {"LOCK TABLE public.node;", "foreign 3: LOCK TABLE public.node"},
      {"SET x = 1; COMMENT ON TABLE t IS 'it''s'; DO $$ $$;", "foreign 3: DO $$ $$"},
      // What lies outside the panel's own schema, or drops it after it was made.
      {"COMMENT ON ROLE tarvo IS 'x';", "foreign 3: COMMENT ON ROLE tarvo IS 'x'"},
      {"COMMENT ON DATABASE tarvo IS 'x';", "foreign 3: COMMENT ON DATABASE tarvo IS 'x'"},
      {"COMMENT ON TABLESPACE pg_default IS 'x';",
       "foreign 3: COMMENT ON TABLESPACE pg_default IS 'x'"},
      {"GRANT ALL ON TABLE public.\"user\" TO PUBLIC;",
       "foreign 3: GRANT ALL ON TABLE public.\"user\" TO PUBLIC"},
      {"GRANT SELECT ON TABLE public.node TO reader, PUBLIC;",
       "foreign 3: GRANT SELECT ON TABLE public.node TO reader, PUBLIC"},
      {"GRANT ALL ON DATABASE tarvo TO reader;",
       "foreign 3: GRANT ALL ON DATABASE tarvo TO reader"},
      {"GRANT pg_read_server_files TO tarvo;", "foreign 3: GRANT pg_read_server_files TO tarvo"},
      {"GRANT ALL ON ALL TABLES IN SCHEMA public TO reader;",
       "foreign 3: GRANT ALL ON ALL TABLES IN SCHEMA public TO reader"},
      {"ALTER TABLE public.\"user\" ENABLE ROW LEVEL SECURITY, OWNER TO tarvo;",
       "foreign 3: ALTER TABLE public.\"user\" ENABLE ROW LEVEL SECURITY, OWNER TO tarvo"},
      {"CREATE SCHEMA public;\nDROP TABLE public.\"user\";",
       "foreign 4: DROP TABLE public.\"user\""},
      {"COPY public.node (id) FROM stdin;\n\\.\nDROP TABLE IF EXISTS public.node;",
       "foreign 5: DROP TABLE IF EXISTS public.node"},
      {"CREATE TABLE public.t (a integer);\nALTER TABLE ONLY public.t DROP CONSTRAINT t_pkey;",
       "foreign 4: ALTER TABLE ONLY public.t DROP CONSTRAINT t_pkey"},
      {"DROP TABLE IF EXISTS public.node;\nSET x = 1;\nDROP SCHEMA IF EXISTS public;", ""},
      // Quoting hides nothing: the statement around it is what is read.
      {"COMMENT ON TABLE t IS 'x'';\nDO $$ $$;';", ""},
      {"COMMENT ON TABLE t IS $q$ ; DO $$ $$; $q$;", ""},
      {"COMMENT ON TABLE t IS E'\\';DO 1;';", ""},
      {"COMMENT ON TABLE t IS 'x' /* '; */; DO 1;", "foreign 3: DO 1"},
      // What never ends.
      {"COMMENT ON TABLE t IS 'never closed;", "damaged 3"},
      {"COPY public.node (id) FROM stdin;\n1", "damaged 4"},
      {"COPY public.node (id, name) FROM stdin;\n1", "damaged 4"},
      {"COPY public.node (id) FROM stdin;\n1\\", "damaged 4"},
  };
  const std::string head = "\\restrict AbC123\nSET client_encoding = 'UTF8';\n";
  for (const Case& c : cases) EXPECT_EQ(refusal(head + c.tail + "\n"), c.refusal) << c.tail;
}

TEST(DumpReader, RowsAndSequencesAreHandedOverInTheirOrder) {
  EXPECT_EQ(read("SET x = 1;\nCOPY public.\"user\" (id, \"user name\", note) FROM stdin;\n"
                 "1\tali\t\\N\n2\tb\\tc\\\\d\\ne\t\\x41\\101\\q\n\\.\n"
                 "SELECT pg_catalog.setval('public.user_id_seq', 2, true);\n"
                 "SELECT pg_catalog.setval('public.\"odd''seq\"', 1, false);\n"),
            "copy user(id,user name,note)@2\nrow@3|1|ali|NULL\nrow@4|2|b\tc\\d\ne|AAq\nend\n"
            "seq public.user_id_seq=2 called\nseq public.\"odd'seq\"=1\n");
}

TEST(DumpReader, CopyTextDecodes) {
  std::vector<std::optional<std::string>> fields;
  ASSERT_TRUE(decode_copy_line("", fields));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0], "");
  ASSERT_TRUE(decode_copy_line("\\N\t\t\\\\N\t\\b\\f\\r\\v\\7\\0101\\x4g\\x", fields));
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], std::nullopt);
  EXPECT_EQ(fields[1], "");
  EXPECT_EQ(fields[2], "\\N");
  EXPECT_EQ(fields[3], std::string("\b\f\r\v\x07") + "\x08" + "1" + "\x04" + "gx");
  EXPECT_FALSE(decode_copy_line("a\\", fields));
}

TEST(DumpReader, ValuesTakeTheStoredFormsOfTheirKinds) {
  using db::ColumnType;
  auto text = [](const db::Value& v) -> std::string {
    if (std::holds_alternative<std::monostate>(v)) return "NULL";
    if (auto* i = std::get_if<int64_t>(&v)) return "int " + std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) return "real " + std::to_string(*d);
    if (auto* s = std::get_if<std::string>(&v)) return "text " + *s;
    if (auto* t = std::get_if<timeutil::DateTime>(&v)) return "time " + timeutil::to_db_text(*t);
    return "?";
  };
  EXPECT_EQ(text(staged_value(std::nullopt, ColumnType::text)), "NULL");
  EXPECT_EQ(text(staged_value("t", ColumnType::boolean)), "int 1");
  EXPECT_EQ(text(staged_value("f", ColumnType::boolean)), "int 0");
  EXPECT_EQ(text(staged_value("yes", ColumnType::boolean)), "text yes");
  EXPECT_EQ(text(staged_value("-42", ColumnType::big_integer)), "int -42");
  EXPECT_EQ(text(staged_value("4x", ColumnType::integer)), "text 4x");
  EXPECT_EQ(text(staged_value("1.5", ColumnType::floating)), "real 1.500000");
  EXPECT_EQ(text(staged_value("NaN", ColumnType::numeric)), "text NaN");
  EXPECT_EQ(text(staged_value("2026-01-01 10:00:01.25", ColumnType::datetime)),
            "time 2026-01-01 10:00:01.250000");
  EXPECT_EQ(text(staged_value("2026-01-01 10:00:01", ColumnType::datetime)),
            "time 2026-01-01 10:00:01.000000");
  EXPECT_EQ(text(staged_value("2026-01-01 03:30:00+03:30", ColumnType::datetime_tz)),
            "time 2026-01-01 00:00:00.000000");
  EXPECT_EQ(text(staged_value("2026-01-01 23:00:00.5-02", ColumnType::datetime_tz)),
            "time 2026-01-02 01:00:00.500000");
  EXPECT_EQ(text(staged_value("infinity", ColumnType::datetime)), "text infinity");
  EXPECT_EQ(text(staged_value("2026-02-03", ColumnType::date)), "text 2026-02-03");
  EXPECT_EQ(text(staged_value("[\"a\", 1]", ColumnType::json)), "text [\"a\", 1]");
}

// The rows go into a SQLite file of the panel's own schema in their stored forms; a value that
// does not convert by its kind is kept as its text, for the value check to name; the columns the
// COPY lacks are left to the alignment, those the panel does not know and tables it does not
// have are passed over.
TEST(DumpReader, TheLoadKeepsTheStoredFormsAndTheTextOfWhatDoesNotConvert) {
  tarvo::testing::TempRoot root;
  root.write("/dump.sql",
             "SET client_encoding = 'UTF8';\n"
             "COPY public.\"user\" (id, username, data_limit, enable_openvpn, expiry_date, gone) "
             "FROM stdin;\n"
             "1\tali\t1073741824\tt\t2026-01-02 03:04:05.5\tx\n"
             "2\tbob\tmany\tmaybe\tsoon\ty\n"
             "\\.\n"
             "COPY public.retired_table (id) FROM stdin;\n1\n\\.\n"
             "SELECT pg_catalog.setval('public.user_id_seq', 2, true);\n");
  StagingLoad load = load_dump_into_staging(root.path("/dump.sql"), root.path("/staging.sqlite"));
  EXPECT_EQ(load.rows, 2);
  EXPECT_EQ(load.user_rows, 2);
  ASSERT_EQ(load.sequences.size(), 1u);
  db::Options options;
  options.sqlite_path = root.path("/staging.sqlite");
  db::Database staging(options);
  db::UnitOfWork uow(staging);
  std::vector<db::Row> rows = db::query(
      uow,
      "SELECT typeof(data_limit) || ':' || data_limit || ' ' || typeof(enable_openvpn) || ':' || "
      "enable_openvpn || ' ' || expiry_date FROM \"user\" ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values.front(), "integer:1073741824 integer:1 2026-01-02 03:04:05.500000");
  EXPECT_EQ(rows[1].values.front(), "text:many text:maybe soon");
  db::Inspector inspector(uow.raw(), db::Engine::sqlite);
  EXPECT_EQ(
      inspector.column_names("user"),
      (std::vector<std::string>{"id", "username", "expiry_date", "data_limit", "enable_openvpn"}));
  EXPECT_FALSE(inspector.has_table("retired_table"));
}

// A row the panel's own schema refuses (a name twice, an id that is no number) is refused naming
// its table and line.
TEST(DumpReader, ARowThePanelsSchemaRefusesNamesItsTableAndLine) {
  tarvo::testing::TempRoot root;
  for (const std::string& rows : {std::string("1\tali\n2\tali\n"), std::string("x\tali\n")}) {
    root.write("/dump.sql", "COPY public.\"user\" (id, username) FROM stdin;\n" + rows + "\\.\n");
    try {
      load_dump_into_staging(root.path("/dump.sql"), root.path("/staging.sqlite"));
      ADD_FAILURE() << rows;
    } catch (const BackupError& e) {
      const std::string line = rows.starts_with("1") ? "3" : "2";
      EXPECT_EQ(std::string(e.what()).rfind(
                    "Restore aborted before changing anything: the backup's database dump has a "
                    "row that the panel's schema refuses, at line " +
                        line + " (table user: ",
                    0),
                0u)
          << e.what();
    }
  }
}

// The panel's own dump of the previous release (made by that release's backup: pg_dump --clean
// --if-exists) is read through, every row of it handed over.
TEST(DumpReader, ThePreviousReleasesOwnDumpIsReadThrough) {
  tarvo::testing::TempRoot root;
  const std::string archive =
      (std::filesystem::path(__FILE__).parent_path() / "fixtures/previous_release_pg_backup.tar.gz")
          .string();
  proc::Result r = proc::run({"tar", "-xzf", archive, "-C", root.path("/")});
  ASSERT_TRUE(r.ok()) << r.err;
  std::ifstream in(root.path("/root/instance/postgres_dump.sql"));
  Recorder recorder;
  read_dump(in, recorder);
  EXPECT_NE(recorder.out.find("copy user(id,username,"), std::string::npos);
  EXPECT_NE(recorder.out.find("seq public.user_id_seq=2 called"), std::string::npos);
  EXPECT_GT(std::count(recorder.out.begin(), recorder.out.end(), '\n'), 80);
}

}  // namespace
}  // namespace tarvo::backup
