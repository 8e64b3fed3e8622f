// pelmo-line-bench: how the line dashboard answers over a record of a million burns. Builds such a
// record in a temporary folder (burns every 30 s up to now on 4 stations of 2 lanes, about 6 %
// failing, 2 or 3 loader runs each), or takes one given, starts the real pelmo-line on it and
// times its start-up, every page and API answer over loopback, the line page's tile refresh, and
// the program's peak memory; with --postgres the same on a copy of the record in a PostgreSQL
// server of its own.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <libpq-fe.h>

#include "record/identity.h"
#include "record/record.h"
#include "tests/support/background_program.h"
#include "tests/support/pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBurns = 1'000'000;

// The product wraps modulo 2^32, and as the factor is odd, different values of i give different
// chips. Zeros pad the result to 20 digits: ChipOf(1) is 0000000000009E3779B1. The buffer holds
// those digits and the closing zero byte.
std::string ChipOf(int i) {
  char chip[21];
  std::snprintf(chip, sizeof chip, "%020X", static_cast<unsigned>(i) * 2654435761u);
  return chip;
}

// Inserts straight through SQLite, so the tables must already exist; main opens the record through
// the record library first. A failed insert ends the loop and skips the COMMIT, and closing the
// database then rolls the open transaction back.
bool Fill(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // A negative cache size counts KiB, so this is 256 MiB. The single BEGIN spares a commit, with
  // its wait for the disk, per row.
  sqlite3_exec(db, "PRAGMA cache_size=-262144; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* burn = nullptr;
  sqlite3_stmt* attempt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO burns(uuid, started_at, ended_at, station, program_version, operator, os_user, model, "
                     "firmware, firmware_size, firmware_sha256, params_flashed, params_sha256, chip_id, serial, encoded_id, "
                     "outcome, failure_step, failure_code, failure_reason, read_back, next_serial, serial_used, lane) "
                     "VALUES(?,?,?,?,'1.0','op01','line',?,?,65536,'ab',0,'',?,?,?,?,?,?,?,'',?,?,?)",
                     -1, &burn, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO attempts(burn_uuid, image, attempt, started_at, duration_ms, result, error_line) "
                     "VALUES(?,?,?,?,4200,?,'')",
                     -1, &attempt, nullptr);
  // The fixed seed repeats the same durations and outcomes from run to run; the times still follow
  // the clock.
  std::mt19937 rng(58);
  const auto end = std::chrono::system_clock::now();
  bool ok = true;
  int serial = 100000;
  for (int i = 0; i < kBurns && ok; ++i) {
    const std::string uuid = pelmo::record::NewUuid();
    // Counts back from now: burn 0 starts 30,000,000 s (about 347 days) ago and the last one 30 s
    // ago, so the pages over the last 30 days have rows to read.
    const auto started = end - std::chrono::seconds(30) * (kBurns - i);
    const std::string startedAt = pelmo::record::FormatLocalTime(started);
    const std::string endedAt = pelmo::record::FormatLocalTime(started + std::chrono::seconds(20 + rng() % 20));
    const std::string station = "line-" + std::to_string(i % 4) + ":/opt/pelmo/";
    // The station changes with each burn and the lane after four, so eight pairs take turns: burn
    // 5 is line-1, lane 2, and that pair comes again at burn 13.
    const int lane = 1 + (i / 4) % 2;
    const std::string model = i % 10 == 0 ? "Q58B" : "Q58A";
    const std::string chip = ChipOf(i);
    const int roll = static_cast<int>(rng() % 100);
    // Rolls 0 to 93 are verified, 94 to 96 flash-failed, 97 not-verified, 98 and 99 id-failed. The
    // step and code below repeat these bounds and must change with them.
    const char* outcome = roll < 94 ? "verified" : roll < 97 ? "flash-failed" : roll < 98 ? "not-verified" : "id-failed";
    const bool failed = roll >= 94;
    const std::string step = roll < 94 ? "" : roll < 97 ? "flash" : roll < 98 ? "verify" : "encoded-id";
    const std::string code = roll < 94 ? "" : roll < 97 ? "log-error" : roll < 98 ? "mismatch" : "E13";
    // Rolls 98 and 99 leave the serial unused, so the next burn carries the same one again.
    const bool used = roll < 97 || roll == 97;
    int b = 1;
    // b is the next placeholder, shared with the integer binds below, so the calls must keep the
    // order of the question marks in the INSERT. SQLITE_TRANSIENT makes SQLite copy the text,
    // which is needed because some arguments are temporaries gone before the step.
    const auto text = [&](const std::string& v) { sqlite3_bind_text(burn, b++, v.c_str(), -1, SQLITE_TRANSIENT); };
    text(uuid);
    text(startedAt);
    text(endedAt);
    text(station);
    text(model);
    text(model + ".hex");
    text(chip);
    sqlite3_bind_int(burn, b++, serial);
    text("0123456789AB");
    text(outcome);
    text(step);
    text(code);
    text(failed ? "loader failed" : "");
    sqlite3_bind_int(burn, b++, serial + 1);
    sqlite3_bind_int(burn, b++, used ? 1 : 0);
    sqlite3_bind_int(burn, b++, lane);
    // Wraps so that serial + 1, bound above as next_serial, stays within six digits: after 999998
    // comes 100000. About 980,000 burns use a serial and there are 899,999 values, so the newest
    // part of the record carries serials a second time.
    if (used) serial = serial >= 999998 ? 100000 : serial + 1;
    ok = sqlite3_step(burn) == SQLITE_DONE;
    // A stepped statement must be reset before it takes new values; without this the next burn's
    // binds would be refused.
    sqlite3_reset(burn);
    // A flash-failed burn gets three failing runs of the model's image and nothing more. The
    // others get one passed run of it and one of dst_foo.hex.
    const int flashRuns = roll >= 94 && roll < 97 ? 3 : 1;
    const auto addAttempt = [&](const std::string& image, int n, const char* result) {
      sqlite3_bind_text(attempt, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(attempt, 2, image.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(attempt, 3, n);
      sqlite3_bind_text(attempt, 4, startedAt.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(attempt, 5, result, -1, SQLITE_STATIC);
      ok = ok && sqlite3_step(attempt) == SQLITE_DONE;
      sqlite3_reset(attempt);
    };
    for (int n = 1; n <= flashRuns; ++n) addAttempt(model + ".hex", n, flashRuns == 3 ? "log-error" : "passed");
    if (flashRuns == 1) addAttempt("dst_foo.hex", 1, "passed");
  }
  sqlite3_finalize(burn);
  sqlite3_finalize(attempt);
  // The checkpoint moves the write-ahead log into the main file, whose size main reports
  // afterwards. ANALYZE gives the query planner statistics on the new rows.
  ok = ok && sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE); ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "fill: %s\n", sqlite3_errmsg(db));
  sqlite3_close(db);
  return ok;
}

// Reads the kernel's high-water mark of resident memory. stol skips the blanks after the label and
// stops at the unit, so "VmHWM:  2048 kB" gives 2048. The process must still be running; without
// its status file the result is -1.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One field of PostgreSQL's COPY text format: NULL as \N, the format's special bytes escaped.
void CopyField(std::string& out, const unsigned char* text, int bytes) {
  if (!text) {
    out += "\\N";
    return;
  }
  for (int i = 0; i < bytes; ++i) {
    const char c = static_cast<char>(text[i]);
    // Unescaped, a tab inside a value would start the next column and a newline the next row.
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
}

// Copies a table of the SQLite record into the same table of a PostgreSQL record, ids included.
bool CopyTable(sqlite3* from, PGconn* to, const std::string& table) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(from, ("SELECT * FROM " + table + " ORDER BY id").c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  const int columns = sqlite3_column_count(stmt);
  std::string names;
  // Naming the columns lets the values land correctly even where the two tables list them in a
  // different order.
  for (int c = 0; c < columns; ++c) names += std::string(c ? ", " : "") + sqlite3_column_name(stmt, c);
  PGresult* r = PQexec(to, ("COPY " + table + "(" + names + ") FROM STDIN").c_str());
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  std::string chunk;
  while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      if (c) chunk += '\t';
      CopyField(chunk, sqlite3_column_type(stmt, c) == SQLITE_NULL ? nullptr : sqlite3_column_text(stmt, c),
                sqlite3_column_bytes(stmt, c));
    }
    chunk += '\n';
    // Sends a little over 1 MiB at a time, so memory stays small however long the table is; the
    // rest goes out after the loop.
    if (chunk.size() > (1 << 20)) {
      ok = PQputCopyData(to, chunk.data(), static_cast<int>(chunk.size())) == 1;
      chunk.clear();
    }
  }
  sqlite3_finalize(stmt);
  ok = ok && (chunk.empty() || PQputCopyData(to, chunk.data(), static_cast<int>(chunk.size())) == 1);
  // An error text here makes the server abandon the COPY and the rows already sent. The call
  // stands before "&& ok" so that it runs after a failure too and takes the connection out of copy
  // mode.
  ok = PQputCopyEnd(to, ok ? nullptr : "bench copy failed") == 1 && ok;
  r = PQgetResult(to);
  ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "copy %s: %s\n", table.c_str(), PQerrorMessage(to));
  // libpq accepts the next command once PQgetResult has returned null, so the remaining results
  // are drained before the caller goes on.
  PQclear(r);
  while ((r = PQgetResult(to))) PQclear(r);
  return ok;
}

