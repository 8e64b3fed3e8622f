#pragma once

#include <span>
#include <string>
#include <vector>

#include "record/columns.h"
#include "record/database.h"
#include "record/record.h"

namespace pelmo::record {

struct Column {
  const char* name;
  ColumnType type;
  const char* defaultValue = nullptr;  ///< SQL literal, or none
  const char* extra = "";              ///< "UNIQUE", "PRIMARY KEY", "REFERENCES t(c)"
};

/// One step of a migration.
struct SchemaStep {
  enum class Kind { CreateTable, AddColumn, CreateIndex, Statement, DialectStatements } kind = Kind::Statement;
  const char* table = "";
  std::vector<Column> columns;        ///< CreateTable: all of them; AddColumn: the one added
  const char* constraint = "";        ///< CreateTable: a table constraint, or ""
  const char* index = "";             ///< CreateIndex: the index's name
  const char* indexColumns = "";      ///< CreateIndex: "serial" or "a, b"
  const char* sql = "";               ///< Statement: SQL that both back ends read alike;
                                      ///< CreateIndex: the WHERE clause of a partial index, or ""
  std::vector<const char*> sqlite;    ///< DialectStatements: the statements on SQLite, in order
  std::vector<const char*> postgres;  ///< DialectStatements: the statements on PostgreSQL, in order
};

/// The steps that bring the schema from `version - 1` to `version`.
struct Migration {
  int version;
  std::vector<SchemaStep> steps;
  /// Only adds (a column with a default, a table, an index): stations of the versions before it
  /// go on writing the migrated record. A step that changes what existing data means is not.
  bool additive = true;
};

/// The oldest schema version a station may write a record of this program's version with: the
/// version of the last migration that was not additive.
[[nodiscard]] int CompatibleVersion();

/// Every migration, oldest first; the last one's version is kSchemaVersion.
[[nodiscard]] std::span<const Migration> Migrations();

/// The statements of one migration in a back end's dialect, in order.
[[nodiscard]] std::vector<std::string> MigrationSql(const Migration& migration, Dialect dialect);

/// The serials skipped: an encoded ID issued to a unit that failed, and no unit carrying them;
/// lowest first, in a column "serial". The same text on both databases (the line dashboard
/// counts them too).
[[nodiscard]] const char* SkippedSerialsQuery();

}  // namespace pelmo::record
