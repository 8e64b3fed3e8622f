// pelmo-record-bench: how the production record behaves at a million burns. Builds such a record
// in a temporary folder (or the folder given as the only argument), then times the look-ups the
// station and pelmo-cli records make, and the writes of one burn with synchronous=FULL. Then the
// line's shared record on a PostgreSQL server of its own (started as the tests start theirs):
// what a serial allocation and a burn's writes add over loopback, and 8 stations x 8 lanes
// allocating 10,000 serials at once. "--shared" runs only the shared part.
#include <sqlite3.h>
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record/identity.h"
#include "record/record.h"
#include "tests/support/pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBurns = 1'000'000;

// Sorts the wall times and takes the middle one: 201 runs give index 100, and an even count would
// give the upper of the two middle values. runs must be at least 1. The work reports success
// through variables it captures, since its return value is void.
double MedianMs(int runs, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Unsigned multiplication wraps modulo 2^32 and the odd factor keeps chips distinct for distinct
// i: ChipOf(2) ends in 3C6EF362 after twelve zeros. The look-ups in main rely on this to rebuild a
// stored chip from its index alone.
std::string ChipOf(int i) {
  char text[21];
  std::snprintf(text, sizeof text, "%020X", static_cast<unsigned>(i) * 2654435761u);
  return text;
}

// Takes one draw per digit, so changing a length shifts the values that follow from the same
// generator.
std::string Hex(std::mt19937_64& rng, int digits) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kDigits[rng() % 16];
  return s;
}

