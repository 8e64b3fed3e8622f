#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace pelmo::record {

/// How a burn ended; `InProgress` until it has.
enum class Outcome { InProgress, Verified, NotVerified, FlashFailed, IdFailed, Refused, Interrupted };

/// The outcome as stored: "in-progress", "verified", "not-verified", "flash-failed", "id-failed",
/// "refused", "interrupted".
[[nodiscard]] std::string_view OutcomeText(Outcome outcome);
/// The outcome a stored text names; nothing for a text no outcome has.
[[nodiscard]] std::optional<Outcome> ParseOutcome(std::string_view text);


/// One press of the burn button that got past the selection and serial checks. Texts hold what
/// the station knows; what it does not know yet stays empty. There is no place for a password.
struct BurnRow {
  std::string uuid;             ///< random v4 UUID (NewUuid), the burn's identity
  std::string startedAt;        ///< FormatLocalTime of the press
  std::string endedAt;          ///< FormatLocalTime of the end; empty while in progress
  std::string station;          ///< StationName: host name + ":" + station folder
  std::string programVersion;   ///< version of the station program
  std::string operatorName;     ///< the login user name of the production server
  std::string osUser;           ///< the system account the station runs as
  std::string model;            ///< selected model
  std::string firmware;         ///< firmware file name, without folder
  std::int64_t firmwareSize = 0;
  std::string firmwareSha256;   ///< lower-case hex
  bool paramsFlashed = false;   ///< a fitting-parameter image was flashed
  std::string paramsSha256;     ///< of the parameter image; empty without one
  std::string chipId;           ///< 20 hex digits; empty before the probe read it
  int serial = 0;               ///< the serial this burn uses
  std::string encodedId;        ///< 12 hex digits from the server; empty before it answered
  Outcome outcome = Outcome::InProgress;
  std::string failureStep;      ///< where a failed burn stopped
  std::string failureCode;      ///< the code of the failure (server answer, loader result ...)
  std::string failureReason;    ///< the failure in words
  std::string readBack;         ///< the 12 ID bytes read back, as hex text
  std::optional<int> nextSerial;///< the serial offered for the next unit
  bool serialUsed = false;      ///< the ID image passed its loader run: the unit carries the serial
  int lane = 1;
  std::optional<std::string> probe;  ///< serial number of the probe, when known
};

/// One run of the flash loader for one image of a burn.
struct AttemptRow {
  std::string image;            ///< image file name, without folder
  int attempt = 1;              ///< 1 to 3
  std::string startedAt;        ///< FormatLocalTime
  std::int64_t durationMs = 0;
  std::string result = "passed";  ///< the loader's word for how the run ended ("passed", "timed-out" ...)
  std::string errorLine;        ///< first line of the loader log holding "Error"; empty when none
};

/// A burn as listed: its row, where it stands in the record and what its attempts add up to.
struct BurnEntry {
  std::int64_t id = 0;          ///< position in the record; a later burn has a higher id
  BurnRow row;
  int attempts = 0;             ///< loader runs recorded for the burn
  std::optional<std::int64_t> durationMs;  ///< ended_at - started_at; nothing while unended
};

/// Which burns Query gives, newest first. Unset fields do not filter.
struct QueryFilter {
  std::optional<int> serial;
  std::optional<std::string> chipId;
  std::optional<std::string> since;    ///< local date "YYYY-MM-DD": burns started on it or later
  std::optional<std::string> station;
  int limit = 200;                     ///< most rows of one page (the "last N")
  std::optional<std::int64_t> beforeId;///< next page: only burns older than this id
};

/// The burn that used a serial.
struct UsedSerial {
  std::string chipId;
  std::string startedAt;
  std::string uuid;
};

/// The most recent burn of a chip that used a serial.
struct ChipBurn {
  std::string startedAt;
  int serial = 0;
};

/// A serial carried by more than one chip.
struct SerialConflict {
  int serial = 0;
  std::vector<std::string> chipIds;
};

/// An encoded ID verified on more than one chip.
struct EncodedIdConflict {
  std::string encodedId;
  std::vector<std::string> chipIds;
};

