#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "record/record.h"

namespace pelmo::record {

/// What a column holds; each database maps it to a type of its own.
enum class ColumnType {
  Key,          ///< the row's number in order of insertion (SQLite rowid, PostgreSQL identity)
  Text,         ///< text, never NULL
  OptText,      ///< text or NULL
  Integer,      ///< 64-bit integer, never NULL
  OptInteger,   ///< 64-bit integer or NULL
  Flag,         ///< 0 or 1, never NULL (an integer on both databases, so queries read alike)
};

/// A value of one field as the record stores it: NULL, a number or a text.
struct FieldValue {
  bool null = false;
  std::int64_t number = 0;
  std::string text;
};

/// How a field is written and read.
enum class FieldRole {
  Stored,    ///< a column every insert writes
  Key,       ///< the row's number: read, never written
  Derived,   ///< computed when read (from other rows or columns), never stored
};

/// One field of a row of the record: its column, how the row holds it, and where it appears.
template <typename Row>
struct Field {
  const char* name;                     ///< the column's name, the JSON key and the CSV heading
  ColumnType type;
  FieldRole role = FieldRole::Stored;
  int since = 1;                        ///< the schema version that added the column
  const char* defaultValue = nullptr;   ///< SQL literal, or none
  const char* constraint = "";          ///< "UNIQUE", "PRIMARY KEY", "REFERENCES t(c)"
  FieldValue (*get)(const Row&) = nullptr;
  void (*set)(Row&, const FieldValue&) = nullptr;
  /// How the end of a burn writes it: not at all (its identity), as given, or never back to 0.
  enum class OnEnd { Keep, Write, Raise } onEnd = OnEnd::Write;
  bool freeText = false;                ///< typed by a person: CSV marks formula-like text
};

using BurnField = Field<BurnEntry>;
using AttemptField = Field<AttemptRow>;
using LabelField = Field<LabelRow>;

/// The burns table, in its column order (the JSON listing's order), with the two fields derived
/// when read (attempts, duration_ms) where the listing shows them.
[[nodiscard]] std::span<const BurnField> BurnFields();
/// The attempts table's columns after its key, burn_uuid first.
[[nodiscard]] std::span<const AttemptField> AttemptFields();
/// The labels table's columns after its key, burn_uuid first.
[[nodiscard]] std::span<const LabelField> LabelFields();

/// The field of that name; nullptr when there is none.
template <typename Row>
[[nodiscard]] const Field<Row>* FindField(std::span<const Field<Row>> fields, std::string_view name) {
  for (const auto& f : fields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

/// The CSV listing's columns, in order; each names a field of BurnFields.
[[nodiscard]] std::span<const char* const> CsvColumns();

}  // namespace pelmo::record