// One transaction with prepared statements: the only way to a million rows in seconds.
bool BulkFill(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "PRAGMA cache_size=-262144; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* burn = nullptr;
  sqlite3_stmt* attempt = nullptr;
  // Twelve values are bound by number below; the rest are constants in the statement. Adding a
  // column in the middle shifts the numbers of the binds after it.
  sqlite3_prepare_v2(db,
                     "INSERT INTO burns(uuid, started_at, ended_at, station, program_version, operator, "
                     "os_user, model, firmware, firmware_size, firmware_sha256, params_flashed, "
                     "params_sha256, chip_id, serial, encoded_id, outcome, read_back, next_serial, "
                     "serial_used, lane) VALUES(?,?,?,?,'1.0','op01','line','Q58','foo.hex',65536,?,0,'',"
                     "?,?,?,?,?,?,?,1)",
                     -1, &burn, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO attempts(burn_uuid, image, attempt, started_at, duration_ms, result, "
                     "error_line) VALUES(?,?,1,?,4200,'passed','')",
                     -1, &attempt, nullptr);
  std::mt19937_64 rng(58);
  const std::string firmwareSha = Hex(rng, 64);
  // Burns start a year ago and follow at 30 s, which spans about 347 days, so the filled record
  // ends some 18 days before now and the burns timed later are its newest.
  const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  const char* images[] = {"foo.hex", "dst_foo.hex", "dst_q58_parameters.hex"};
  bool ok = true;
  for (int i = 0; i < kBurns && ok; ++i) {
    const std::string uuid = pelmo::record::NewUuid();
    const auto started = t0 + std::chrono::seconds(30) * i;
    const std::string startedAt = pelmo::record::FormatLocalTime(started);
    const std::string endedAt = pelmo::record::FormatLocalTime(started + std::chrono::seconds(25));
    const std::string encoded = Hex(rng, 12);
    const std::string station = "line-" + std::to_string(i % 4) + ":/opt/pelmo/";
    const std::string chip = ChipOf(i);
    sqlite3_bind_text(burn, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(burn, 2, startedAt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(burn, 3, endedAt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(burn, 4, station.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(burn, 5, firmwareSha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(burn, 6, chip.c_str(), -1, SQLITE_TRANSIENT);
    // As a line fills its record: one burn in ten fails before the server issues an ID and its
    // serial goes to the next unit, so 900,000 serials carry a million burns; a few units are
    // interrupted, and a handful of serials are carried twice, for the check to find.
    const bool failed = i % 10 == 9;
    // True for ten burns, from 50,000 to 950,000. Burn 50,000 would carry 145000 but steps back to
    // 144999, which the verified burn 49,998 already has.
    const bool twice = i % 100'000 == 50'000;
    // i - i / 10 stands still once in ten burns, which is what hands a failed burn's serial on.
    // The remainder matters for the last burn alone: 999,999 - 99,999 is 900,000, which wraps to
    // serial 100000.
    const int serial = 100000 + (i - i / 10) % 900000 - (twice ? 1 : 0);
    // One failed burn in a hundred is marked interrupted, 1,000 in the whole record.
    const char* outcome = failed ? (i % 1000 == 999 ? "interrupted" : "flash-failed") : "verified";
    sqlite3_bind_int(burn, 7, serial);
    sqlite3_bind_text(burn, 8, failed ? "" : encoded.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(burn, 9, outcome, -1, SQLITE_STATIC);
    // The joined string is a temporary that dies at the end of this statement, so SQLite must copy
    // it now; SQLITE_STATIC would leave it a dangling pointer at the step.
    sqlite3_bind_text(burn, 10, failed ? "" : (encoded + "303030303030").c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(burn, 11, serial + 1);
    sqlite3_bind_int(burn, 12, failed ? 0 : 1);
    ok = sqlite3_step(burn) == SQLITE_DONE;
    sqlite3_reset(burn);
    for (const char* image : images) {
      sqlite3_bind_text(attempt, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(attempt, 2, image, -1, SQLITE_STATIC);
      sqlite3_bind_text(attempt, 3, startedAt.c_str(), -1, SQLITE_TRANSIENT);
      ok = ok && sqlite3_step(attempt) == SQLITE_DONE;
      sqlite3_reset(attempt);
    }
  }
  sqlite3_finalize(burn);
  sqlite3_finalize(attempt);
  // The log is folded into the main file so that the bytes per burn, taken from the file size,
  // cover the whole record.
  ok = ok && sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "bulk insert: %s\n", sqlite3_errmsg(db));
  sqlite3_close(db);
  return ok;
}

// One burn as the station writes it, with its serial taken from the record first.
bool OneBurn(pelmo::record::Record& rec, const pelmo::record::SerialHolder& holder) {
  const auto serial = rec.ReserveNextSerial(holder, 100000);
  if (!serial.ok()) return false;
  pelmo::record::BurnRow row;
  row.uuid = pelmo::record::NewUuid();
  row.startedAt = pelmo::record::FormatLocalTime(std::chrono::system_clock::now());
  row.station = holder.station;
  row.lane = holder.lane;
  row.serial = serial.value;
  row.model = "Q58";
  row.firmware = "foo.hex";
  bool ok = rec.BeginBurn(row).ok();
  // Deriving the chip from the serial gives different serials different chips without a counter of
  // its own.
  row.chipId = ChipOf(serial.value);
  // The identity is noted twice: first the chip with an empty ID, then, after the two look-ups,
  // with the encoded ID.
  ok = ok && rec.NoteIdentity(row.uuid, row.chipId, row.serial, "").ok();
  ok = ok && rec.SerialBinding(row.serial).ok() && rec.LastBurnOfChip(row.chipId).ok();
  ok = ok && rec.NoteIdentity(row.uuid, row.chipId, row.serial, "A1B2C3D4E5F6").ok();
  for (const char* image : {"foo.hex", "dst_foo.hex"}) {
    pelmo::record::AttemptRow at;
    at.image = image;
    at.startedAt = row.startedAt;
    ok = ok && rec.AddAttempt(row.uuid, at).ok();
  }
  ok = ok && rec.MarkSerialUsed(row.uuid).ok() && rec.CommitSerial(row.serial, holder).ok();
  row.outcome = pelmo::record::Outcome::Verified;
  row.serialUsed = true;
  row.endedAt = pelmo::record::FormatLocalTime(std::chrono::system_clock::now());
  return ok && rec.FinishBurn(row).ok();
}

int SharedBench() {
  pelmo::test::PgServer server;
  if (!server.running()) {
    std::fprintf(stderr, "shared record: the PostgreSQL server did not start: %s\n", server.error().c_str());
    return 1;
  }
  const std::string url = server.NewDatabase();
  auto opened = pelmo::record::OpenUrl(url);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error.c_str());
    return 1;
  }
  // A reference into opened, which must stay alive as long as rec is used.
  auto& rec = *opened.value;
  bool ok = true;
  const pelmo::record::SerialHolder me{"bench:/opt/pelmo/", 1};
  // Each sample is a pair of calls, since the serial is given back inside the timed work.
  const double allocation = MedianMs(201, [&] {
    const auto s = rec.ReserveNextSerial(me, 100000);
    ok = ok && s.ok() && rec.ReleaseSerial(s.value, me).ok();
  });
  // OneBurn stands before "&& ok", so each of the 101 samples does its work even after an earlier
  // one failed.
  const double burn = MedianMs(101, [&] { ok = OneBurn(rec, me) && ok; });

  // 8 stations x 8 lanes, each lane a connection of its own, 10,000 serials between them.
  constexpr int kStations = 8, kLanes = 8, kSerials = 10'000;
  // A shared count of tickets. fetch_sub returns the value before the subtraction, so exactly
  // 10,000 calls see a value above zero; each of the 64 threads then takes one more and stops. A
  // failed allocation uses up its ticket as well.
  std::atomic<int> left{kSerials};
  std::atomic<int> failures{0};
  // One slot per thread, sized before the threads start. No thread touches another's slot, so
  // neither list needs a lock.
  std::vector<std::vector<int>> got(kStations * kLanes);
  std::vector<std::string> firstError(kStations * kLanes);
  // Opened before the clock starts, so that connecting is not counted as allocation time.
  std::vector<std::unique_ptr<pelmo::record::Record>> connections;
  for (int i = 0; i < kStations * kLanes; ++i) {
    auto c = pelmo::record::OpenUrl(url);
    if (!c.ok()) {
      std::fprintf(stderr, "%s\n", c.error.c_str());
      return 1;
    }
    connections.push_back(std::move(c.value));
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations * kLanes; ++i) {
    threads.emplace_back([&, i] {
      // Thread 13 becomes station-1, lane 6: 13 / 8 is 1, and 13 % 8 + 1 is 6.
      const pelmo::record::SerialHolder holder{"station-" + std::to_string(i / kLanes) + ":/", i % kLanes + 1};
      while (left.fetch_sub(1) > 0) {
        const auto s = connections[static_cast<std::size_t>(i)]->ReserveNextSerial(holder, 100000);
        if (s.ok()) {
          got[static_cast<std::size_t>(i)].push_back(s.value);
        } else {
          ++failures;
          if (firstError[static_cast<std::size_t>(i)].empty()) firstError[static_cast<std::size_t>(i)] = s.error;
        }
      }
    });
  }
  // The slots may be read only after the join, which makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  const double hammer = std::chrono::duration<double>(Clock::now() - start).count();
  // A serial handed out twice counts in handed but once in the set: 10,000 handed with 9,998
  // distinct means 2 duplicates.
  std::set<int> distinct;
  std::size_t handed = 0;
  for (const auto& g : got) {
    handed += g.size();
    distinct.insert(g.begin(), g.end());
  }
  for (const auto& e : firstError) {
    if (!e.empty()) {
      std::fprintf(stderr, "allocation failed: %s\n", e.c_str());
      break;
    }
  }

  std::printf("shared record: PostgreSQL over loopback (127.0.0.1:%d), fsync off in this test server\n", server.port());
  std::printf("%-52s %12s\n", "measure", "value");
  std::printf("%-52s %10.3f ms\n", "serial allocation (reserve + release), median of 201", allocation);
  std::printf("%-52s %10.3f ms\n", "one burn: serial + 9 record calls, median of 101", burn);
  std::printf("%-52s %10.2f s\n", "8 stations x 8 lanes: 10,000 serials, wall time", hammer);
  std::printf("%-52s %10.0f /s\n", "  allocations per second", static_cast<double>(handed) / hammer);
  std::printf("%-52s %10zu\n", "  serials handed out", handed);
  std::printf("%-52s %10zu\n", "  duplicates", handed - distinct.size());
  std::printf("%-52s %10d\n", "  failed allocations (deadlock, time-out ...)", failures.load());
  // Passing takes clean single-lane runs, no failed allocation, no duplicate and the full 10,000
  // serials; speed does not affect the exit status.
  return ok && failures == 0 && handed == distinct.size() && handed == kSerials ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc > 1 && std::strcmp(argv[1], "--shared") == 0) return SharedBench();
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path dir = base / ("pelmo-record-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const std::string path = (dir / "pelmo-records.sqlite").string();
  // The type is printed with the results because write times depend on the storage below. Zeroed
  // first, it shows as 0x0 if statfs fails.
  struct statfs fsInfo{};
  statfs(dir.c_str(), &fsInfo);

  auto opened = pelmo::record::Open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error.c_str());
    return 1;
  }
  // Opening has made the tables. The record is let go here so that BulkFill writes through its own
  // connection with no other one open in this program.
  opened.value.reset();

  const auto fillStart = Clock::now();
  if (!BulkFill(path)) return 1;
  const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
  const auto fileBytes = fs::file_size(path);

  auto rec = std::move(pelmo::record::Open(path).value);
  std::mt19937 rng(7);
  // Adds up the rows the look-ups return and is printed at the end, a sign that the queries found
  // something.
  int found = 0;
  const double bySerial = MedianMs(51, [&] {
    pelmo::record::QueryFilter f;
    // Draws from 100000 to 999999, the same range BulkFill assigns.
    f.serial = 100000 + static_cast<int>(rng() % 900000);
    found += static_cast<int>(rec->Query(f).value.size());
  });
  const double byChip = MedianMs(51, [&] {
    pelmo::record::QueryFilter f;
    f.chipId = ChipOf(static_cast<int>(rng() % kBurns));
    found += static_cast<int>(rec->Query(f).value.size());
  });
  const double last50 = MedianMs(51, [&] {
    pelmo::record::QueryFilter f;
    f.limit = 50;
    found += static_cast<int>(rec->Query(f).value.size());
  });
  const double highest = MedianMs(51, [&] { found += rec->HighestUsedSerial().value.value_or(0) > 0; });
  // Holds the result of the last of five runs. The check comes before the timed burns, which all
  // carry serial 999999 and one chip and would otherwise show in its counts.
  pelmo::record::CheckReport report;
  const double check = MedianMs(5, [&] { report = rec->Check().value; });

  bool writesOk = true;
  // Unlike OneBurn, this uses a fixed serial and reserves none, so the figure holds the eight
  // writes and one look-up of the serial's binding.
  const double oneBurn = MedianMs(51, [&] {
    pelmo::record::BurnRow row;
    row.uuid = pelmo::record::NewUuid();
    row.startedAt = pelmo::record::FormatLocalTime(std::chrono::system_clock::now());
    row.station = "bench:/opt/pelmo/";
    row.serial = 999999;
    row.model = "Q58";
    row.firmware = "foo.hex";
    writesOk = writesOk && rec->BeginBurn(row).ok();
    // Written ahead: the chip as soon as it is read, the binding as soon as the server answers.
    writesOk = writesOk && rec->NoteIdentity(row.uuid, "0123456789ABCDEF0000", row.serial, "").ok();
    writesOk = writesOk && rec->SerialBinding(row.serial).ok();
    writesOk = writesOk && rec->NoteIdentity(row.uuid, "0123456789ABCDEF0000", row.serial, "A1B2C3D4E5F6").ok();
    for (int a = 1; a <= 3; ++a) {
      pelmo::record::AttemptRow at;
      at.image = "foo.hex";
      at.attempt = a;
      at.startedAt = row.startedAt;
      writesOk = writesOk && rec->AddAttempt(row.uuid, at).ok();
    }
    writesOk = writesOk && rec->MarkSerialUsed(row.uuid).ok();
    row.outcome = pelmo::record::Outcome::Verified;
    row.endedAt = pelmo::record::FormatLocalTime(std::chrono::system_clock::now());
    writesOk = writesOk && rec->FinishBurn(row).ok();
  });
  // The record is closed before its folder is removed.
  rec.reset();

  std::printf("record: %d burns, 3 loader runs each, in %s (filesystem type 0x%lx)\n", kBurns, path.c_str(),
              static_cast<unsigned long>(fsInfo.f_type));
  std::printf("%-44s %12s\n", "measure", "value");
  std::printf("%-44s %10.1f s\n", "bulk insert (one transaction)", fillSeconds);
  std::printf("%-44s %10.0f B\n", "bytes per burn (file size / burns)", static_cast<double>(fileBytes) / kBurns);
  std::printf("%-44s %10.3f ms\n", "Query(serial), median of 51", bySerial);
  std::printf("%-44s %10.3f ms\n", "Query(chip), median of 51", byChip);
  std::printf("%-44s %10.3f ms\n", "Query(last 50), median of 51", last50);
  std::printf("%-44s %10.3f ms\n", "HighestUsedSerial, median of 51", highest);
  std::printf("%-44s %10.3f ms\n", "Check (records check), median of 5", check);
  std::printf("  (found: %zu serials twice, %zu encoded IDs twice, %zu interrupted, %zu skipped, %zu reworked)\n",
              report.serials.size(), report.encodedIds.size(), report.interrupted.size(), report.skippedSerials.size(),
              report.reworkedChips.size());
  std::printf("%-44s %10.3f ms\n", "one burn's 8 writes, synchronous=FULL, median", oneBurn);
  std::printf("(rows found: %d, writes %s)\n", found, writesOk ? "ok" : "FAILED");

  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("\n");
  const int shared = SharedBench();
  // The shared part runs even when a local write failed, and either failure makes the exit status
  // 1.
  return writesOk && shared == 0 ? 0 : 1;
}
