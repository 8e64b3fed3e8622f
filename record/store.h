#pragma once

#include <memory>
#include <string>

#include "record/database.h"
#include "record/record.h"

namespace pelmo::record {

/// Where a record's schema stands.
struct SchemaState {
  int version = 0;     ///< the schema version it is at; 0 for an empty database
  int compatible = 0;  ///< the oldest version a station may write it with
};

/// The text of the box a station shows for a record it may not use: a station version newer
/// than this one made it incompatible.
[[nodiscard]] std::string TooNewText(int found);

/// Reads the schema state and tells whether this program may use the record: one newer than
/// this program only when its compatible version allows, an older one (to read) only from
/// version 1 on. Reads only. Errors name the record by `where`.
[[nodiscard]] Result<SchemaState> CheckSchema(Database& db, const std::string& where, const OpenOptions& options);

/// The record over `db`: brings an older schema up to date first (unless read-only), under the
/// database's migration lock, checking again once it holds it.
[[nodiscard]] Result<std::unique_ptr<Record>> OpenStore(std::unique_ptr<Database> db, std::string where, bool shared,
                                                        SchemaState state, const OpenOptions& options);

}  // namespace pelmo::record
