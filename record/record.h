#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/database.h"
#include "record/serial_range.h"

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
  /// The server was asked for the encoded ID of (serial, chip) and did not refuse it: the serial
  /// may be issued to the chip (a station killed while waiting leaves it so), so it holds it.
  bool idRequested = false;
  /// The serial the chip carried before this burn gave it another one (a confirmed change).
  std::optional<int> replacedSerial;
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

/// One label printed, or tried, for the unit of a burn.
struct LabelRow {
  std::string burnUuid;       ///< the burn whose unit the label is for
  std::string printedAt;      ///< FormatLocalTime of the print
  std::string elementString;  ///< the UDI in human-readable form, "(01)... (11)... (21)... (10)..."
  bool printed = false;       ///< a print queue took the label
  std::string printer;        ///< the queue; empty when none was reached
  std::string reason;         ///< why it was not printed; empty when printed
  bool reprint = false;       ///< printed again later, not at the verdict
};

/// A running station as its heartbeat says: one row per station, written again every 30 s while
/// its window is open or a burn of the command line runs.
struct Heartbeat {
  std::string station;                  ///< StationName, as its burns carry it
  std::string name;                     ///< the name people call it by (station.name, else the host name)
  std::vector<std::string> laneNames;   ///< lane 1 first; an empty text for a lane without a name
  std::string beatAt;                   ///< FormatLocalTime of this beat
  std::string programVersion;
};

/// A burn of a chip that has begun and not ended on a station that still runs.
struct RunningBurn {
  std::string station;    ///< StationName, as its burns carry it
  std::string name;       ///< the name people call the station by, from its heartbeat
  int lane = 1;
  std::string startedAt;
};

/// A burn as listed: its row, where it stands in the record and what its attempts add up to.
struct BurnEntry {
  std::int64_t id = 0;          ///< position in the record; a later burn has a higher id
  BurnRow row;
  int attempts = 0;             ///< loader runs recorded for the burn
  std::optional<std::int64_t> durationMs;  ///< ended_at - started_at; nothing while unended
  bool outcomeKnown = true;     ///< the stored outcome is one of the record's outcomes
};

