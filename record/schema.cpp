// The production record's schema: one description, rendered for SQLite (a file per station or
// folder) and for PostgreSQL (the line's shared record). Types map as ColumnType says: Key is
// SQLite's INTEGER PRIMARY KEY and a PostgreSQL identity column, integers are BIGINT there, flags
// stay integers 0/1 on both, times stay text in the one format FormatLocalTime writes.
//
// burns: one row per press of the burn button that got past the selection and serial checks.
//   id               INTEGER PRIMARY KEY  order of insertion; "newest first" is id descending, and
//                                         paging goes by id, so no page needs an OFFSET scan
//   uuid             TEXT UNIQUE          the burn's identity outside this file
//   started_at       TEXT                 local time with milliseconds and UTC offset; indexed, and
//                                         compared as text against a local date ("since", today)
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

SchemaStep Table(const char* name, std::vector<Column> columns, const char* constraint = "") {
  SchemaStep s;
  s.kind = Kind::CreateTable;
  s.table = name;
  s.columns = std::move(columns);
  s.constraint = constraint;
  return s;
}

SchemaStep AddColumn(const char* table, Column column) {
  SchemaStep s;
  s.kind = Kind::AddColumn;
  s.table = table;
  s.columns = {column};
  return s;
}

SchemaStep Index(const char* name, const char* table, const char* columns) {
  SchemaStep s;
  s.kind = Kind::CreateIndex;
  s.index = name;
  s.table = table;
  s.indexColumns = columns;
  return s;
}

SchemaStep Statement(const char* sql) {
  SchemaStep s;
  s.kind = Kind::Statement;
  s.sql = sql;
  return s;
}

const std::vector<Migration>& All() {
  static const std::vector<Migration> migrations = {
      {1,
       {
           Table("burns",
                 {
                     {"id", T::Key},
                     {"uuid", T::Text, nullptr, "UNIQUE"},
                     {"started_at", T::Text},
                     {"ended_at", T::OptText},
                     {"station", T::Text},
                     {"program_version", T::Text},
                     {"operator", T::Text},
                     {"os_user", T::Text},
                     {"model", T::Text},
                     {"firmware", T::Text},
                     {"firmware_size", T::Integer},
                     {"firmware_sha256", T::Text},
                     {"params_flashed", T::Flag, "0"},
                     {"params_sha256", T::Text, "''"},
                     {"chip_id", T::Text, "''"},
                     {"serial", T::Integer},
                     {"encoded_id", T::Text, "''"},
                     {"outcome", T::Text},
                     {"failure_step", T::Text, "''"},
                     {"failure_code", T::Text, "''"},
                     {"failure_reason", T::Text, "''"},
                     {"read_back", T::Text, "''"},
                     {"next_serial", T::OptInteger},
                     {"serial_used", T::Flag, "0"},
                 }),
           Index("burns_serial", "burns", "serial"),
           Index("burns_chip_id", "burns", "chip_id"),
           Index("burns_started_at", "burns", "started_at"),
           Table("attempts",
                 {
                     {"id", T::Key},
                     {"burn_uuid", T::Text, nullptr, "REFERENCES burns(uuid)"},
                     {"image", T::Text},
                     {"attempt", T::Integer},
                     {"started_at", T::Text},
                     {"duration_ms", T::Integer},
                     {"result", T::Text},
                     {"error_line", T::Text, "''"},
                 },
                 "UNIQUE (burn_uuid, image, attempt)"),
           Table("migrations", {{"version", T::Integer, nullptr, "PRIMARY KEY"}, {"applied_at", T::Text}}),
       }},
      // Lanes: several units at once on one station, each behind its own probe.
      {2,
       {
           AddColumn("burns", {"lane", T::Integer, "1"}),
           AddColumn("burns", {"probe", T::OptText}),
       }},
      // Line-wide serials: reservations and the row that allocations lock.
      {3,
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
       }},
      // UDI labels: each print of a unit's label, at the verdict or again later.
      {4,
       {
           Table("labels",
                 {
                     {"id", T::Key},
                     {"burn_uuid", T::Text, nullptr, "REFERENCES burns(uuid)"},
                     {"printed_at", T::Text},
                     {"element_string", T::Text},
                     {"printed", T::Flag},
                     {"printer", T::Text, "''"},
                     {"reason", T::Text, "''"},
                     {"reprint", T::Flag, "0"},
                 }),
           Index("labels_burn_uuid", "labels", "burn_uuid"),
       }},
      // The line dashboard: a lane's last burn without a scan of its station, and the counts of
      // a day (or of the whole record, for metrics) read from indexes alone.
      {5,
       {
           Index("burns_station_lane_id", "burns", "station, lane, id"),
           Index("burns_started_at_outcome", "burns", "started_at, station, lane, outcome"),
           Index("burns_lane_model_outcome", "burns", "station, lane, model, outcome"),
       }},
      // The line dashboard at a million burns: a range of serials read from one index (whether
      // each is carried or its encoded ID issued), the reservations no unit carries yet, and the
      // failures of many days from a small index of the failed burns alone.
      {6,
       {
           Index("burns_serial_binding", "burns", "serial, serial_used, encoded_id"),
           Index("serial_reservations_open", "serial_reservations", "used, serial"),
           Statement("CREATE INDEX burns_failures ON burns(started_at, station, lane, failure_step, failure_code, failure_reason) "
                     "WHERE outcome NOT IN ('verified', 'in-progress')"),
       }},
  };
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
      case Kind::CreateIndex:
        out.push_back(std::string("CREATE INDEX ") + s.index + " ON " + s.table + "(" + s.indexColumns + ")");
        break;
      case Kind::Statement: out.push_back(s.sql); break;
    }
  }
  return out;
}

