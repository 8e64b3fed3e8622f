// The production record's schema: one description, rendered for SQLite (a file per station or
// folder) and for PostgreSQL (the line's shared record). The columns of burns, attempts and
// labels are the fields of columns.cpp, each with the version that added it. Types map as ColumnType says: Key is
// SQLite's INTEGER PRIMARY KEY and a PostgreSQL identity column, integers are BIGINT there, flags
// stay integers 0/1 on both, times stay text in the one format FormatLocalTime writes.
//
// burns: one row per press of the burn button that got past the selection and serial checks.
//   id               INTEGER PRIMARY KEY  order of insertion; "newest first" is id descending, and
//                                         paging goes by id, so no page needs an OFFSET scan
//   uuid             TEXT UNIQUE          the burn's identity outside this file
//   started_at       TEXT                 local time with milliseconds and UTC offset, as written;
//                                         indexed, and compared as an instant (the text bounds the
//                                         index range, the instant decides)
//   ended_at         TEXT NULL            NULL while in progress and for interrupted burns
//   station          TEXT                 host name ":" station folder
//   program_version, operator, os_user, model, firmware        TEXT
//   firmware_size    INTEGER
//   firmware_sha256  TEXT
//   params_flashed   INTEGER 0/1
//   params_sha256    TEXT                 '' without a parameter image
//   chip_id          TEXT                 '' until the probe read it; indexed
//   serial           INTEGER              indexed
//   encoded_id       TEXT                 '' until the server answered
//   outcome          TEXT                 in-progress, verified, not-verified, flash-failed,
//                                         id-failed, refused, interrupted
//   failure_step, failure_code, failure_reason, read_back      TEXT, '' when none
//   next_serial      INTEGER NULL
//   serial_used      INTEGER 0/1          the ID image passed its loader run
//   lane             INTEGER              from version 2; rows of version 1 are lane 1
//   probe            TEXT NULL            from version 2: the probe's serial number
//
// attempts: one row per flash loader run, in the order recorded (id); (burn_uuid, image, attempt)
//   is unique.
//   burn_uuid -> burns.uuid, image, attempt (1-3), started_at, duration_ms,
//   result (passed, timed-out, log-error, not-started, exit-status), error_line ('' when none)
//
// serial_reservations: from version 3, serials handed out and not yet free again.
//   serial (primary key: one holder per serial), station, lane, reserved_at,
//   used (0/1: the unit carries it; a used reservation is never released)
// serial_lock: from version 3, one row (id 1) that a serial allocation locks first, so that
//   allocations of every station run one after the other.
// Versions 5 and 6 add indexes only (for the line dashboard's aggregate reads).
//
// labels: from version 4, one row per label printed or tried for a burn's unit, in order (id).
//   burn_uuid -> burns.uuid (indexed), printed_at, element_string (human-readable UDI),
//   printed (0/1: a queue took it), printer, reason ('' when printed), reprint (0/1)
//
// meta: from version 7, (key, value) pairs; "compatible_version" is the oldest schema version a
//   station may write the record with. A station of an older version than the record's opens it
//   as it is when its own version is at least that; it never migrates it back or forth.
// Version 7 adds the meta table and the indexes "records check" reads instead of the burns.
//
// check_findings: from version 8, (question, key) of every key that "records check" finds held
//   twice: 'serial' (a serial bound to more than one chip), 'chip' (a chip bound to more than one
//   serial), 'encoded_id' (an encoded ID verified on more than one chip). Triggers on burns add a
//   key when a row is written that makes it so, whichever station version writes the row; the
//   migration adds the keys of the rows already there. A key stays when its rows change again,
//   so the check reads the burns of each key once more and reports what they hold now.
// Version 9 adds an index only: on PostgreSQL, the time index that byte-wise comparisons use.
// Version 10 adds burns.id_requested (0/1): written before the server is asked for the encoded
//   ID, cleared when it refused; a burn cut off while waiting keeps its serial for its chip; and
//   burns.replaced_serial (NULL, or the serial the chip carried before the operator confirmed
//   another one for it).
// Version 11 adds station_heartbeats: one row per station (station, name, lane_names, lanes,
//   beat_at, program_version), kept up to date while the station runs, for the line dashboard.
//
// migrations: (version, applied_at) of every migration this record went through; the primary key
// makes a second run of one migration fail rather than apply twice. In SQLite PRAGMA user_version
// holds the current version, in PostgreSQL the highest version of this table.
//
// Versions only ever move forward; a released migration is never edited, a new one is added.
#include "record/schema.h"