/// Which burns Query gives, newest first. Unset fields do not filter.
struct QueryFilter {
  std::optional<int> serial;
  std::optional<std::string> chipId;
  /// Burns started at this instant or later: a local date "YYYY-MM-DD" (from the start of that
  /// day where the reader runs) or a date-time with its UTC offset; compared as instants.
  std::optional<std::string> since;
  std::optional<std::string> station;
  std::optional<int> lane;
  std::vector<Outcome> outcomes;       ///< any of these; empty: every outcome
  int limit = 200;                     ///< most rows of one page (the "last N")
  std::optional<std::int64_t> beforeId;///< next page: only burns older than this id
  /// Only burns with this id or a higher one: a bound the caller knows (the lowest id of a
  /// period's burns), so that a page ordered by id stops there instead of reading older burns.
  std::optional<std::int64_t> fromId;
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

/// The serial a chip holds now: the one of its latest burn that holds a serial for it.
struct ChipSerial {
  int serial = 0;
  bool carried = false;   ///< the chip carries it (an ID image of that serial passed on it)
  std::string encodedId;  ///< the encoded ID issued for it; empty when none came
  std::string startedAt;  ///< the latest burn of the chip with that serial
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

/// A chip that took more than one serial (reworked with another serial): every serial but the
/// last is superseded.
struct ReworkedChip {
  std::string chipId;
  std::vector<int> serials;  ///< in the order the chip took them; the last one is its serial now
};

/// What Check found.
struct CheckReport {
  /// Serials bound to more than one chip (an encoded ID issued, or carried).
  std::vector<SerialConflict> serials;
  std::vector<EncodedIdConflict> encodedIds;
  std::vector<BurnEntry> interrupted;  ///< newest first
  /// Serials skipped: an encoded ID was issued for them to a unit that then failed, and no unit
  /// carries them. With several lanes such a serial is never handed out again. Lowest first.
  std::vector<int> skippedSerials;
  /// Chips that took a second serial; the older rows are superseded. Not a duplicate.
  std::vector<ReworkedChip> reworkedChips;
  /// Burns still in progress, newest first; the reader tells whether their station still runs.
  std::vector<BurnEntry> inProgress;
  /// No identity is carried twice (interrupted burns alone do not count).
  [[nodiscard]] bool noDuplicates() const { return serials.empty() && encodedIds.empty(); }
};

/// One station's burns of one day. Failed: flash-failed, id-failed, refused, interrupted.
struct DayCounts {
  int verified = 0;
  int notVerified = 0;
  int failed = 0;
};

/// Success, or the reason of a failure (naming the record).
struct Status {
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// A value, or the reason why there is none (naming the record).
template <typename T>
struct Result {
  T value{};
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// How a connection to the line's database server that broke (the server died, a standby took
/// over, the network was cut) is opened again. The file record has no use for it.
struct ReconnectOptions {
  /// How long to keep trying, counted in pauses of `every`; 0: one try at once, no waiting.
  std::chrono::milliseconds within{0};
  std::chrono::milliseconds every{1000};  ///< the pause between two tries
  /// The pause between two tries; empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> pause{};
  /// Told after each try that failed, with the time waited so far, before the pause.
  std::function<void(std::chrono::milliseconds waited)> waiting{};
};

/// The deadline of each call on a record unless the settings (record.wait_ms) say otherwise.
inline constexpr std::chrono::milliseconds kRecordWait{10000};

/// How Open and OpenUrl treat the record.
struct OpenOptions {
  /// Only read: the record must exist and be at the current schema version; nothing is written.
  bool readOnly = false;
  /// The deadline of each call on the record (record.wait_ms): a connection, a statement, a
  /// commit. A file waits this long for another station's lock; on a database server a call still
  /// running at it is cancelled, and a commit that was still waiting for a synchronous standby
  /// then stays on the primary alone: Record::Unconfirmed says so. A call made while, or after,
  /// the station is told to end (platform::InterruptFd) gets a short deadline instead.
  std::chrono::milliseconds wait{kRecordWait};
  /// A database server only: connecting at open and again after the connection broke.
  ReconnectOptions reconnect{};
};

/// The page cache of one connection to an SQLite record, in KiB (each lane holds a connection
/// for the station's life): a station's memory grows by about this much while the cache fills
/// and no further. Set explicitly, so that no library default decides it.
inline constexpr int kSqlitePageCacheKiB = 2048;

/// The schema version this program writes.
inline constexpr int kSchemaVersion = 11;

/// Who holds a serial: a station (StationName) and one of its lanes.
struct SerialHolder {
  std::string station;
  int lane = 1;
};

/// What PutBurn did with a burn from another record.
enum class PutResult {
  Added,      ///< the record had no burn with its uuid
  Completed,  ///< the record had it in progress; it now holds the burn's end
  Unchanged,  ///< the record had it already, ended: nothing written
};

class Record;

/// Opens the SQLite record file, creating it when missing (not when read-only), and brings its
/// schema up to date. A file that is not a record, a damaged one, a newer schema or a file
/// that cannot be written is an error naming the file; such a file is left as it is.
[[nodiscard]] Result<std::unique_ptr<Record>> Open(const std::string& path, const OpenOptions& options = {});

/// Opens the line's shared record on a PostgreSQL server, `postgresql://user@host:port/db`
/// (libpq's URI; the password comes from PGPASSWORD or the password file, or the URI itself),
/// and brings its schema up to date under a lock, so that stations starting at once migrate it
/// once. Errors name the server by the URI without its password. The URI goes to libpq as it is:
/// it may name several hosts ("postgresql://h1:5432,h2:5432/db"); a record that writes connects
/// to the one that takes writes (target_session_attrs=read-write, unless the URI says otherwise).
/// A connection that breaks is opened again as `options.reconnect` says, and a write cut off by it
/// is run again only as far as that is safe: every write is idempotent by the burn's uuid (and an
/// attempt's image and number), and a serial reservation is looked up before it is taken again.
[[nodiscard]] Result<std::unique_ptr<Record>> OpenUrl(const std::string& url, const OpenOptions& options = {});

/// Opens a record by where it is: OpenUrl for a database URI, Open for a file.
[[nodiscard]] Result<std::unique_ptr<Record>> OpenLocation(const std::string& location, const OpenOptions& options = {});

/// A record opened for reading, or why it is not.
struct ReadOpening {
  std::unique_ptr<Record> record;  ///< null unless opened
  /// The record is a file that is not there: nothing has been recorded yet. `error` says so too,
  /// for a reader to whom a missing record is a fault.
  bool absent = false;
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// Opens the record at `location` (a file, or a database URI) for reading only: the one way a
/// reader (a window, a view, a check, the line dashboard, a command) opens a record. Nothing is
/// ever written, a missing file is not made (`absent`), and the record must be at a schema version
/// this program reads. `wait` is the deadline of each call; a page over a whole record may need
/// longer than a station's call.
[[nodiscard]] ReadOpening OpenDatabase(const std::string& location, std::chrono::milliseconds wait = kRecordWait);

/// The record's schema version when `openError` is Open's refusal of a record that a newer station
/// version made incompatible with this one; nothing for any other error.
[[nodiscard]] std::optional<int> TooNewVersion(std::string_view openError);

/// True for a text that names a database server rather than a file: "postgresql://..." or
/// "postgres://...".
[[nodiscard]] bool IsDatabaseUrl(std::string_view text);
/// The URI with any password inside it replaced by "***", fit for a log, a box or an error.
[[nodiscard]] std::string RedactUrl(std::string_view url);
/// True when the URI carries a password of its own (user:password@ or password=).
[[nodiscard]] bool UrlHasPassword(std::string_view url);

/// The production record: every burn of a station or a line. Two back ends hold it: one SQLite
/// file (a station, or the stations of one disk) and a PostgreSQL database (a line). Both keep
/// the same schema and the same guarantees: every write is its own transaction and is stored
/// when the call returns; nothing throws. One object serves one thread at a time; other threads
/// and processes open their own.
class Record {
 public:
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  virtual ~Record() = default;

