#pragma once

#include <span>

namespace pelmo::record {

/// The statements that bring the schema from `version - 1` to `version`.
struct Migration {
  int version;
  const char* sql;
};

/// Every migration, oldest first; the last one's version is kSchemaVersion.
[[nodiscard]] std::span<const Migration> Migrations();

}  // namespace pelmo::record