// The SQLite record's burns and loader runs in a fresh PostgreSQL record of the same schema.
bool CopyToPostgres(const std::string& path, const std::string& url) {
  if (auto made = pelmo::record::OpenUrl(url); !made.ok()) {
    std::fprintf(stderr, "%s\n", made.error.c_str());
    return false;
  }
  sqlite3* from = nullptr;
  if (sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
  PGconn* to = PQconnectdb(url.c_str());
  // For statements that return no rows. Each runs outside a transaction block, which VACUUM
  // requires.
  const auto exec = [to](const char* sql) {
    PGresult* r = PQexec(to, sql);
    const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!done) std::fprintf(stderr, "%s: %s\n", sql, PQerrorMessage(to));
    PQclear(r);
    return done;
  };
  // The record's triggers note identities held twice row by row; over a million rows copied in
  // one statement they run the server out of lock memory. The dashboard reads none of what they
  // keep, so they rest while the rows are copied.
  bool ok = PQstatus(to) == CONNECTION_OK && exec("ALTER TABLE burns DISABLE TRIGGER USER") && CopyTable(from, to, "burns") &&
            exec("ALTER TABLE burns ENABLE TRIGGER USER") && CopyTable(from, to, "attempts") && exec("VACUUM ANALYZE");
  PQfinish(to);
  sqlite3_close(from);
  return ok;
}