  /// Where the record lives, as messages name it: the file, or the URI without its password.
  [[nodiscard]] const std::string& path() const { return m_path; }
  /// True for the shared record on a database server.
  [[nodiscard]] virtual bool shared() const = 0;
  /// "", or why a write of this record was committed on the database server without its
  /// synchronous standby confirming it (the commit was cancelled at its deadline): such a write
  /// would be lost if the standby took over, so it failed. Cleared by a Confirm that succeeds.
  [[nodiscard]] virtual std::string Unconfirmed() const = 0;
  /// Commits a write that writes nothing of the record (a transaction id) within the deadline:
  /// ok once the synchronous standby confirms writes again, as every write is confirmed on a file.
  [[nodiscard]] virtual Status Confirm() = 0;

  // --- a reader's own questions ---
  /// The SQL texts that differ between the record's two databases.
  [[nodiscard]] virtual const DialectSql& sql() const = 0;
  /// A statement of a reader's own over this record's connection, for a question the calls below
  /// do not ask (the line dashboard's aggregates): parameters ":name", columns read by name; a
  /// read cut off by a broken connection runs once more on the connection opened again. Null and
  /// the reason (naming the record) when the connection is not there, or when this record answers
  /// only its own calls. On a record opened by OpenDatabase nothing it runs can write.
  [[nodiscard]] virtual Result<std::unique_ptr<Statement>> Prepare(std::string_view sql);

  // --- writing ---
  /// Inserts the burn as in progress (whatever row.outcome says); row.uuid must be new.
  [[nodiscard]] virtual Status BeginBurn(const BurnRow& row) = 0;
  /// Records one loader run of the burn `uuid`.
  [[nodiscard]] virtual Status AddAttempt(const std::string& uuid, const AttemptRow& attempt) = 0;
  /// Writes what the burn learnt of its unit as soon as it knows it: the chip identity (read
  /// from the probe) and the serial it takes, then the encoded ID the server issued, which binds
  /// that serial to that chip for good. An empty text leaves its column as it is; only a burn in
  /// progress is written.
  [[nodiscard]] virtual Status NoteIdentity(const std::string& uuid, const std::string& chipId, int serial,
                                            const std::string& encodedId) = 0;
  /// Notes, before the server is asked, that burn `uuid` asks for the encoded ID of its serial and
  /// chip (`requested`), or, once the server refused, that it was not issued. Until then the
  /// serial is held for that chip as if bound. Only a burn in progress is written.
  [[nodiscard]] virtual Status NoteIdRequest(const std::string& uuid, bool requested) = 0;
  /// Notes that the unit of burn `uuid` carries its serial.
  [[nodiscard]] virtual Status MarkSerialUsed(const std::string& uuid) = 0;
  /// Writes the end of a burn in progress: every field but uuid, station and started_at;
  /// serial_used never goes back to false. A burn that has ended is not changed.
  [[nodiscard]] virtual Status FinishBurn(const BurnRow& row) = 0;
  /// Turns the station's burns still in progress into interrupted ones; gives how many.
  [[nodiscard]] virtual Result<int> MarkInterrupted(const std::string& station) = 0;
  /// Writes a whole burn kept elsewhere (a station's pending rows, an earlier record file) in
  /// one transaction, idempotent by uuid: a new uuid is added with its attempts; a burn this
  /// record has in progress is completed from `row` (serial_used never goes back) and gets the
  /// attempts it lacks; an ended one is left as it is. `row.outcome` may be in progress.
  [[nodiscard]] virtual Result<PutResult> PutBurn(const BurnRow& row, const std::vector<AttemptRow>& attempts) = 0;

  /// Writes the station's heartbeat over its last one.
  [[nodiscard]] virtual Status Beat(const Heartbeat& beat) = 0;

