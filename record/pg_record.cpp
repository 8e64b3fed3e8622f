// The production record of a line, shared by its stations on a PostgreSQL server, through libpq.
// Every statement takes its values as parameters; no outside text is ever part of SQL. Messages
// name the server by its URI with the password taken out.
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>

#include "record/identity.h"
#include "record/pg_connection.h"
#include "record/record.h"
#include "record/schema.h"

namespace pelmo::record {
namespace {

// The advisory lock key under which a station migrates the schema ("Q58" + "MIGR").
constexpr std::int64_t kMigrationLockKey = 0x513538'4d494752;

// Values of one statement, as text (libpq's text format), NULL as nothing.
class Params {
 public:
  // Copies the text, so a temporary passed in may die before the statement runs. The order of the
  // Add calls is the order of $1, $2 ... in the statement, and nothing checks one against the
  // other.
  Params& Add(std::string_view text) {
    m_values.emplace_back(std::string(text));
    return *this;
  }
  // Needed for literals: without this overload a `const char*` would convert to bool, a built-in
  // conversion that wins over the one to string_view, and Add("in-progress") would send "1".
  Params& Add(const char* text) { return Add(std::string_view(text)); }
  Params& Add(const std::string& text) { return Add(std::string_view(text)); }
  Params& Add(std::int64_t n) {
    m_values.emplace_back(std::to_string(n));
    return *this;
  }
  // Without this overload an int would fit both int64_t and bool equally well and the call would
  // not compile.
  Params& Add(int n) { return Add(static_cast<std::int64_t>(n)); }
  // Flags are integer columns, compared in SQL as `serial_used = 1`, so a bool is sent as "1" or
  // "0" and not as PostgreSQL's own 't' or 'f'.
  Params& Add(bool b) { return Add(static_cast<std::int64_t>(b ? 1 : 0)); }
  // An empty optional still takes its place in the list, as NULL. Skipping it would shift every
  // later value onto the wrong $n.
  template <typename T>
  Params& Add(const std::optional<T>& v) {
    if (v) return Add(*v);
    m_values.emplace_back(std::nullopt);
    return *this;
  }
  Params& AddNull() {
    m_values.emplace_back(std::nullopt);
    return *this;
  }
  /// Empty text as NULL: an end time not yet known.
  Params& AddOrNull(const std::string& text) { return text.empty() ? AddNull() : Add(text); }

  // The pointers borrow from m_values: they hold only while this object lives and nothing more is
  // added to it. A nullptr is libpq's way to say NULL, which keeps NULL apart from the empty text
  // "".
  [[nodiscard]] std::vector<const char*> Pointers() const {
    std::vector<const char*> p;
    for (const auto& v : m_values) p.push_back(v ? v->c_str() : nullptr);
    return p;
  }
  [[nodiscard]] int size() const { return static_cast<int>(m_values.size()); }