const char* SkippedSerialsQuery() {
  return "SELECT DISTINCT b.serial FROM burns b WHERE b.encoded_id <> '' AND b.serial_used = 0 "
         "AND b.outcome IN ('flash-failed', 'id-failed', 'interrupted') "
         "AND NOT EXISTS (SELECT 1 FROM burns u WHERE u.serial = b.serial AND u.serial_used = 1) "
         "ORDER BY b.serial";
}

// A serial is bound to a chip from the moment the server issued its encoded ID for that chip.
#define PELMO_BOUND "(serial_used = 1 OR encoded_id <> '')"

const char* HighestBoundSerialQuery() {
  // Walks the serial index from the top; the highest serials are nearly always bound ones.
  return "SELECT serial FROM burns WHERE " PELMO_BOUND " ORDER BY serial DESC LIMIT 1";
}

const char* SerialBindingQuery() {
  return "SELECT chip_id, started_at, uuid FROM burns WHERE serial = $1 AND " PELMO_BOUND " ORDER BY id DESC LIMIT 1";
}

const char* NoteIdentityStatement() {
  return "UPDATE burns SET chip_id = coalesce(nullif($1, ''), chip_id), serial = $2, "
         "encoded_id = coalesce(nullif($3, ''), encoded_id) WHERE uuid = $4 AND outcome = 'in-progress'";
}

const char* ReworkedChipsQuery() {
  return "SELECT chip_id, serial FROM burns WHERE chip_id <> '' AND " PELMO_BOUND " AND chip_id IN "
         "(SELECT chip_id FROM burns WHERE chip_id <> '' AND " PELMO_BOUND
         " GROUP BY chip_id HAVING count(DISTINCT serial) > 1) ORDER BY chip_id, id";
}

#undef PELMO_BOUND

void AddReworked(std::vector<ReworkedChip>& chips, const std::string& chipId, int serial) {
  if (chips.empty() || chips.back().chipId != chipId) chips.push_back({chipId, {}});
  std::vector<int>& serials = chips.back().serials;
  // A rework with the same serial is the same binding.
  if (std::find(serials.begin(), serials.end(), serial) == serials.end()) serials.push_back(serial);
}

}  // namespace pelmo::record