  /// Records a label printed (or tried) for the unit of a burn; the burn must exist.
  [[nodiscard]] virtual Status AddLabel(const LabelRow& label) = 0;

  // --- line-wide serials ---
  // A serial is taken when a unit carries it (a burn with serial_used) or when it is reserved.
  // Each allocation is one short transaction that first locks the record's serial lock (SQLite:
  // BEGIN IMMEDIATE; PostgreSQL: the serial_lock row FOR UPDATE), so no two stations or lanes of
  // the line ever get the same serial and none waits longer than that transaction.

  /// Reserves and gives the next free serial for `holder`: the highest bound or reserved serial
  /// + 1 across every model and station, and at least `lowest`.
  [[nodiscard]] virtual Result<int> ReserveNextSerial(const SerialHolder& holder, int lowest) = 0;
  /// Reserves a serial the operator typed. Refused when another holder has it reserved (the
  /// error names that station and lane); the holder's own reservation is kept. Whether a unit
  /// already carries it is for SerialUse to say once the chip is known.
  [[nodiscard]] virtual Status ReserveSerial(int serial, const SerialHolder& holder) = 0;
  /// The unit carries the holder's reserved serial: the reservation stays for good.
  [[nodiscard]] virtual Status CommitSerial(int serial, const SerialHolder& holder) = 0;
  /// Gives back a serial the holder reserved and no unit carries; nothing else is touched.
  [[nodiscard]] virtual Status ReleaseSerial(int serial, const SerialHolder& holder) = 0;
  /// Gives back every unused reservation of a station (at its start: a station that died keeps
  /// nothing reserved); gives how many.
  [[nodiscard]] virtual Result<int> ReleaseStationSerials(const std::string& station) = 0;
  /// The serial ReserveNextSerial would give now, reserving nothing (for the serial edit).
  [[nodiscard]] virtual Result<int> NextFreeSerial(int lowest) = 0;

  // --- reading ---
  /// The highest serial a unit carries; nothing when no burn used one.
  [[nodiscard]] virtual Result<std::optional<int>> HighestUsedSerial() = 0;
  /// The highest serial that is bound: a unit carries it, or the server issued its encoded ID
  /// to a chip (whatever became of that burn); nothing when there is none.
  [[nodiscard]] virtual Result<std::optional<int>> HighestBoundSerial() = 0;
  /// The most recent burn to which `serial` is bound (carried, or its encoded ID issued): the
  /// chip that holds the serial for good.
  [[nodiscard]] virtual Result<std::optional<UsedSerial>> SerialBinding(int serial) = 0;
  /// The most recent burn that used `serial`.
  [[nodiscard]] virtual Result<std::optional<UsedSerial>> SerialUse(int serial) = 0;
  /// The most recent burn of `chipId` that used a serial.
  [[nodiscard]] virtual Result<std::optional<ChipBurn>> LastBurnOfChip(const std::string& chipId) = 0;
  /// The serial `chipId` holds now (carried, issued to it, or asked for it when no answer came);
  /// nothing for a chip that holds none.
  [[nodiscard]] virtual Result<std::optional<ChipSerial>> SerialOfChip(const std::string& chipId) = 0;
  /// The latest burn of `chipId` in progress on a station other than `station` whose heartbeat
  /// was written at `beatSince` or later: a station that died mid-burn leaves its burn in progress
  /// until its next start, but its heartbeat grows old. Nothing when there is none.
  [[nodiscard]] virtual Result<std::optional<RunningBurn>> ChipBurningElsewhere(
      const std::string& chipId, const std::string& station, std::chrono::system_clock::time_point beatSince) = 0;
  /// One page of burns, newest first.
  [[nodiscard]] virtual Result<std::vector<BurnEntry>> Query(const QueryFilter& filter) = 0;
  /// The loader runs of one burn, in the order they were recorded.
  [[nodiscard]] virtual Result<std::vector<AttemptRow>> Attempts(const std::string& uuid) = 0;
  /// The labels of one burn, in the order recorded.
  [[nodiscard]] virtual Result<std::vector<LabelRow>> Labels(const std::string& uuid) = 0;
  /// Serials on more than one chip, encoded IDs verified on more than one chip, interrupted burns.
  [[nodiscard]] virtual Result<CheckReport> Check() = 0;
  /// The station's burns started on the local date of `now`.
  [[nodiscard]] virtual Result<DayCounts> TodayCounts(
      const std::string& station, std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) = 0;

 protected:
  explicit Record(std::string path) : m_path(std::move(path)) {}

 private:
  std::string m_path;
};

}  // namespace pelmo::record