#include <algorithm>

namespace pelmo::record {
namespace {

using Kind = SchemaStep::Kind;
using T = ColumnType;

template <typename Row>
Column ColumnOf(const Field<Row>& f) {
  return {f.name, f.type, f.defaultValue, f.constraint};
}

// The stored columns that a version added to a table, in order; `key` first when it is given.
template <typename Row>
std::vector<Column> ColumnsSince(std::span<const Field<Row>> fields, int version, bool withKey) {
  std::vector<Column> columns;
  if (withKey) columns.push_back({"id", T::Key});
  for (const auto& f : fields) {
    if (f.since == version && f.role != FieldRole::Derived) columns.push_back(ColumnOf(f));
  }
  return columns;
}

SchemaStep Table(const char* name, std::vector<Column> columns, const char* constraint = "") {
  SchemaStep s;
  s.kind = Kind::CreateTable;
  s.table = name;
  s.columns = std::move(columns);
  s.constraint = constraint;
  return s;
}

std::vector<SchemaStep> AddColumns(const char* table, const std::vector<Column>& columns) {
  std::vector<SchemaStep> steps;
  for (const Column& c : columns) {
    SchemaStep s;
    s.kind = Kind::AddColumn;
    s.table = table;
    s.columns = {c};
    steps.push_back(s);
  }
  return steps;
}

SchemaStep Index(const char* name, const char* table, const char* columns, const char* where = "") {
  SchemaStep s;
  s.kind = Kind::CreateIndex;
  s.index = name;
  s.table = table;
  s.indexColumns = columns;
  s.sql = where;
  return s;
}

SchemaStep DialectStatements(std::vector<const char*> sqlite, std::vector<const char*> postgres) {
  SchemaStep s;
  s.kind = Kind::DialectStatements;
  s.sqlite = std::move(sqlite);
  s.postgres = std::move(postgres);
  return s;
}

// The conditions under which a row of burns holds a key "records check" asks about, for the row
// being written (NEW) and for the others (o); the same as the check's own queries.
#define PELMO_NEW_BOUND "(NEW.serial_used = 1 OR NEW.encoded_id <> '') AND NEW.chip_id <> ''"
#define PELMO_O_BOUND "(o.serial_used = 1 OR o.encoded_id <> '') AND o.chip_id <> ''"
#define PELMO_SERIAL_TWICE \
  "EXISTS (SELECT 1 FROM burns o WHERE o.serial = NEW.serial AND " PELMO_O_BOUND " AND o.chip_id <> NEW.chip_id)"
#define PELMO_CHIP_TWICE \
  "EXISTS (SELECT 1 FROM burns o WHERE o.chip_id = NEW.chip_id AND " PELMO_O_BOUND " AND o.serial <> NEW.serial)"
#define PELMO_NEW_VERIFIED "NEW.outcome = 'verified' AND NEW.encoded_id <> ''"
#define PELMO_ID_TWICE                                                                                          \
  "EXISTS (SELECT 1 FROM burns o WHERE o.encoded_id = NEW.encoded_id AND o.outcome = 'verified' AND " \
  "o.encoded_id <> '' AND o.chip_id <> NEW.chip_id)"

// SQLite runs one writer at a time, so a trigger sees every row written before its own.
#define PELMO_SQLITE_NOTE_FINDINGS                                                                               \
  "BEGIN "                                                                                                       \
  "INSERT OR IGNORE INTO check_findings(question, key) SELECT 'serial', NEW.serial WHERE " PELMO_NEW_BOUND      \
  " AND " PELMO_SERIAL_TWICE "; "                                                                                \
  "INSERT OR IGNORE INTO check_findings(question, key) SELECT 'chip', NEW.chip_id WHERE " PELMO_NEW_BOUND       \
  " AND " PELMO_CHIP_TWICE "; "                                                                                  \
  "INSERT OR IGNORE INTO check_findings(question, key) SELECT 'encoded_id', NEW.encoded_id WHERE "              \
  PELMO_NEW_VERIFIED " AND " PELMO_ID_TWICE "; "                                                                 \
  "END"

// On PostgreSQL two stations may write rows of one key at once, neither seeing the other's row
// before it commits, so that neither would note the key. A lock per key (held to the end of the
// transaction) puts them one after the other: the second looks once the first has committed,
// and each statement of the function reads what was committed before it began.
constexpr const char* kPostgresNoteFindings =
    "CREATE FUNCTION burns_note_check_findings() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "BEGIN "
    "IF " PELMO_NEW_BOUND " THEN "
    "PERFORM pg_advisory_xact_lock(5808, hashtext('serial ' || NEW.serial)); "
    "INSERT INTO check_findings(question, key) SELECT 'serial', CAST(NEW.serial AS TEXT) WHERE " PELMO_SERIAL_TWICE
    " ON CONFLICT DO NOTHING; "
    "PERFORM pg_advisory_xact_lock(5808, hashtext('chip ' || NEW.chip_id)); "
    "INSERT INTO check_findings(question, key) SELECT 'chip', NEW.chip_id WHERE " PELMO_CHIP_TWICE
    " ON CONFLICT DO NOTHING; "
    "END IF; "
    "IF " PELMO_NEW_VERIFIED " THEN "
    "PERFORM pg_advisory_xact_lock(5808, hashtext('encoded_id ' || NEW.encoded_id)); "
    "INSERT INTO check_findings(question, key) SELECT 'encoded_id', NEW.encoded_id WHERE " PELMO_ID_TWICE
    " ON CONFLICT DO NOTHING; "
    "END IF; "
    "RETURN NULL; "
    "END $$";

// The columns whose change may make a key held twice.
#define PELMO_CHECKED_COLUMNS "serial, chip_id, encoded_id, serial_used, outcome"

SchemaStep Statement(const char* sql) {
  SchemaStep s;
  s.kind = Kind::Statement;
  s.sql = sql;
  return s;
}

std::vector<Migration> Build() {
  std::vector<Migration> all;
  all.push_back({1,
                 {
                     Table("burns", ColumnsSince(BurnFields(), 1, false)),
                     Index("burns_serial", "burns", "serial"),
                     Index("burns_chip_id", "burns", "chip_id"),
                     Index("burns_started_at", "burns", "started_at"),
                     Table("attempts", ColumnsSince(AttemptFields(), 1, true), "UNIQUE (burn_uuid, image, attempt)"),
                     Table("migrations", {{"version", T::Integer, nullptr, "PRIMARY KEY"}, {"applied_at", T::Text}}),
                 },
                 false});
  // Lanes: several units at once on one station, each behind its own probe.
  all.push_back({2, AddColumns("burns", ColumnsSince(BurnFields(), 2, false))});
  // Line-wide serials: reservations and the row that allocations lock.
  all.push_back({3,
                 {
                     Table("serial_reservations",
                           {
                               {"serial", T::Integer, nullptr, "PRIMARY KEY"},
                               {"station", T::Text},
                               {"lane", T::Integer},
                               {"reserved_at", T::Text},
                               {"used", T::Flag, "0"},
                           }),
                     Index("serial_reservations_station", "serial_reservations", "station"),
                     Table("serial_lock", {{"id", T::Integer, nullptr, "PRIMARY KEY"}}),
                     Statement("INSERT INTO serial_lock(id) VALUES (1)"),
                     Index("burns_station", "burns", "station"),
                 }});
  // UDI labels: each print of a unit's label, at the verdict or again later.
  all.push_back({4,
                 {
                     Table("labels", ColumnsSince(LabelFields(), 4, true)),
                     Index("labels_burn_uuid", "labels", "burn_uuid"),
                 }});
  // The line dashboard: a lane's last burn without a scan of its station, and the counts of a
  // day (or of the whole record, for metrics) read from indexes alone.
  all.push_back({5,
                 {
                     Index("burns_station_lane_id", "burns", "station, lane, id"),
                     Index("burns_started_at_outcome", "burns", "started_at, station, lane, outcome"),
                     Index("burns_lane_model_outcome", "burns", "station, lane, model, outcome"),
                 }});
  // The line dashboard at a million burns: a range of serials read from one index (whether each
  // is carried or its encoded ID issued), the reservations no unit carries yet, and the failures
  // of many days from a small index of the failed burns alone.
  all.push_back({6,
                 {
                     Index("burns_serial_binding", "burns", "serial, serial_used, encoded_id"),
                     Index("serial_reservations_open", "serial_reservations", "used, serial"),
                     Index("burns_failures", "burns", "started_at, station, lane, failure_step, failure_code, failure_reason",
                           "outcome NOT IN ('verified', 'in-progress')"),
                 }});
  // The compatible version, and one index per question of "records check": each question reads
  // its index alone, never the burns. The partial indexes hold only the rows the question asks
  // about; the queries repeat their conditions word for word, so both databases use them, and the
  // columns of those conditions are in the index too, so that no row is read to test them.
  all.push_back({7,
                 {
                     Table("meta", {{"key", T::Text, nullptr, "PRIMARY KEY"}, {"value", T::Integer}}),
                     Index("burns_bound_serial_chip", "burns",
                           "serial, chip_id, serial_used, encoded_id", "(serial_used = 1 OR encoded_id <> '') AND chip_id <> ''"),
                     Index("burns_bound_chip_serial", "burns",
                           "chip_id, serial, serial_used, encoded_id", "(serial_used = 1 OR encoded_id <> '') AND chip_id <> ''"),
                     Index("burns_verified_encoded_id", "burns",
                           "encoded_id, chip_id, outcome", "outcome = 'verified' AND encoded_id <> ''"),
                     Index("burns_unfinished", "burns", "id", "outcome IN ('in-progress', 'interrupted')"),
                     Index("burns_skipped_serial", "burns",
                           "serial", "encoded_id <> '' AND serial_used = 0 AND "
                           "outcome IN ('flash-failed', 'id-failed', 'interrupted')"),
                 }});
  // "records check" at a million burns: the keys held twice are kept as the rows are written
  // (check_findings, above), so the check reads those keys' burns alone. On PostgreSQL creating
  // the triggers locks the burns against writes until the migration commits, so no row written
  // meanwhile escapes both the triggers and the filling below.
  all.push_back({8,
                 {
                     Table("check_findings", {{"question", T::Text}, {"key", T::Text}}, "PRIMARY KEY (question, key)"),
                     DialectStatements(
                         {
                             "CREATE TRIGGER burns_check_findings_insert AFTER INSERT ON burns "
                             PELMO_SQLITE_NOTE_FINDINGS,
                             "CREATE TRIGGER burns_check_findings_update AFTER UPDATE OF " PELMO_CHECKED_COLUMNS
                             " ON burns " PELMO_SQLITE_NOTE_FINDINGS,
                         },
                         {
                             kPostgresNoteFindings,
                             "CREATE TRIGGER burns_check_findings_insert AFTER INSERT ON burns "
                             "FOR EACH ROW EXECUTE FUNCTION burns_note_check_findings()",
                             "CREATE TRIGGER burns_check_findings_update AFTER UPDATE OF " PELMO_CHECKED_COLUMNS
                             " ON burns FOR EACH ROW EXECUTE FUNCTION burns_note_check_findings()",
                         }),
                     Statement("INSERT INTO check_findings(question, key) SELECT 'serial', CAST(serial AS TEXT) "
                               "FROM burns WHERE (serial_used = 1 OR encoded_id <> '') AND chip_id <> '' "
                               "GROUP BY serial HAVING count(DISTINCT chip_id) > 1"),
                     Statement("INSERT INTO check_findings(question, key) SELECT 'chip', chip_id "
                               "FROM burns WHERE (serial_used = 1 OR encoded_id <> '') AND chip_id <> '' "
                               "GROUP BY chip_id HAVING count(DISTINCT serial) > 1"),
                     Statement("INSERT INTO check_findings(question, key) SELECT 'encoded_id', encoded_id "
                               "FROM burns WHERE outcome = 'verified' AND encoded_id <> '' "
                               "GROUP BY encoded_id HAVING count(DISTINCT chip_id) > 1"),
                 }});
  // PostgreSQL compares record times byte by byte (COLLATE "C", as SQLite compares them), and an
  // index serves only a comparison of its own collation: burns_started_at, made in the database's
  // collation, is left unused and such a bound reads every burn. This one serves the bound; with
  // the id beside the time, the lowest id of a period comes from the index alone. SQLite's time
  // index compares bytes already and holds the id (its rowid).
  all.push_back({9, {DialectStatements({}, {"CREATE INDEX burns_started_at_bytewise ON burns(started_at COLLATE \"C\", id)"})}});
  all.push_back({10, AddColumns("burns", ColumnsSince(BurnFields(), 10, false))});
  // The line dashboard tells a lane that waits for units from a station that stopped: each station
  // running (its window open, a burn of the command line) keeps one row up to date.
  all.push_back({11,
                 {
                     Table("station_heartbeats",
                           {
                               {"station", T::Text, nullptr, "PRIMARY KEY"},
                               {"name", T::Text},
                               {"lane_names", T::Text, "''"},
                               {"lanes", T::Integer, "1"},
                               {"beat_at", T::Text},
                               {"program_version", T::Text, "''"},
                           }),
                 }});
  return all;
}

#undef PELMO_CHECKED_COLUMNS
#undef PELMO_SQLITE_NOTE_FINDINGS
#undef PELMO_ID_TWICE
#undef PELMO_NEW_VERIFIED
#undef PELMO_CHIP_TWICE
#undef PELMO_SERIAL_TWICE
#undef PELMO_O_BOUND
#undef PELMO_NEW_BOUND

const std::vector<Migration>& All() {
  static const std::vector<Migration> migrations = Build();
  return migrations;
}

std::string TypeOf(const Column& c, Dialect d) {
  const bool pg = d == Dialect::Postgres;
  switch (c.type) {
    case T::Key: return pg ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY";
    case T::Text: return "TEXT NOT NULL";
    case T::OptText: return "TEXT";
    case T::Integer: return pg ? "BIGINT NOT NULL" : "INTEGER NOT NULL";
    case T::OptInteger: return pg ? "BIGINT" : "INTEGER";
    case T::Flag: return "INTEGER NOT NULL";
  }
  return "TEXT";
}

std::string ColumnSql(const Column& c, Dialect d) {
  std::string sql = std::string(c.name) + " " + TypeOf(c, d);
  if (c.defaultValue) sql += std::string(" DEFAULT ") + c.defaultValue;
  if (*c.extra) sql += std::string(" ") + c.extra;
  return sql;
}

}  // namespace

std::span<const Migration> Migrations() { return All(); }

int CompatibleVersion() {
  int compatible = 1;
  for (const Migration& m : All()) {
    if (!m.additive) compatible = m.version;
  }
  return compatible;
}

const char* SkippedSerialsQuery() {
  // Its conditions are those of the partial index burns_skipped_serial, word for word.
  return "SELECT DISTINCT b.serial FROM burns b WHERE b.encoded_id <> '' AND b.serial_used = 0 "
         "AND b.outcome IN ('flash-failed', 'id-failed', 'interrupted') "
         "AND NOT EXISTS (SELECT 1 FROM burns u WHERE u.serial = b.serial AND u.serial_used = 1) "
         "ORDER BY b.serial";
}

std::vector<std::string> MigrationSql(const Migration& migration, Dialect dialect) {
  std::vector<std::string> out;
  for (const SchemaStep& s : migration.steps) {
    switch (s.kind) {
      case Kind::CreateTable: {
        std::string sql = std::string("CREATE TABLE ") + s.table + " (";
        for (std::size_t i = 0; i < s.columns.size(); ++i) sql += (i ? ", " : "") + ColumnSql(s.columns[i], dialect);
        if (*s.constraint) sql += std::string(", ") + s.constraint;
        out.push_back(sql + ")");
        break;
      }
      case Kind::AddColumn:
        out.push_back(std::string("ALTER TABLE ") + s.table + " ADD COLUMN " + ColumnSql(s.columns.front(), dialect));
        break;
      case Kind::CreateIndex: {
        std::string sql = std::string("CREATE INDEX ") + s.index + " ON " + s.table + "(" + s.indexColumns + ")";
        if (*s.sql) sql += std::string(" WHERE ") + s.sql;
        out.push_back(sql);
        break;
      }
      case Kind::Statement: out.push_back(s.sql); break;
      case Kind::DialectStatements: {
        const auto& mine = dialect == Dialect::Postgres ? s.postgres : s.sqlite;
        out.insert(out.end(), mine.begin(), mine.end());
        break;
      }
    }
  }
  return out;
}

}  // namespace pelmo::record