/// What Check found.
struct CheckReport {
  std::vector<SerialConflict> serials;
  std::vector<EncodedIdConflict> encodedIds;
  std::vector<BurnEntry> interrupted;  ///< newest first
  /// Serials skipped: an encoded ID was issued for them to a unit that then failed, and no unit
  /// carries them. With several lanes such a serial is never handed out again. Lowest first.
  std::vector<int> skippedSerials;
  /// No identity is carried twice (interrupted burns alone do not count).
  [[nodiscard]] bool noDuplicates() const { return serials.empty() && encodedIds.empty(); }
};

/// One station's burns of one day. Failed: flash-failed, id-failed, refused, interrupted.
struct DayCounts {
  int verified = 0;
  int notVerified = 0;
  int failed = 0;
};

/// Success, or the reason of a failure (naming the record file).
struct Status {
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// A value, or the reason why there is none (naming the record file).
template <typename T>
struct Result {
  T value{};
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// How Open treats the file.
struct OpenOptions {
  /// Only read: the file must exist and be at the current schema version; nothing is written.
  bool readOnly = false;
  /// How long a statement waits for another station's transaction before it fails.
  std::chrono::milliseconds busyTimeout{5000};
};

/// The schema version this program writes.
inline constexpr int kSchemaVersion = 2;

class Record;

/// Opens the record, creating the file when missing (not when read-only), and brings its
/// schema up to date. A file that is not a record, a damaged one, a newer schema or a file
/// that cannot be written is an error naming the file; such a file is left as it is.
[[nodiscard]] Result<std::unique_ptr<Record>> Open(const std::string& path, const OpenOptions& options = {});

/// The production record in one SQLite file, shared by the stations of a line. Every write is
/// its own transaction and is on disk when the call returns. Never throws. One object serves
/// one thread at a time; other threads and processes open their own.
class Record {
 public:
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record();

  /// The file this record lives in.
  [[nodiscard]] const std::string& path() const { return m_path; }

  // --- writing ---
  /// Inserts the burn as in progress (whatever row.outcome says); row.uuid must be new.
  [[nodiscard]] Status BeginBurn(const BurnRow& row);
  /// Records one loader run of the burn `uuid`.
  [[nodiscard]] Status AddAttempt(const std::string& uuid, const AttemptRow& attempt);
  /// Notes that the unit of burn `uuid` carries its serial.
  [[nodiscard]] Status MarkSerialUsed(const std::string& uuid);
  /// Writes the end of a burn in progress: every field but uuid, station and started_at;
  /// serial_used never goes back to false. A burn that has ended is not changed.
  [[nodiscard]] Status FinishBurn(const BurnRow& row);
  /// Turns the station's burns still in progress into interrupted ones; gives how many.
  [[nodiscard]] Result<int> MarkInterrupted(const std::string& station);

  // --- reading ---
  /// The highest serial a unit carries; nothing when no burn used one.
  [[nodiscard]] Result<std::optional<int>> HighestUsedSerial();
  /// The highest serial a unit carries or whose encoded ID was issued to a unit that failed
  /// (a skipped serial); nothing when there is none.
  [[nodiscard]] Result<std::optional<int>> HighestIssuedSerial();
  /// The most recent burn that used `serial`.
  [[nodiscard]] Result<std::optional<UsedSerial>> SerialUse(int serial);
  /// The most recent burn of `chipId` that used a serial.
  [[nodiscard]] Result<std::optional<ChipBurn>> LastBurnOfChip(const std::string& chipId);
  /// One page of burns, newest first.
  [[nodiscard]] Result<std::vector<BurnEntry>> Query(const QueryFilter& filter);
  /// The loader runs of one burn, in the order they were recorded.
  [[nodiscard]] Result<std::vector<AttemptRow>> Attempts(const std::string& uuid);
  /// Serials on more than one chip, encoded IDs verified on more than one chip, interrupted burns.
  [[nodiscard]] Result<CheckReport> Check();
  /// The station's burns started on the local date of `now`.
  [[nodiscard]] Result<DayCounts> TodayCounts(
      const std::string& station, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  friend Result<std::unique_ptr<Record>> Open(const std::string& path, const OpenOptions& options);
  Record(sqlite3* db, std::string path);

  sqlite3* m_db = nullptr;
  std::string m_path;
};

}  // namespace pelmo::record