// Starts pelmo-line on `location` and times every answer; false when one failed.
bool TimeAnswers(const std::filesystem::path& program, const std::string& location, const char* title) {
  std::printf("\n%s\n", title);
  // Start-up: to the address line; the metrics' first tally runs beside the pages from then on.
  const auto startAt = Clock::now();
  // Port 0 lets the system choose a free port, so the real one has to be read from the address
  // line.
  pelmo::test::BackgroundProgram line({program.string(), "--record", location, "--port", "0"});
  const std::string address = line.FirstLine(std::chrono::minutes(15));
  std::printf("%-40s %10.1f ms\n", "start-up (to its address line)",
              std::chrono::duration<double, std::milli>(Clock::now() - startAt).count());
  // A line ending in ":41235" gives 41235. Without a colon, npos + 1 wraps to 0 and atoi reads
  // from the start, which gives 0 for an empty line or plain words.
  const int port = std::atoi(address.c_str() + address.rfind(':') + 1);
  if (port == 0) {
    std::fprintf(stderr, "pelmo-line did not start: %s\n", address.c_str());
    return false;
  }
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(300, 0);
  // The first scrape answers at once; the counters join it once the first tally has read the
  // whole record.
  const auto scrapeAt = Clock::now();
  if (auto r = client.Get("/metrics"); !r || r->status != 200) return false;
  std::printf("%-40s %10.1f ms\n", "first /metrics answer after start-up",
              std::chrono::duration<double, std::milli>(Clock::now() - scrapeAt).count());
  for (;;) {
    auto r = client.Get("/metrics");
    if (!r || r->status != 200) return false;
    // The leading newline and the brace match a sample line and pass over the comment lines that
    // name the metric. The loop has no time limit of its own: it ends at the counters or at a
    // failed request. The pages below are timed after it.
    if (r->body.find("\npelmo_units_total{") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("%-40s %10.1f ms\n", "start to the counters in /metrics",
              std::chrono::duration<double, std::milli>(Clock::now() - startAt).count());
  const std::string today = pelmo::record::LocalDate(std::chrono::system_clock::now());
  const std::string monthAgo = pelmo::record::LocalDate(std::chrono::system_clock::now() - std::chrono::hours(24 * 30));
  struct Case {
    const char* what;
    std::string path;
    int runs;
  };
  // Odd run counts make the middle element the true median: 21 runs take index 10. The serials and
  // the chip asked for lie within what Fill writes; a record given by the caller may lack them.
  const std::vector<Case> cases = {
      {"line page /", "/", 21},
      {"tile refresh /api/tiles", "/api/tiles", 51},
      {"production (today, whole line)", "/production", 21},
      {"production (today, one station)", "/production?station=line-1:/opt/pelmo/", 21},
      {"failures (today)", "/failures", 21},
      {"failures (last 30 days)", "/failures?since=" + monthAgo, 11},
      {"serials (last 10,000)", "/serials", 11},
      {"serials (a range of 100,000)", "/serials?from=400000&to=499999", 11},
      {"unit page /units/<serial>", "/units/500000", 21},
      {"search by chip", "/units?q=" + ChipOf(kBurns / 2), 21},
      {"/api/summary (today)", "/api/summary", 21},
      {"/api/summary (last 30 days)", "/api/summary?since=" + monthAgo, 11},
      {"/api/units?serial=", "/api/units?serial=500000", 21},
      {"/api/export (today)", "/api/export?format=csv&since=" + today, 11},
      {"/metrics (whole record)", "/metrics", 5},
      {"/api/export (whole record, a download)", "/api/export?format=csv", 1},
  };
  std::printf("%-40s %10s %10s %10s\n", "answer", "median ms", "max ms", "bytes");
  bool ok = true;
  for (const auto& c : cases) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < c.runs; ++i) {
      const auto start = Clock::now();
      auto r = client.Get(c.path.c_str());
      // The time covers the whole body, as Get returns once it is read. It is stored before the
      // status check, so ms holds a value for the median even when the first request fails.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!r || r->status != 200) {
        std::fprintf(stderr, "%s: %d\n", c.path.c_str(), r ? r->status : -1);
        ok = false;
        break;
      }
      bytes = r->body.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-40s %10.1f %10.1f %10zu\n", c.what, ms[ms.size() / 2], ms.back(), bytes);
  }
  std::printf("%-40s %10.1f MiB\n", "pelmo-line peak memory (VmHWM)", static_cast<double>(PeakKiB(line.pid())) / 1024.0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come
  std::vector<std::string> args(argv + 1, argv + argc);
  // Takes the option out of args when found, so that after the option calls just the one or two
  // folders are left to count.
  const auto flag = [&](const char* name) {
    const auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return false;
    args.erase(it);
    return true;
  };
  std::string given;
  if (const auto it = std::find(args.begin(), args.end(), "--record"); it != args.end() && it + 1 != args.end()) {
    given = *(it + 1);
    args.erase(it, it + 2);
  }
  const bool keep = flag("--keep");
  const bool postgres = flag("--postgres");
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr,
                 "usage: pelmo-line-bench STATION_DIR [WORK_DIR] [--record FILE] [--keep] [--postgres]\n"
                 "  --record FILE  time over this record (brought to the current schema) instead of making one\n"
                 "  --keep         leave the record made in WORK_DIR\n"
                 "  --postgres     time the same record on a PostgreSQL server of its own too\n");
    return 2;
  }
  const fs::path program = fs::path(args[0]) / "pelmo-line";
  const fs::path base = args.size() > 1 ? fs::path(args[1]) : fs::temp_directory_path();
  const fs::path dir = base / ("pelmo-line-bench-" + std::to_string(std::random_device{}()));
  const std::string path = given.empty() ? (dir / "pelmo-records.sqlite").string() : given;
  if (given.empty()) fs::create_directories(dir);
  // A record made now, or one given, at this program's schema version.
  if (auto made = pelmo::record::Open(path); !made.ok()) {
    std::fprintf(stderr, "%s\n", made.error.c_str());
    return 1;
  }
  if (given.empty()) {
    const auto fillStart = Clock::now();
    // The tables and the schema come from the Open above, so the filling cannot move before it.
    if (!Fill(path)) return 1;
    std::printf("record: %d burns in %.0f s, %.0f MiB%s%s\n", kBurns,
                std::chrono::duration<double>(Clock::now() - fillStart).count(),
                static_cast<double>(fs::file_size(path)) / 1048576.0, keep ? ", kept in " : "", keep ? path.c_str() : "");
  }
  bool ok = TimeAnswers(program, path, "SQLite record");
  if (postgres) {
    pelmo::test::PgServer server;
    const std::string url = server.running() ? server.NewDatabase() : std::string();
    const auto copyStart = Clock::now();
    if (url.empty() || !CopyToPostgres(path, url)) {
      std::fprintf(stderr, "PostgreSQL: %s\n", server.error().c_str());
      ok = false;
    } else {
      std::printf("\nPostgreSQL record: copied in %.0f s\n", std::chrono::duration<double>(Clock::now() - copyStart).count());
      // The call stands before "&& ok" so that PostgreSQL is timed even when the SQLite round
      // failed.
      ok = TimeAnswers(program, url, "PostgreSQL record") && ok;
    }
  }
  // A record given by the caller is left alone. The error code keeps a failed removal from
  // throwing and changing the exit status.
  if (given.empty() && !keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return ok ? 0 : 1;
}
