#pragma once

#include <span>
#include <string>
#include <vector>

#include "record/record.h"

namespace pelmo::record {

/// The database a statement is written for.
enum class Dialect { Sqlite, Postgres };

/// What a column holds; each back end maps it to a type of its own.
enum class ColumnType {
  Key,          ///< the row's number in order of insertion (SQLite rowid, PostgreSQL identity)
  Text,         ///< text, never NULL
  OptText,      ///< text or NULL
  Integer,      ///< 64-bit integer, never NULL
  OptInteger,   ///< 64-bit integer or NULL
  Flag,         ///< 0 or 1, never NULL (an integer on both back ends, so queries read alike)
};

struct Column {
  const char* name;
  ColumnType type;
  const char* defaultValue = nullptr;  ///< SQL literal, or none
  const char* extra = "";              ///< "UNIQUE", "PRIMARY KEY", "REFERENCES t(c)"
};

/// One step of a migration.
struct SchemaStep {
  enum class Kind { CreateTable, AddColumn, CreateIndex, Statement } kind = Kind::Statement;
  const char* table = "";
  std::vector<Column> columns;        ///< CreateTable: all of them; AddColumn: the one added
  const char* constraint = "";        ///< CreateTable: a table constraint, or ""
  const char* index = "";             ///< CreateIndex: the index's name
  const char* indexColumns = "";      ///< CreateIndex: "serial" or "a, b"
  const char* sql = "";               ///< Statement: SQL that both back ends read alike
};

/// The steps that bring the schema from `version - 1` to `version`.
struct Migration {
  int version;
  std::vector<SchemaStep> steps;
};

/// Every migration, oldest first; the last one's version is kSchemaVersion.
[[nodiscard]] std::span<const Migration> Migrations();

/// The statements of one migration in a back end's dialect, in order.
[[nodiscard]] std::vector<std::string> MigrationSql(const Migration& migration, Dialect dialect);

/// The serials skipped: an encoded ID issued to a unit that failed, and no unit carrying them;
/// lowest first. The same text on both databases.
[[nodiscard]] const char* SkippedSerialsQuery();

// Statements both back ends run as they stand: parameters are $1, $2 ... in the order they
// first appear (SQLite numbers named parameters that way).

/// The highest bound serial (carried, or its encoded ID issued); no parameter.
[[nodiscard]] const char* HighestBoundSerialQuery();
/// chip_id, started_at, uuid of the latest burn to which serial $1 is bound.
[[nodiscard]] const char* SerialBindingQuery();
/// Sets chip_id ($1), serial ($2) and encoded_id ($3) of the burn in progress $4; an empty text keeps the column.
[[nodiscard]] const char* NoteIdentityStatement();
/// chip_id, serial of every bound burn of a chip that took more than one serial, by chip, oldest first.
[[nodiscard]] const char* ReworkedChipsQuery();
/// Adds one row of ReworkedChipsQuery to `chips`: the chip's serials in the order it took them.
void AddReworked(std::vector<ReworkedChip>& chips, const std::string& chipId, int serial);

}  // namespace pelmo::record