 private:
  std::vector<std::optional<std::string>> m_values;
};

// A statement's result, cleared with the object.
class Rows {
 public:
  // Takes ownership of the result. A null result is allowed, since libpq returns one when it could
  // not even build an answer; PQclear ignores it, and ok() and count() treat it as a failure
  // without rows.
  explicit Rows(PGresult* r) : m_r(r) {}
  ~Rows() { PQclear(m_r); }
  // The source is left with null, so that only one of the two objects clears the result.
  Rows(Rows&& o) noexcept : m_r(std::exchange(o.m_r, nullptr)), m_rerun(o.m_rerun) {}
  // Swapping hands the old result to the right-hand object, whose destructor clears it. The rerun
  // flag is swapped as well, which is why Run() marks a rerun after the assignment: a mark set
  // before it would be lost.
  Rows& operator=(Rows&& o) noexcept {
    std::swap(m_r, o.m_r);
    std::swap(m_rerun, o.m_rerun);
    return *this;
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // A command without rows and a query with any number of rows, zero included, both count as
  // success. Having found nothing is therefore not an error here; callers look at count() or
  // changed() for that.
  [[nodiscard]] bool ok() const {
    const auto s = m_r ? PQresultStatus(m_r) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  [[nodiscard]] int count() const { return m_r ? PQntuples(m_r) : 0; }
  // libpq gives the count as text, and "" for a command that has none, such as BEGIN, which reads
  // as 0. An INSERT that ON CONFLICT DO NOTHING turned away succeeds with "0", and this is how
  // callers notice a duplicate.
  [[nodiscard]] int changed() const {
    const char* n = m_r ? PQcmdTuples(m_r) : "";
    return *n ? std::atoi(n) : 0;
  }
  [[nodiscard]] bool IsNull(int row, int col) const { return PQgetisnull(m_r, row, col) != 0; }
  // NULL comes back as "", because libpq returns an empty value of length 0 for it. Use IsNull()
  // or OptText() where the two must be told apart.
  [[nodiscard]] std::string Text(int row, int col) const {
    return std::string(PQgetvalue(m_r, row, col), static_cast<std::size_t>(PQgetlength(m_r, row, col)));
  }
  // Text that does not start with a number, and NULL, leave n at 0. A boolean column arrives as
  // "t" or "f" and would also read as 0, so booleans are read with Text() instead, as Version()
  // does.
  [[nodiscard]] std::int64_t Int(int row, int col) const {
    const char* p = PQgetvalue(m_r, row, col);
    std::int64_t n = 0;
    std::from_chars(p, p + PQgetlength(m_r, row, col), n);
    return n;
  }
  [[nodiscard]] std::optional<std::string> OptText(int row, int col) const {
    return IsNull(row, col) ? std::nullopt : std::optional(Text(row, col));
  }
  /// The SQLSTATE of a failed statement; "" when it has none.
  [[nodiscard]] std::string State() const {
    const char* s = m_r ? PQresultErrorField(m_r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
  }
  [[nodiscard]] PGresult* get() const { return m_r; }
  /// True when the statement was run a second time after its connection broke: what it wrote
  /// may have been written by the first run already.
  [[nodiscard]] bool rerun() const { return m_rerun; }
  void MarkRerun() { m_rerun = true; }

 private:
  PGresult* m_r;
  bool m_rerun = false;
};

// libpq ends its messages with a newline, which would break the one-line errors built here. A null
// or blank message becomes a fixed text, so an error is never left without a reason.
std::string Trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "no answer from the server" : s;
}

// ReadEntry() reads these columns by position, 0 (b.id) to 27 (the duration), so a column added or
// moved here must be moved there too. The burns table must carry the alias b in the query. The
// duration is in milliseconds: an end 2.5 s after the start gives 2500, and a burn without an end
// gives NULL.
constexpr const char* kEntryColumns =
    "b.id, b.uuid, b.started_at, b.ended_at, b.station, b.program_version, b.operator, b.os_user, "
    "b.model, b.firmware, b.firmware_size, b.firmware_sha256, b.params_flashed, b.params_sha256, "
    "b.chip_id, b.serial, b.encoded_id, b.outcome, b.failure_step, b.failure_code, "
    "b.failure_reason, b.read_back, b.next_serial, b.serial_used, b.lane, b.probe, "
    "(SELECT count(*) FROM attempts a WHERE a.burn_uuid = b.uuid), "
    "CASE WHEN b.ended_at IS NULL THEN NULL ELSE "
    "round(extract(epoch FROM (b.ended_at::timestamptz - b.started_at::timestamptz)) * 1000)::bigint END";

// Turns row i of a query that selected kEntryColumns into an entry. The indexes below are places
// in that list, and i must be below s.count().
BurnEntry ReadEntry(const Rows& s, int i) {
  BurnEntry e;
  BurnRow& r = e.row;
  e.id = s.Int(i, 0);
  r.uuid = s.Text(i, 1);
  r.startedAt = s.Text(i, 2);
  // NULL, an end not yet known, reads as "". AddOrNull() does the reverse when the row is written,
  // so the two forms survive a round trip.
  r.endedAt = s.Text(i, 3);
  r.station = s.Text(i, 4);
  r.programVersion = s.Text(i, 5);
  r.operatorName = s.Text(i, 6);
  r.osUser = s.Text(i, 7);
  r.model = s.Text(i, 8);
  r.firmware = s.Text(i, 9);
  r.firmwareSize = s.Int(i, 10);
  r.firmwareSha256 = s.Text(i, 11);
  r.paramsFlashed = s.Int(i, 12) != 0;
  r.paramsSha256 = s.Text(i, 13);
  r.chipId = s.Text(i, 14);
  r.serial = static_cast<int>(s.Int(i, 15));
  r.encodedId = s.Text(i, 16);
  // A text this program does not know (written by a newer one) must not pass for success.
  r.outcome = ParseOutcome(s.Text(i, 17)).value_or(Outcome::Interrupted);
  r.failureStep = s.Text(i, 18);
  r.failureCode = s.Text(i, 19);
  r.failureReason = s.Text(i, 20);
  r.readBack = s.Text(i, 21);
  // Left unset on NULL: Int() would give 0, which could not be told from a stored serial 0. The
  // duration below is guarded for the same reason.
  if (!s.IsNull(i, 22)) r.nextSerial = static_cast<int>(s.Int(i, 22));
  r.serialUsed = s.Int(i, 23) != 0;
  r.lane = static_cast<int>(s.Int(i, 24));
  r.probe = s.OptText(i, 25);
  e.attempts = static_cast<int>(s.Int(i, 26));
  if (!s.IsNull(i, 27)) e.durationMs = s.Int(i, 27);
  return e;
}

// Replaces libpq's default notice processor, which prints the server's notices to stderr.
void Silent(void*, const char*) {}

// Reads and single writes go through Ready() and then Run(); changes made of several statements go
// through InTransaction(). All of them share one connection, and libpq does not allow two threads
// on the same PGconn at once, so calls have to come one at a time. Failures are returned as text
// rather than thrown.
class PgRecord final : public Record {
 public:
  // m_conn is fetched from m_link, so the link must not be null and must be declared before
  // m_conn. The pointer is fetched only once: code that runs after Reopen() goes on using it and
  // so relies on the PGconn staying the same object.
  PgRecord(std::unique_ptr<PgConnection> link, std::string where)
      : Record(std::move(where)), m_link(std::move(link)), m_conn(m_link->get()) {}

  [[nodiscard]] bool shared() const override { return true; }
  Status BeginBurn(const BurnRow& row) override;
  Status AddAttempt(const std::string& uuid, const AttemptRow& attempt) override;
  Status NoteIdentity(const std::string& uuid, const std::string& chipId, int serial, const std::string& encodedId) override;
  Status MarkSerialUsed(const std::string& uuid) override;
  Status FinishBurn(const BurnRow& row) override;
  Result<int> MarkInterrupted(const std::string& station) override;
  Result<PutResult> PutBurn(const BurnRow& row, const std::vector<AttemptRow>& attempts) override;
  Result<int> ReserveNextSerial(const SerialHolder& holder, int lowest) override;
  Status ReserveSerial(int serial, const SerialHolder& holder) override;
  Status CommitSerial(int serial, const SerialHolder& holder) override;
  Status ReleaseSerial(int serial, const SerialHolder& holder) override;
  Result<int> ReleaseStationSerials(const std::string& station) override;
  Result<int> NextFreeSerial(int lowest) override;
  Result<std::optional<int>> HighestUsedSerial() override;
  Result<std::optional<int>> HighestBoundSerial() override;
  Result<std::optional<UsedSerial>> SerialBinding(int serial) override;
  Result<std::optional<UsedSerial>> SerialUse(int serial) override;
  Result<std::optional<ChipBurn>> LastBurnOfChip(const std::string& chipId) override;
  Result<std::vector<BurnEntry>> Query(const QueryFilter& filter) override;
  Result<std::vector<AttemptRow>> Attempts(const std::string& uuid) override;
  Status AddLabel(const LabelRow& label) override;
  Result<std::vector<LabelRow>> Labels(const std::string& uuid) override;
  Result<CheckReport> Check() override;
  Result<DayCounts> TodayCounts(const std::string& station, std::chrono::system_clock::time_point now) override;

  /// Brings the schema up to date under the migration lock; "" or the error.
  std::string Migrate();
  /// The schema version the database is at; 0 for an empty database.
  Result<int> Version();

 private:
  // One attempt, with no retry. The null type list lets the server infer each parameter's type
  // from where it stands, and the last 0 asks for text results, which Rows expects. PQexecParams
  // takes a single SQL statement per call.
  Rows Exec(const char* sql, const Params& params) {
    const auto values = params.Pointers();
    return Rows(PQexecParams(m_conn, sql, params.size(), nullptr, values.data(), nullptr, nullptr, 0));
  }
  // A statement on its own that a broken connection cut off is run once more on the connection
  // opened again: every write of this record is idempotent. Inside a transaction the whole
  // transaction is run again instead (InTransaction).
  Rows Run(const char* sql, const Params& params = {}) {
    // Has to be read before the statement runs: on a broken connection libpq reports the
    // transaction status as unknown, and it could no longer be told whether a transaction had been
    // open.
    const bool alone = PQtransactionStatus(m_conn) == PQTRANS_IDLE;
    Rows r = Exec(sql, params);
    // The order of the tests matters. A statement refused by the server on a working connection,
    // say for a broken constraint, stops at Lost() and is not repeated; a connection is opened
    // again only for one that was lost.
    if (alone && !r.ok() && m_link->Lost(r.get()) && m_link->Reopen().empty()) {
      r = Exec(sql, params);
      // Lets the caller read a count of 0 correctly: after a rerun, a row that is already there
      // may be this caller's own.
      r.MarkRerun();
    }
    return r;
  }
  Rows Run(const std::string& sql, const Params& params = {}) { return Run(sql.c_str(), params); }

  // The result's own message comes first because it belongs to this statement. The connection's
  // message is the fallback for a null or silent result, as when the link broke before an answer
  // came.
  std::string Describe(std::string_view what, const Rows& rows) const {
    const char* message = rows.get() ? PQresultErrorMessage(rows.get()) : "";
    if (!message || !*message) message = PQerrorMessage(m_conn);
    return "record " + path() + ": " + std::string(what) + ": " + Trimmed(message);
  }
  // For failures that have no result to ask, such as a reopen that did not succeed.
  std::string Describe(std::string_view what) const {
    return "record " + path() + ": " + std::string(what) + ": " + Trimmed(PQerrorMessage(m_conn));
  }

  // A connection that broke is opened again (within the reconnect options) before a statement;
  // "" or the error.
  std::string Ready(std::string_view what) {
    // PQstatus tells only what libpq has already noticed and sends nothing to the server. A link
    // that died while idle can still pass here as good; the statement then fails and Run() or
    // InTransaction() deals with it.
    if (PQstatus(m_conn) == CONNECTION_OK || m_link->Reopen().empty()) return {};
    return Describe(what);
  }

  // Runs `body` inside BEGIN ... COMMIT; a failure rolls everything back. A transaction that a
  // broken connection cut off (its COMMIT may or may not have reached the server) is run once
  // more on the connection opened again; a body that takes a bool is told it runs again, so that
  // it first looks up what the first run may have written.
  template <typename Body>
  Status InTransaction(std::string_view what, Body body) {
    // Each run starts from a usable connection, and there are at most two runs. A failure on a
    // working connection is the server's answer and is returned at once. If the link broke and
    // cannot be opened again, the first run's error is returned; if it can, the second run's
    // outcome is final.
    if (auto error = Ready(what); !error.empty()) return {error};
    Status status = Once(what, body, false);
    if (status.ok() || PQstatus(m_conn) == CONNECTION_OK || !m_link->Reopen().empty()) return status;
    return Once(what, body, true);
  }
  // The body is taken by reference so that both runs share the same captures. Whatever the first
  // run left in them must be set again, or be harmless, in the second.
  template <typename Body>
  Status Once(std::string_view what, Body& body, bool again) {
    // BEGIN, COMMIT and ROLLBACK go through Exec() and not Run(), since repeating is decided for
    // the transaction as a whole.
    Rows begin = Exec("BEGIN", {});
    if (!begin.ok()) return {Describe(what, begin)};
    std::string error;
    // Chosen at compile time: a lambda that takes `bool again` can be called with one, a lambda
    // without parameters cannot. The branch not taken is not compiled, so both kinds of body fit.
    if constexpr (std::is_invocable_v<Body&, bool>) error = body(again);
    else error = body();
    if (error.empty()) {
      // PostgreSQL answers COMMIT in a transaction that has already failed by rolling it back,
      // without reporting an error. A body must therefore return the error of every failed
      // statement; one it swallowed would end as a success with nothing written.
      Rows commit = Exec("COMMIT", {});
      if (!commit.ok()) error = Describe(what, commit);
    }
    // Skipped when no transaction is open any more, as after a COMMIT that the server refused and
    // rolled back itself. The outcome of ROLLBACK is ignored on purpose, so that the first error
    // is the one reported.
    if (!error.empty() && PQtransactionStatus(m_conn) != PQTRANS_IDLE) Rows rollback = Exec("ROLLBACK", {});
    return {error};
  }

  // One statement on its own; "" or the error.
  std::string Single(std::string_view what, const char* sql, const Params& params, int* changed = nullptr) {
    // For writes whose caller needs no more than the number of rows touched. `changed` is set on
    // success alone, so callers start it at 0. Whether the statement was run twice is not passed
    // on; a caller that must know calls Run() itself.
    if (auto error = Ready(what); !error.empty()) return error;
    Rows r = Run(sql, params);
    if (!r.ok()) return Describe(what, r);
    if (changed) *changed = r.changed();
    return {};
  }

  std::string InsertBurn(const BurnRow& row, bool asGiven);
  // Makes stations take turns at handing out serials. The row lock lasts until the transaction
  // ends, so this belongs inside InTransaction(); on its own it would be released as soon as the
  // statement finished. The row with id 1 must exist: without it the SELECT succeeds and locks
  // nothing.
  std::string LockSerials(std::string_view what) {
    Rows r = Run("SELECT id FROM serial_lock WHERE id = 1 FOR UPDATE");
    return r.ok() ? "" : Describe(what, r);
  }
  // One above the highest serial bound or reserved, but not below `lowest`. With 41 bound and 44
  // reserved, the result is 45 for lowest 10 and 100 for lowest 100; with both empty it is 1 or
  // `lowest`, whichever is larger. Gaps below the highest are not filled. The result is claimed
  // only if the caller holds LockSerials() until its INSERT commits.
  std::pair<int, std::string> NextFree(int lowest, std::string_view what) {
    Rows r = Run(
        "SELECT GREATEST(coalesce((" + std::string(HighestBoundSerialQuery()) + "), 0), "
        "coalesce((SELECT max(serial) FROM serial_reservations), 0))");
    if (!r.ok() || r.count() != 1) return {0, Describe(what, r)};
    // The query must give exactly one row, which the check above ensures before this row is read.
    return {std::max(static_cast<int>(r.Int(0, 0)) + 1, lowest), ""};
  }

  // Owns the connection. It stands before m_conn because members are initialised in the order of
  // their declaration.
  std::unique_ptr<PgConnection> m_link;
  PGconn* m_conn;  // m_link's, for the statements
};

// What every connection sets first; "" or the error.
std::string SetUpSession(PGconn* conn, std::int64_t busyMs, bool readOnly) {
  // These settings live in the server's session and vanish with it, so a new session needs them
  // again. That is why OpenUrl() hands this function to Connect() as a callback instead of calling
  // it once itself.
  PQsetNoticeProcessor(conn, &Silent, nullptr);
  const std::string lockMs = std::to_string(busyMs);
  // Both settings are read as milliseconds when they carry no unit. A busyMs of 5000 gives up on a
  // lock after 5 s and on a whole statement after 30 s, so a wait for a lock ends with its own
  // error well before the statement limit. With 0 the server applies neither limit.
  const std::string statementMs = std::to_string(busyMs * 6);
  const char* values[] = {lockMs.c_str(), statementMs.c_str()};
  // set_config() is used because SET accepts no parameters. The `false` makes the value last for
  // the session; `true` would drop it at the end of this very statement's transaction.
  Rows r(PQexecParams(conn, "SELECT set_config('lock_timeout', $1, false), set_config('statement_timeout', $2, false)",
                      2, nullptr, values, nullptr, nullptr, 0));
  // The server itself then refuses writes in this session, whichever method is called.
  if (r.ok() && readOnly) r = Rows(PQexec(conn, "SET default_transaction_read_only = on"));
  if (r.ok()) return {};
  const char* message = r.get() ? PQresultErrorMessage(r.get()) : "";
  return "cannot set up the connection: " + Trimmed(message && *message ? message : PQerrorMessage(conn));
}

// The 25 values come from BurnParams() in this order. An existing uuid gives a count of 0 and not
// an error, which matters in PutBurn(): an error would abort its transaction before it could try
// the update.
constexpr const char* kInsertBurn =
    "INSERT INTO burns(uuid, started_at, ended_at, station, program_version, operator, os_user, model, "
    "firmware, firmware_size, firmware_sha256, params_flashed, params_sha256, chip_id, serial, encoded_id, "
    "outcome, failure_step, failure_code, failure_reason, read_back, next_serial, serial_used, lane, probe) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19,$20,$21,$22,$23,$24,$25) "
    "ON CONFLICT (uuid) DO NOTHING";

// With asGiven false, the burn is written as just begun: whatever the row says about its end,
// outcome, failure, read-back or serial use is left out. With asGiven true the row is stored as it
// stands. Both branches must add the same number of values, or lane and probe would land on the
// wrong $n.
Params BurnParams(const BurnRow& row, bool asGiven) {
  Params p;
  p.Add(row.uuid).Add(row.startedAt);
  if (asGiven) p.AddOrNull(row.endedAt);
  else p.AddNull();
  p.Add(row.station).Add(row.programVersion).Add(row.operatorName).Add(row.osUser).Add(row.model);
  p.Add(row.firmware).Add(row.firmwareSize).Add(row.firmwareSha256).Add(row.paramsFlashed).Add(row.paramsSha256);
  p.Add(row.chipId).Add(row.serial).Add(row.encodedId);
  if (asGiven) {
    p.Add(OutcomeText(row.outcome)).Add(row.failureStep).Add(row.failureCode).Add(row.failureReason);
    p.Add(row.readBack).Add(row.nextSerial).Add(row.serialUsed);
  } else {
    // Stands for $17 to $23: outcome, the three failure texts, the read-back, next_serial as NULL
    // and serial_used as 0.
    p.Add("in-progress").Add("").Add("").Add("").Add("").AddNull().Add(false);
  }
  p.Add(row.lane).Add(row.probe);
  return p;
}

// The end of a burn, $1..$22, and its uuid as $23.
constexpr const char* kCompleteBurn =
    "UPDATE burns SET ended_at=$1, program_version=$2, operator=$3, os_user=$4, model=$5, "
    "firmware=$6, firmware_size=$7, firmware_sha256=$8, params_flashed=$9, params_sha256=$10, "
    "chip_id=$11, serial=$12, encoded_id=$13, outcome=$14, failure_step=$15, failure_code=$16, "
    "failure_reason=$17, read_back=$18, next_serial=$19, serial_used=GREATEST(serial_used, $20), "
    "lane=$21, probe=$22 WHERE uuid=$23 AND outcome='in-progress'";

// Must follow the numbering of kCompleteBurn, where the uuid comes last. The station and start
// time are not sent, as the update leaves them alone. serial_used goes through GREATEST, so a
// stored 1 stays 1 even when this row says 0: a serial once marked used cannot be unmarked by the
// end of the burn.
Params EndParams(const BurnRow& row) {
  Params p;
  p.AddOrNull(row.endedAt).Add(row.programVersion).Add(row.operatorName).Add(row.osUser).Add(row.model);
  p.Add(row.firmware).Add(row.firmwareSize).Add(row.firmwareSha256).Add(row.paramsFlashed).Add(row.paramsSha256);
  p.Add(row.chipId).Add(row.serial).Add(row.encodedId).Add(OutcomeText(row.outcome)).Add(row.failureStep);
  p.Add(row.failureCode).Add(row.failureReason).Add(row.readBack).Add(row.nextSerial).Add(row.serialUsed);
  p.Add(row.lane).Add(row.probe).Add(row.uuid);
  return p;
}

// One loader run once: a run is known by its burn, image and attempt.
constexpr const char* kInsertAttemptOnce =
    "INSERT INTO attempts(burn_uuid, image, attempt, started_at, duration_ms, result, error_line) "
    "VALUES($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (burn_uuid, image, attempt) DO NOTHING";

// Shared by AddAttempt() and PutBurn(). The first three columns of the key are the uuid, image and
// attempt number; a repeat of all three is turned away with a count of 0.
Params AttemptParams(const std::string& uuid, const AttemptRow& a) {
  Params p;
  p.Add(uuid).Add(a.image).Add(a.attempt).Add(a.startedAt).Add(a.durationMs).Add(a.result).Add(a.errorLine);
  return p;
}

// The conflict clause keeps a duplicate uuid from being an error of its own, so it is recognised
// by the count: 0 on a first run is another burn's uuid and is refused, 0 on a rerun is accepted.
std::string PgRecord::InsertBurn(const BurnRow& row, bool asGiven) {
  Rows r = Run(kInsertBurn, BurnParams(row, asGiven));
  if (!r.ok()) return Describe("cannot begin burn " + row.uuid, r);
  // Run again after a broken connection, the uuid (random, this station's) is there by the first run.
  if (r.changed() != 1 && !r.rerun()) {
    return "record " + path() + ": cannot begin burn " + row.uuid + ": UNIQUE: a burn with this uuid exists";
  }
  return {};
}

Status PgRecord::BeginBurn(const BurnRow& row) {
  // An empty text is not NULL to PostgreSQL and could be stored like any other uuid, so it is
  // turned away before the server is asked.
  if (row.uuid.empty()) return {"record " + path() + ": a burn needs a uuid"};
  if (auto error = Ready("cannot begin burn " + row.uuid); !error.empty()) return {error};
  return {InsertBurn(row, false)};
}

Status PgRecord::AddAttempt(const std::string& uuid, const AttemptRow& attempt) {
  const std::string what = "cannot add an attempt to burn " + uuid;
  if (auto error = Ready(what); !error.empty()) return {error};
  // The count decides the rest: 1 is a new attempt, 0 means that this burn already has one with
  // the same image and number. An unknown burn shows up as a foreign key error instead.
  Rows r = Run(kInsertAttemptOnce, AttemptParams(uuid, attempt));
  std::string error = r.ok() ? "" : Describe(what, r);
  // Name the broken reference as SQLite does, so that both back ends read alike.
  if (!error.empty() && error.find("foreign key") != std::string::npos) error += " (FOREIGN KEY)";
  // The run is there already: by the first run of a statement cut off, else a second write.
  if (r.ok() && r.changed() != 1 && !r.rerun()) error = "record " + path() + ": " + what + ": UNIQUE: this attempt exists";
  return {error};
}

Status PgRecord::NoteIdentity(const std::string& uuid, const std::string& chipId, int serial, const std::string& encodedId) {
  const std::string what = "cannot note the identity of burn " + uuid;
  int changed = 0;
  // The values must follow the numbering in NoteIdentityStatement(), with the uuid last. `error`
  // is declared in the condition, so it is gone after the block.
  if (auto error = Single(what, NoteIdentityStatement(), Params().Add(chipId).Add(serial).Add(encodedId).Add(uuid), &changed);
      !error.empty()) {
    return {error};
  }
  // The statement succeeds even if it matched no row, so the count is what shows that the identity
  // was really stored.
  if (changed != 1) return {"record " + path() + ": " + what + ": no such burn in progress"};
  return {};
}

Status PgRecord::MarkSerialUsed(const std::string& uuid) {
  const std::string what = "cannot mark the serial of burn " + uuid + " used";
  int changed = 0;
  // There is no condition on the outcome, so a burn that has already ended can be marked too.
  // Marking twice is harmless: the row still matches and the count is 1 again.
  if (auto error = Single(what, "UPDATE burns SET serial_used = 1 WHERE uuid = $1", Params().Add(uuid), &changed);
      !error.empty()) {
    return {error};
  }
  if (changed != 1) return {"record " + path() + ": " + what + ": no such burn"};
  return {};
}

Status PgRecord::FinishBurn(const BurnRow& row) {
  const std::string what = "cannot finish burn " + row.uuid;
  // kCompleteBurn matches rows that are in progress. Storing that outcome as an end would leave
  // the row open to being finished a second time.
  if (row.outcome == Outcome::InProgress) {
    return {"record " + path() + ": " + what + ": a finished burn needs an outcome"};
  }
  if (auto error = Ready(what); !error.empty()) return {error};
  // The condition on the outcome lets a burn be finished once. Of two attempts to finish it, the
  // later one changes 0 rows and cannot overwrite the first end.
  Rows completed = Run(kCompleteBurn, EndParams(row));
  if (!completed.ok()) return {Describe(what, completed)};
  if (completed.changed() == 1) return {};
  // Finds out why no row changed. Suppose the first run stored 'verified' and the link broke
  // before the answer: the rerun matches nothing, but the outcome and end time read here equal the
  // row's, and the call succeeds. Otherwise a row found means the burn had ended before, and no
  // row means an unknown uuid. The coalesce makes a missing end comparable with the row's "".
  Rows exists = Run("SELECT outcome, coalesce(ended_at, '') FROM burns WHERE uuid = $1", Params().Add(row.uuid));
  if (!exists.ok()) return {Describe(what, exists)};
  // Run again after a broken connection: the first run wrote this very end.
  if (completed.rerun() && exists.count() == 1 && exists.Text(0, 0) == OutcomeText(row.outcome) &&
      exists.Text(0, 1) == row.endedAt) {
    return {};
  }
  if (exists.count() == 1) return {"record " + path() + ": " + what + ": it has already ended (" + exists.Text(0, 0) + ")"};
  return {"record " + path() + ": " + what + ": no such burn"};
}

// Closes what this station left open; burns of other stations may still be running and are not
// touched. The station itself must have none running, since FinishBurn() refuses a burn marked
// here. ended_at stays NULL, as the real end is unknown. The value is the number of burns marked.
Result<int> PgRecord::MarkInterrupted(const std::string& station) {
  int changed = 0;
  auto error = Single("cannot mark interrupted burns",
                      "UPDATE burns SET outcome='interrupted' WHERE station=$1 AND outcome='in-progress'",
                      Params().Add(station), &changed);
  return {changed, error};
}

// Brings in a whole burn with its attempts, all or nothing. A new uuid is Added, one still in
// progress is Completed, and one that has already ended is left Unchanged.
Result<PutResult> PgRecord::PutBurn(const BurnRow& row, const std::vector<AttemptRow>& attempts) {
  if (row.uuid.empty()) return {PutResult::Unchanged, "record " + path() + ": a burn needs a uuid"};
  const std::string what = "cannot write burn " + row.uuid;
  Result<PutResult> result;
  // The body needs no `again`: each write in it either finds its row missing or leaves the
  // existing one alone, so a second run cannot store anything twice.
  const auto status = InTransaction(what, [&]() -> std::string {
    Rows added = Run(kInsertBurn, BurnParams(row, true));
    if (!added.ok()) return Describe(what, added);
    if (added.changed() == 1) {
      result.value = PutResult::Added;
    } else {
      Rows completed = Run(kCompleteBurn, EndParams(row));
      if (!completed.ok()) return Describe(what, completed);
      // The row exists and has ended. Returning here also skips the attempts, so a finished burn
      // gains none.
      if (completed.changed() != 1) {
        result.value = PutResult::Unchanged;
        return "";
      }
      result.value = PutResult::Completed;
    }
    for (const AttemptRow& a : attempts) {
      // The count is not looked at: a burn that was in progress may already have some of these
      // attempts from AddAttempt(), and those are kept as they are.
      Rows r = Run(kInsertAttemptOnce, AttemptParams(row.uuid, a));
      if (!r.ok()) return Describe(what, r);
    }
    return "";
  });
  // The value may have been set before a later statement or the COMMIT failed, so it is dropped
  // and not passed on with the error.
  if (!status.ok()) return {PutResult::Unchanged, status.error};
  return result;
}

// Looks without the serial lock and reserves nothing, so another station may take the number right
// after. To claim one, use ReserveNextSerial().
Result<int> PgRecord::NextFreeSerial(int lowest) {
  const char* what = "cannot read the highest serial";
  if (auto error = Ready(what); !error.empty()) return {0, error};
  auto [next, error] = NextFree(lowest, what);
  return {next, error};
}

Result<int> PgRecord::ReserveNextSerial(const SerialHolder& holder, int lowest) {
  const char* what = "cannot reserve a serial";
  Result<int> result;
  // The reservation's time is its mark: a run cut off by a broken connection may have committed it.
  const std::string reservedAt = FormatLocalTime(std::chrono::system_clock::now());
  // reservedAt is fixed outside the body, so both runs carry the same time and the second can
  // recognise the first one's row.
  const auto status = InTransaction(what, [&](bool again) -> std::string {
    // Comes before everything else, the lookup for a rerun included, and is held until COMMIT. Two
    // stations that both read 44 as the highest would otherwise both try to insert 45.
    if (auto error = LockSerials(what); !error.empty()) return error;
    if (again) {
      Rows mine = Run("SELECT serial FROM serial_reservations WHERE station = $1 AND lane = $2 AND reserved_at = $3 "
                      "AND used = 0",
                      Params().Add(holder.station).Add(holder.lane).Add(reservedAt));
      if (!mine.ok()) return Describe(what, mine);
      // One row means that the first run's COMMIT did reach the server, and its serial is returned
      // instead of a second one being reserved. No row means it was rolled back, and the
      // reservation is made afresh below.
      if (mine.count() == 1) {
        result.value = static_cast<int>(mine.Int(0, 0));
        return "";
      }
    }
    // Read after the lock: under read committed each statement sees what was committed before it.
    auto [next, error] = NextFree(lowest, what);
    if (!error.empty()) return error;
    Rows r = Run("INSERT INTO serial_reservations(serial, station, lane, reserved_at, used) VALUES($1,$2,$3,$4,0)",
                 Params().Add(next).Add(holder.station).Add(holder.lane).Add(reservedAt));
    if (!r.ok()) return Describe(what, r);
    result.value = next;
    return "";
  });
  if (!status.ok()) return {0, status.error};
  return result;
}

// Needs no `again`: if the first run was committed after all, the second finds the serial held by
// this same holder and succeeds.
Status PgRecord::ReserveSerial(int serial, const SerialHolder& holder) {
  const std::string what = "cannot reserve serial " + std::to_string(serial);
  return InTransaction(what, [&]() -> std::string {
    if (auto error = LockSerials(what); !error.empty()) return error;
    // The lock taken above is kept, so no station that goes through it can reserve the serial
    // between this lookup and the INSERT.
    Rows held = Run("SELECT station, lane FROM serial_reservations WHERE serial = $1", Params().Add(serial));
    if (!held.ok()) return Describe(what, held);
    if (held.count() == 1) {
      // A holder is a station and a lane together: another lane of the same station is refused as
      // well. The holder's own reservation counts as success, whether or not it is used.
      if (held.Text(0, 0) == holder.station && held.Int(0, 1) == holder.lane) return "";
      return "record " + path() + ": " + what + ": reserved by " + held.Text(0, 0) + " lane " +
             std::to_string(held.Int(0, 1));
    }
    Rows r = Run("INSERT INTO serial_reservations(serial, station, lane, reserved_at, used) VALUES($1,$2,$3,$4,0)",
                 Params().Add(serial).Add(holder.station).Add(holder.lane).Add(FormatLocalTime(std::chrono::system_clock::now())));
    return r.ok() ? "" : Describe(what, r);
  });
}

// The reservation is kept with used = 1 and not deleted. That puts it out of reach of both release
// methods, which delete only rows with used = 0, and NextFree() goes on counting it.
Status PgRecord::CommitSerial(int serial, const SerialHolder& holder) {
  const std::string what = "cannot commit serial " + std::to_string(serial);
  int changed = 0;
  auto error = Single(what, "UPDATE serial_reservations SET used = 1 WHERE serial = $1 AND station = $2 AND lane = $3",
                      Params().Add(serial).Add(holder.station).Add(holder.lane), &changed);
  // No row matched: the serial is not reserved at all, or by another station or lane. Committing
  // one's own serial again still matches and passes.
  if (error.empty() && changed != 1) error = "record " + path() + ": " + what + ": not reserved by this holder";
  return {error};
}

// No count is asked for, so releasing a serial that is not reserved, is held by another or is
// already used succeeds and changes nothing. A released serial can be handed out again: if 45 was
// the highest and is not bound, the next call to NextFree() gives 45.
Status PgRecord::ReleaseSerial(int serial, const SerialHolder& holder) {
  return {Single("cannot release serial " + std::to_string(serial),
                 "DELETE FROM serial_reservations WHERE serial = $1 AND station = $2 AND lane = $3 AND used = 0",
                 Params().Add(serial).Add(holder.station).Add(holder.lane))};
}

// Covers all lanes of the station. With 45 unused on lane 1 and 46 used on lane 2, it deletes 45,
// keeps 46 and returns 1. Reservations of lanes still at work would go too, so none should be
// under way.
Result<int> PgRecord::ReleaseStationSerials(const std::string& station) {
  int changed = 0;
  auto error = Single("cannot release the station's serials",
                      "DELETE FROM serial_reservations WHERE station = $1 AND used = 0", Params().Add(station), &changed);
  return {changed, error};
}

Result<std::optional<int>> PgRecord::HighestUsedSerial() {
  const char* what = "cannot read the highest used serial";
  if (auto error = Ready(what); !error.empty()) return {std::nullopt, error};
  // ORDER BY with LIMIT 1 gives no row when no serial was used, where max() would give one row
  // holding NULL, which Int() would read as 0.
  Rows r = Run("SELECT serial FROM burns WHERE serial_used = 1 ORDER BY serial DESC LIMIT 1");
  if (!r.ok()) return {std::nullopt, Describe(what, r)};
  // Neither a value nor an error: the record was read and holds nothing. A failure always carries
  // an error text.
  if (r.count() == 0) return {};
  return {static_cast<int>(r.Int(0, 0)), ""};
}

// Uses the same query as NextFree(), so the highest bound serial shown to a caller and the one
// that new reservations start from agree.
Result<std::optional<int>> PgRecord::HighestBoundSerial() {
  const char* what = "cannot read the highest bound serial";
  if (auto error = Ready(what); !error.empty()) return {std::nullopt, error};
  Rows r = Run(HighestBoundSerialQuery());
  if (!r.ok()) return {std::nullopt, Describe(what, r)};
  if (r.count() == 0) return {};
  return {static_cast<int>(r.Int(0, 0)), ""};
}

Result<std::optional<UsedSerial>> PgRecord::SerialBinding(int serial) {
  const std::string what = "cannot read the binding of serial " + std::to_string(serial);
  if (auto error = Ready(what); !error.empty()) return {std::nullopt, error};
  Rows r = Run(SerialBindingQuery(), Params().Add(serial));
  if (!r.ok()) return {std::nullopt, Describe(what, r)};
  if (r.count() == 0) return {};
  // The columns are taken by position, so the query must give them in the order SerialUse()
  // selects: chip, start, uuid.
  return {UsedSerial{r.Text(0, 0), r.Text(0, 1), r.Text(0, 2)}, ""};
}

Result<std::optional<UsedSerial>> PgRecord::SerialUse(int serial) {
  const std::string what = "cannot read the use of serial " + std::to_string(serial);
  if (auto error = Ready(what); !error.empty()) return {std::nullopt, error};
  // Several burns may have used one serial; the one with the highest id, the latest written, is
  // returned.
  Rows r = Run("SELECT chip_id, started_at, uuid FROM burns WHERE serial = $1 AND serial_used = 1 "
               "ORDER BY id DESC LIMIT 1",
               Params().Add(serial));
  if (!r.ok()) return {std::nullopt, Describe(what, r)};
  if (r.count() == 0) return {};
  return {UsedSerial{r.Text(0, 0), r.Text(0, 1), r.Text(0, 2)}, ""};
}

Result<std::optional<ChipBurn>> PgRecord::LastBurnOfChip(const std::string& chipId) {
  const std::string what = "cannot read the burns of chip " + chipId;
  if (auto error = Ready(what); !error.empty()) return {std::nullopt, error};
  // Burns that did not use a serial are passed over, so a later failed try does not hide the
  // chip's last serial.
  Rows r = Run("SELECT started_at, serial FROM burns WHERE chip_id = $1 AND serial_used = 1 ORDER BY id DESC LIMIT 1",
               Params().Add(chipId));
  if (!r.ok()) return {std::nullopt, Describe(what, r)};
  if (r.count() == 0) return {};
  return {ChipBurn{r.Text(0, 0), static_cast<int>(r.Int(0, 1))}, ""};
}

// Builds the statement from the conditions that are set, newest burn first. With only a station
// and a limit of 50 it ends in "AND b.station = $1 ORDER BY b.id DESC LIMIT $2", with the station
// and 50 as values.
Result<std::vector<BurnEntry>> PgRecord::Query(const QueryFilter& filter) {
  const char* what = "cannot read burns";
  if (auto error = Ready(what); !error.empty()) return {{}, error};
  // Only the shape of the statement depends on the filter; its values are parameters.
  std::string sql = std::string("SELECT ") + kEntryColumns + " FROM burns b WHERE true";
  Params p;
  int n = 0;
  // Each call uses up a number, so each must be paired with exactly one p.Add(), in the same
  // order. The lines below keep the two together with a comma, which puts both under the `if`.
  const auto next = [&n] { return "$" + std::to_string(++n); };
  if (filter.serial) sql += " AND b.serial = " + next(), p.Add(*filter.serial);
  if (filter.chipId) sql += " AND b.chip_id = " + next(), p.Add(*filter.chipId);
  // Times compare as text, byte by byte, whatever the database's collation.
  if (filter.since) sql += " AND b.started_at COLLATE \"C\" >= " + next(), p.Add(*filter.since);
  if (filter.station) sql += " AND b.station = " + next(), p.Add(*filter.station);
  if (filter.lane) sql += " AND b.lane = " + next(), p.Add(*filter.lane);
  // An empty list means any outcome. It has to be skipped, as "IN ()" is a syntax error in
  // PostgreSQL.
  if (!filter.outcomes.empty()) {
    sql += " AND b.outcome IN (";
    for (std::size_t k = 0; k < filter.outcomes.size(); ++k) {
      sql += (k ? ", " : "") + next();
      p.Add(std::string(OutcomeText(filter.outcomes[k])));
    }
    sql += ")";
  }
  // For reading page by page: pass the lowest id of the page before. Unlike an offset, this
  // neither repeats nor skips burns when new ones are added meanwhile.
  if (filter.beforeId) sql += " AND b.id < " + next(), p.Add(*filter.beforeId);
  sql += " ORDER BY b.id DESC LIMIT " + next();
  // PostgreSQL refuses a negative LIMIT, so one is sent as 0 and the answer is an empty list.
  p.Add(filter.limit < 0 ? 0 : filter.limit);

  Rows r = Run(sql, p);
  if (!r.ok()) return {{}, Describe(what, r)};
  Result<std::vector<BurnEntry>> result;
  for (int i = 0; i < r.count(); ++i) result.value.push_back(ReadEntry(r, i));
  return result;
}

Result<std::vector<AttemptRow>> PgRecord::Attempts(const std::string& uuid) {
  const std::string what = "cannot read the attempts of burn " + uuid;
  if (auto error = Ready(what); !error.empty()) return {{}, error};
  // Ordered by id, the order in which the attempts were written. An unknown uuid gives an empty
  // list and no error.
  Rows r = Run("SELECT image, attempt, started_at, duration_ms, result, error_line FROM attempts "
               "WHERE burn_uuid = $1 ORDER BY id",
               Params().Add(uuid));
  if (!r.ok()) return {{}, Describe(what, r)};
  Result<std::vector<AttemptRow>> result;
  for (int i = 0; i < r.count(); ++i) {
    AttemptRow a;
    a.image = r.Text(i, 0);
    a.attempt = static_cast<int>(r.Int(i, 1));
    a.startedAt = r.Text(i, 2);
    a.durationMs = r.Int(i, 3);
    a.result = r.Text(i, 4);
    a.errorLine = r.Text(i, 5);
    result.value.push_back(std::move(a));
  }
  return result;
}

Status PgRecord::AddLabel(const LabelRow& l) {
  const std::string what = "cannot add a label to burn " + l.burnUuid;
  // A label may be printed again quite properly, so there is no conflict clause to absorb a
  // repeat. The transaction is used for its `again` flag, which tells a repeated write from a real
  // second print.
  std::string error = InTransaction(what, [&](bool again) -> std::string {
    if (again) {
      // Cut off by a broken connection, the first run may have written this very print.
      Rows there = Run("SELECT 1 FROM labels WHERE burn_uuid = $1 AND printed_at = $2 AND element_string = $3 AND reprint = $4",
                       Params().Add(l.burnUuid).Add(l.printedAt).Add(l.elementString).Add(l.reprint));
      if (!there.ok()) return Describe(what, there);
      // The first run's COMMIT arrived, so adding the row again would record one print as two.
      if (there.count() > 0) return "";
    }
    Rows r = Run("INSERT INTO labels(burn_uuid, printed_at, element_string, printed, printer, reason, reprint) "
                 "VALUES($1,$2,$3,$4,$5,$6,$7)",
                 Params().Add(l.burnUuid).Add(l.printedAt).Add(l.elementString).Add(l.printed)
                     .Add(l.printer).Add(l.reason).Add(l.reprint));
    return r.ok() ? "" : Describe(what, r);
  }).error;
  // Name the broken reference as SQLite does, so that both back ends read alike.
  if (!error.empty() && error.find("foreign key") != std::string::npos) error += " (FOREIGN KEY)";
  return {error};
}

Result<std::vector<LabelRow>> PgRecord::Labels(const std::string& uuid) {
  const std::string what = "cannot read the labels of burn " + uuid;
  if (auto error = Ready(what); !error.empty()) return {{}, error};
  Rows r = Run("SELECT printed_at, element_string, printed, printer, reason, reprint FROM labels "
               "WHERE burn_uuid = $1 ORDER BY id",
               Params().Add(uuid));
  if (!r.ok()) return {{}, Describe(what, r)};
  Result<std::vector<LabelRow>> result;
  for (int i = 0; i < r.count(); ++i) {
    LabelRow l;
    // Not selected, since every row matched this uuid.
    l.burnUuid = uuid;
    l.printedAt = r.Text(i, 0);
    l.elementString = r.Text(i, 1);
    l.printed = r.Int(i, 2) != 0;
    l.printer = r.Text(i, 3);
    l.reason = r.Text(i, 4);
    l.reprint = r.Int(i, 5) != 0;
    result.value.push_back(std::move(l));
  }
  return result;
}

// Collects six lists, each by a query of its own and outside a transaction, so burns written
// meanwhile may show in a later list and not in an earlier one. The first query that fails ends
// the check, and no partial report is returned.
Result<CheckReport> PgRecord::Check() {
  if (auto error = Ready("cannot check the record"); !error.empty()) return {{}, error};
  Result<CheckReport> result;
  // Takes apart what string_agg joined: "A,B" gives A and B, and a text without a comma gives
  // itself. It relies on chip IDs not containing a comma.
  const auto split = [](const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
      out.push_back(list.substr(start, comma - start));
    }
    out.push_back(list.substr(start));
    return out;
  };
  {
    // Lists serials found on more than one chip. The same chip burned twice with serial 7 counts
    // as one and is not listed; chips A and B both with serial 7 are. Rows without a chip ID are
    // left out, as they cannot show a conflict.
    Rows r = Run("SELECT serial, string_agg(DISTINCT chip_id, ',') FROM burns "
                 "WHERE (serial_used = 1 OR encoded_id <> '') AND chip_id <> '' GROUP BY serial HAVING count(DISTINCT chip_id) > 1 ORDER BY serial");
    if (!r.ok()) return {{}, Describe("cannot check serials", r)};
    for (int i = 0; i < r.count(); ++i) result.value.serials.push_back({static_cast<int>(r.Int(i, 0)), split(r.Text(i, 1))});
  }
  {
    // Here only verified burns count, so an encoded ID that a failed burn left behind raises no
    // conflict.
    Rows r = Run("SELECT encoded_id, string_agg(DISTINCT chip_id, ',') FROM burns "
                 "WHERE outcome = 'verified' AND encoded_id <> '' "
                 "GROUP BY encoded_id HAVING count(DISTINCT chip_id) > 1 ORDER BY encoded_id");
    if (!r.ok()) return {{}, Describe("cannot check encoded IDs", r)};
    for (int i = 0; i < r.count(); ++i) result.value.encodedIds.push_back({r.Text(i, 0), split(r.Text(i, 1))});
  }
  {
    Rows r = Run(std::string("SELECT ") + kEntryColumns + " FROM burns b WHERE b.outcome = 'interrupted' ORDER BY b.id DESC");
    if (!r.ok()) return {{}, Describe("cannot list interrupted burns", r)};
    for (int i = 0; i < r.count(); ++i) result.value.interrupted.push_back(ReadEntry(r, i));
  }
  {
    // Derived from what every row holds already: encoded ID issued, serial not used, failed.
    Rows r = Run(SkippedSerialsQuery());
    if (!r.ok()) return {{}, Describe("cannot list skipped serials", r)};
    for (int i = 0; i < r.count(); ++i) result.value.skippedSerials.push_back(static_cast<int>(r.Int(i, 0)));
  }
  {
    Rows r = Run(ReworkedChipsQuery());
    if (!r.ok()) return {{}, Describe("cannot list reworked chips", r)};
    for (int i = 0; i < r.count(); ++i) AddReworked(result.value.reworkedChips, r.Text(i, 0), static_cast<int>(r.Int(i, 1)));
  }
  {
    // Kept apart from the interrupted burns, because on a shared record these may be running at
    // another station right now.
    Rows r = Run(std::string("SELECT ") + kEntryColumns + " FROM burns b WHERE b.outcome = 'in-progress' ORDER BY b.id DESC");
    if (!r.ok()) return {{}, Describe("cannot list burns in progress", r)};
    for (int i = 0; i < r.count(); ++i) result.value.inProgress.push_back(ReadEntry(r, i));
  }
  return result;
}

Result<DayCounts> PgRecord::TodayCounts(const std::string& station, std::chrono::system_clock::time_point now) {
  const char* what = "cannot count today's burns";
  if (auto error = Ready(what); !error.empty()) return {{}, error};
  // started_at is local time, so its first ten characters are the station's local date.
  const std::string today = LocalDate(now);
  // The range covers one day without parsing any time. Printable ASCII sorts below \x7f, so the
  // date followed by any time lies under the upper bound, while the next day already differs
  // within the first ten characters and lies above it. This holds for byte order, hence the "C"
  // collation on both comparisons.
  Rows r = Run("SELECT outcome, count(*) FROM burns WHERE station = $1 AND started_at COLLATE \"C\" >= $2 "
               "AND started_at COLLATE \"C\" < $3 GROUP BY outcome",
               Params().Add(station).Add(today).Add(today + "\x7f"));
  if (!r.ok()) return {{}, Describe(what, r)};
  Result<DayCounts> result;
  for (int i = 0; i < r.count(); ++i) {
    const int n = static_cast<int>(r.Int(i, 1));
    // An outcome this program cannot parse is taken as Interrupted and so falls to `default`,
    // counted as failed and not dropped.
    switch (ParseOutcome(r.Text(i, 0)).value_or(Outcome::Interrupted)) {
      case Outcome::Verified: result.value.verified += n; break;
      case Outcome::NotVerified: result.value.notVerified += n; break;
      // Not decided yet, so it is in none of the three counts.
      case Outcome::InProgress: break;
      default: result.value.failed += n; break;
    }
  }
  return result;
}

Result<int> PgRecord::Version() {
  // to_regclass gives NULL for a table that does not exist. Selecting from it directly would be an
  // error, and inside Migrate() that would abort the whole transaction.
  Rows table = Run("SELECT to_regclass('migrations') IS NOT NULL");
  if (!table.ok() || table.count() != 1) return {0, Describe("cannot read the schema version", table)};
  if (table.Text(0, 0) != "t") return {0, ""};
  // max() over an empty table is one row holding NULL, which coalesce turns into version 0.
  Rows r = Run("SELECT coalesce(max(version), 0) FROM migrations");
  if (!r.ok() || r.count() != 1) return {0, Describe("cannot read the schema version", r)};
  return {static_cast<int>(r.Int(0, 0)), ""};
}

std::string PgRecord::Migrate() {
  // PostgreSQL can roll back changes to tables, so all steps and their version rows are committed
  // together or not at all. A second run after a broken connection needs no flag: it reads the
  // version again and skips what is already there.
  const auto status = InTransaction("cannot bring the schema up to date", [&]() -> std::string {
    // Stations starting at once queue here; the ones after the first find the work done.
    Rows lock = Run("SELECT pg_advisory_xact_lock($1)", Params().Add(kMigrationLockKey));
    if (!lock.ok()) return Describe("cannot take the migration lock", lock);
    // Must come after the lock. A station that waited then sees the version the one before it
    // committed; read earlier, the old version would make it apply the same steps again.
    const auto version = Version();
    if (!version.ok()) return version.error;
    // A newer program may have changed the tables in ways this one does not know, so it refuses to
    // open the record and leaves it as it is.
    if (version.value > kSchemaVersion) {
      return "record " + path() + ": schema version " + std::to_string(version.value) + " is newer than this program's (" +
             std::to_string(kSchemaVersion) + ")";
    }
    for (const auto& m : Migrations()) {
      // With the database at 3 and steps up to 5, steps 4 and 5 are run. They are applied in the
      // order of the list, which therefore has to ascend.
      if (m.version <= version.value) continue;
      const std::string what = "migration to version " + std::to_string(m.version);
      // Each statement is sent on its own, as PQexecParams does not accept several in one text.
      for (const std::string& sql : MigrationSql(m, Dialect::Postgres)) {
        Rows r = Run(sql);
        if (!r.ok()) return Describe(what, r);
      }
      // Written in the same transaction as the step it records, so the version cannot run ahead of
      // the tables or lag behind them.
      Rows note = Run("INSERT INTO migrations(version, applied_at) VALUES($1, $2)",
                      Params().Add(m.version).Add(FormatLocalTime(std::chrono::system_clock::now())));
      if (!note.ok()) return Describe(what, note);
    }
    return "";
  });
  return status.error;
}

}  // namespace

Result<std::unique_ptr<Record>> OpenUrl(const std::string& url, const OpenOptions& options) {
  Result<std::unique_ptr<Record>> result;
  const std::string where = RedactUrl(url);
  if (!IsDatabaseUrl(url)) {
    result.error = "record " + where + ": not a postgresql:// URI";
    return result;
  }
  const std::int64_t busyMs = options.busyTimeout.count();
  const bool readOnly = options.readOnly;
  // The callback captures by value, so it does not depend on the locals of this function and can
  // still be called after it has returned.
  auto [link, connectError] = PgConnection::Connect(
      url, where, options.busyTimeout, !readOnly, options.reconnect, [busyMs, readOnly, where](PGconn* conn) {
        auto failed = SetUpSession(conn, busyMs, readOnly);
        // An empty text means success and is passed on unchanged; adding the prefix to it would
        // turn it into an error.
        return failed.empty() ? failed : "record " + where + ": " + failed;
      });
  if (!link) {
    result.error = connectError;
    return result;
  }
  auto rec = std::make_unique<PgRecord>(std::move(link), where);
  // A read-only session cannot migrate, so the version has to match exactly. An empty database
  // counts as version 0 and is reported as older. A writing session brings an older schema up to
  // date instead.
  if (options.readOnly) {
    const auto version = rec->Version();
    if (!version.ok()) {
      result.error = version.error;
      return result;
    }
    if (version.value != kSchemaVersion) {
      result.error = "record " + where + ": schema version " + std::to_string(version.value) +
                     (version.value > kSchemaVersion ? " is newer than this program's (" : " is older than this program's (") +
                     std::to_string(kSchemaVersion) + ")";
      return result;
    }
  } else if (auto error = rec->Migrate(); !error.empty()) {
    result.error = error;
    return result;
  }
  // Set last, so that a result with an error never carries a record.
  result.value = std::move(rec);
  return result;
}

}  // namespace pelmo::record
