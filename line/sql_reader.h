#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/record.h"
#include "record/schema.h"

namespace pelmo::line {

/// One row of a query's answer: each column as text, NULL as nothing.
using SqlRow = std::vector<std::optional<std::string>>;

/// A connection to the production record that can only read: an SQLite file opened read-only, or
/// a PostgreSQL session whose every transaction is read-only. Parameters are `?` in the SQL given
/// here, whatever the dialect. One object serves one thread at a time.
class SqlReader {
 public:
  SqlReader(const SqlReader&) = delete;
  SqlReader& operator=(const SqlReader&) = delete;
  virtual ~SqlReader() = default;

  /// The dialect of the database behind it.
  [[nodiscard]] virtual record::Dialect dialect() const = 0;
  /// Runs one statement with text parameters; the rows, or the reason (naming the record).
  [[nodiscard]] virtual record::Result<std::vector<SqlRow>> Run(const std::string& sql,
                                                                const std::vector<std::string>& params = {}) = 0;

 protected:
  SqlReader() = default;
};

/// Opens the record at `location` (a file or a postgresql:// URI) for reading only. The file must
/// exist; nothing is ever written to it. Errors name the record without a password.
[[nodiscard]] record::Result<std::unique_ptr<SqlReader>> OpenReader(const std::string& location);

}  // namespace pelmo::line
