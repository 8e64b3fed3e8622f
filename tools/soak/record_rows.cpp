/*
 * Runs one query on a connection opened for this call and gathers its rows as text.
 */
#include "tools/soak/record_rows.h"

#include <sqlite3.h>

namespace pelmo::soak {

std::optional<std::string> RecordRows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The station may hold the lock for a moment (a checkpoint): wait rather than fail.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      std::string text;
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          if (c > 0) text += '|';
          // NULL adds nothing: 7, NULL, a gives 7||a.
          if (const unsigned char* v = sqlite3_column_text(s, c)) text += reinterpret_cast<const char*>(v);
        }
        text += '\n';
      }
      // An error midway drops the rows read so far; a query without rows gives an empty string,
      // not nullopt.
      if (rc == SQLITE_DONE) rows = std::move(text);
    }
    // Must precede the close, which SQLite refuses while a statement is open.
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace pelmo::soak
