// The production record, written once over a database of either dialect: every statement here
// runs on SQLite and on PostgreSQL alike, with the few texts that differ taken from the dialect.
// Rows are written and read by the column names of columns.cpp.
#include "record/store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <type_traits>
#include <utility>

#include "record/columns.h"
#include "record/identity.h"
#include "record/schema.h"

namespace pelmo::record {
namespace {

using Step = Statement::Step;

constexpr const char* kCompatibleKey = "compatible_version";

// A serial is bound to a chip from the moment the server issued its encoded ID for that chip.
// Written as the partial indexes of "records check" are, so that their queries read them.
#define PELMO_BOUND "(serial_used = 1 OR encoded_id <> '')"
// A serial outside the range (an old import, a hand-edited row) is never a number to count from.
const std::string kInRange = "serial BETWEEN " + std::to_string(kFirstSerial) + " AND " + std::to_string(kLastSerial);

template <typename Row>
FieldValue ReadValue(const Statement& s, const Field<Row>& f) {
  if (s.IsNull(f.name)) return {true, 0, {}};
  switch (f.type) {
    case ColumnType::Text:
    case ColumnType::OptText: return {false, 0, s.Text(f.name)};
    default: return {false, s.Int(f.name), {}};
  }
}

template <typename Row>
void BindValue(Statement& s, const Field<Row>& f, const Row& row) {
  const FieldValue v = f.get(row);
  if (v.null) s.BindNull(f.name);
  else if (f.type == ColumnType::Text || f.type == ColumnType::OptText) s.Bind(f.name, v.text);
  else s.Bind(f.name, v.number);
}

template <typename Row>
Row ReadRow(const Statement& s, std::span<const Field<Row>> fields) {
  Row row{};
  for (const auto& f : fields) {
    if (f.set) f.set(row, ReadValue(s, f));
  }
  return row;
}

// "INSERT INTO table(a, b) VALUES(:a, :b)" over the stored fields.
template <typename Row>
std::string InsertSql(const char* table, std::span<const Field<Row>> fields) {
  std::string names, values;
  for (const auto& f : fields) {
    if (f.role != FieldRole::Stored) continue;
    names += (names.empty() ? "" : ", ") + std::string(f.name);
    values += (values.empty() ? ":" : ", :") + std::string(f.name);
  }
  return std::string("INSERT INTO ") + table + "(" + names + ") VALUES(" + values + ")";
}

// "SELECT a, b FROM table" over the stored fields that have a reader.
template <typename Row>
std::string SelectSql(const char* table, std::span<const Field<Row>> fields) {
  std::string names;
  for (const auto& f : fields) {
    if (f.role == FieldRole::Stored && f.set) names += (names.empty() ? "" : ", ") + std::string(f.name);
  }
  return "SELECT " + names + " FROM " + table;
}

class Store final : public Record {
 public:
  Store(std::unique_ptr<Database> db, std::string where, bool shared, int version)
      : Record(std::move(where)),
        m_db(std::move(db)),
        m_shared(shared),
        m_keepsFindings(version >= 8),
        m_hasHeartbeats(version >= 11),
        // From version 10 a request for the encoded ID holds its serial for the chip until the
        // server's answer is known; a record before it has no such rows.
        m_held(version >= 10 ? "(serial_used = 1 OR encoded_id <> '' OR id_requested = 1)" : PELMO_BOUND) {
    BuildStatements(version);
  }

  [[nodiscard]] bool shared() const override { return m_shared; }
  [[nodiscard]] const DialectSql& sql() const override { return m_db->sql(); }
  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override {
    if (auto why = m_db->Ready(); !why.empty()) return {nullptr, Message("cannot read", why)};
    return {m_db->Prepare(sql), ""};
  }
  [[nodiscard]] std::string Unconfirmed() const override { return m_db->Unconfirmed(); }
  Status Confirm() override {
    const char* what = "writes are not confirmed";
    if (auto error = m_db->Ready(); !error.empty()) return {Message(what, error)};
    if (auto error = m_db->Confirm(); !error.empty()) return {Message(what, error)};
    return {};
  }
  Status BeginBurn(const BurnRow& row) override;
  Status AddAttempt(const std::string& uuid, const AttemptRow& attempt) override;
  Status NoteIdentity(const std::string& uuid, const std::string& chipId, int serial, const std::string& encodedId) override;
  Status NoteIdRequest(const std::string& uuid, bool requested) override;
  Status MarkSerialUsed(const std::string& uuid) override;
  Status FinishBurn(const BurnRow& row) override;
  Result<int> MarkInterrupted(const std::string& station) override;
  Result<PutResult> PutBurn(const BurnRow& row, const std::vector<AttemptRow>& attempts) override;
  Status AddLabel(const LabelRow& label) override;
  Status Beat(const Heartbeat& beat) override;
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
  Result<std::optional<ChipSerial>> SerialOfChip(const std::string& chipId) override;
  Result<std::optional<RunningBurn>> ChipBurningElsewhere(const std::string& chipId, const std::string& station,
                                                          std::chrono::system_clock::time_point beatSince) override;
  Result<std::vector<BurnEntry>> Query(const QueryFilter& filter) override;
  Result<std::vector<AttemptRow>> Attempts(const std::string& uuid) override;
  Result<std::vector<LabelRow>> Labels(const std::string& uuid) override;
  Result<CheckReport> Check() override;
  Result<DayCounts> TodayCounts(const std::string& station, std::chrono::system_clock::time_point now) override;

 private:
  void BuildStatements(int version);

  std::string Message(std::string_view what, const std::string& why) const {
    std::string text = "record " + path() + ": " + std::string(what) + ": " + why;
    // Name a broken reference in the same words on both databases.
    if (why.find("foreign key") != std::string::npos) text += " (FOREIGN KEY)";
    return text;
  }
  std::string Fail(std::string_view what, const Statement& s) const { return Message(what, s.Error()); }

  // Runs `body` in a write transaction; any error rolls everything back. A transaction that a
  // broken connection cut off (its commit may or may not have reached the server) is run once
  // more on the connection opened again; a body that takes a bool is told it runs again, so that
  // it first looks up what the first run may have written. Every write is idempotent that way.
  template <typename Body>
  Status Write(std::string_view what, Body body, Transaction::Kind kind = Transaction::Kind::Write) {
    if (auto error = m_db->Ready(); !error.empty()) return {Message(what, error)};
    Status status = WriteOnce(what, body, false, kind);
    if (status.ok() || !m_db->Reopened()) return status;
    return WriteOnce(what, body, true, kind);
  }
  // A write whose body changes the record by one statement (what it reads after that only words
  // an error): that statement may be its own transaction. Run again as Write runs a transaction.
  template <typename Body>
  Status WriteStatement(std::string_view what, Body body) {
    return Write(what, std::move(body), Transaction::Kind::Statement);
  }
  template <typename Body>
  Status WriteOnce(std::string_view what, Body& body, bool again, Transaction::Kind kind) {
    Transaction t(*m_db);
    if (auto error = t.Begin(kind); !error.empty()) return {Message(what, error)};
    std::string error;
    if constexpr (std::is_invocable_v<Body&, bool>) error = body(again);
    else error = body();
    if (!error.empty()) return {error};
    if (auto failed = t.Commit(); !failed.empty()) return {Message(what, failed)};
    return {};
  }

  // Runs one statement of a write on its own; its changes, or the error.
  std::pair<int, std::string> Change(std::string_view what, Statement& s) {
    if (!s.Run()) return {0, Fail(what, s)};
    return {s.Changes(), ""};
  }

  // A statement for reading, once the connection is there; nullptr and the error when it is not.
  std::unique_ptr<Statement> Read(const std::string& sql, std::string& error, std::string_view what) {
    if (auto why = m_db->Ready(); !why.empty()) {
      error = Message(what, why);
      return nullptr;
    }
    return m_db->Prepare(sql);
  }

  // Reads every row of `s` with `each`; "" or the error.
  template <typename Each>
  std::string EachRow(Statement& s, std::string_view what, Each each) {
    Step step;
    while ((step = s.Next()) == Step::Row) each(s);
    return step == Step::Done ? "" : Fail(what, s);
  }

  std::string InsertBurn(const BurnRow& row, std::string_view what, int& changed);
  std::string CompleteBurn(const BurnRow& row, std::string_view what, int& changed);
  std::string InsertAttempt(const std::string& uuid, const AttemptRow& attempt, bool ifNew);
  std::pair<int, std::string> NextFree(int lowest, std::string_view what);
  std::string LockSerials(std::string_view what);
  std::string ReserveFor(int serial, const SerialHolder& holder, const std::string& reservedAt, std::string_view what);
  Result<std::vector<BurnEntry>> Entries(const std::string& where, std::string_view what);
  /// Runs one statement over a station's rows (`:station`); the rows it changed.
  Result<int> ChangeOfStation(const char* what, const char* sql, const std::string& station);
  /// The rows of `table` that belong to one burn, in the order they were written.
  template <typename Row>
  Result<std::vector<Row>> RowsOfBurn(const char* table, std::span<const Field<Row>> fields, const std::string& uuid);
  std::string Instant(const std::string& column) const { return FillSql(m_db->sql().instantMs, column); }
  /// The keys of one question of "records check" that may be held twice, as a subquery: the
  /// ones the record keeps (check_findings), or, in a record older than that table, the keys
  /// that more than one of the rows `where` picks hold.
  std::string KeysHeldTwice(const char* question, const char* column, const char* where) const;

  std::unique_ptr<Database> m_db;
  bool m_shared;
  bool m_keepsFindings;        // the record keeps the keys held twice (schema version 8)
  bool m_hasHeartbeats;        // stations write their heartbeat into it (schema version 11)
  std::string m_held;          // the rows that hold their serial for their chip: bound, or asked for
  std::string m_entryColumns;  // the select list of a BurnEntry, over "burns b"
  std::string m_insertBurn;
  std::string m_completeBurn;  // ends with "WHERE uuid = :uuid AND outcome = 'in-progress'"
  std::string m_insertAttempt;
};

void Store::BuildStatements(int version) {
  const DialectSql& d = m_db->sql();
  for (const BurnField& f : BurnFields()) {
    std::string column;
    if (f.role == FieldRole::Derived) {
      // The two fields a listing shows that no column holds.
      column = std::string(f.name) == "attempts"
                   ? "(SELECT count(*) FROM attempts a WHERE a.burn_uuid = b.uuid)"
                   : "(" + Instant("b.ended_at") + ") - (" + Instant("b.started_at") + ")";
    } else if (f.since > version) {
      // A record of an older version is read as its migration would fill the column.
      column = f.defaultValue ? f.defaultValue : "NULL";
    } else {
      column = "b." + std::string(f.name);
    }
    m_entryColumns += (m_entryColumns.empty() ? "" : ", ") + column + " AS " + f.name;
  }
  m_insertBurn = InsertSql("burns", BurnFields()) + " ON CONFLICT (uuid) DO NOTHING";
  std::string sets;
  for (const BurnField& f : BurnFields()) {
    if (f.role != FieldRole::Stored || f.onEnd == BurnField::OnEnd::Keep) continue;
    const std::string name = f.name;
    sets += (sets.empty() ? "" : ", ") + name + " = " +
            (f.onEnd == BurnField::OnEnd::Raise ? std::string(d.greatest) + "(" + name + ", :" + name + ")" : ":" + name);
  }
  m_completeBurn = "UPDATE burns SET " + sets + " WHERE uuid = :uuid AND outcome = 'in-progress'";
  m_insertAttempt = InsertSql("attempts", AttemptFields());
}

std::string Store::InsertBurn(const BurnRow& row, std::string_view what, int& changed) {
  auto s = m_db->Prepare(m_insertBurn);
  BurnEntry entry;
  entry.row = row;
  for (const BurnField& f : BurnFields()) {
    if (f.role == FieldRole::Stored) BindValue(*s, f, entry);
  }
  std::string error;
  std::tie(changed, error) = Change(what, *s);
  return error;
}

std::string Store::CompleteBurn(const BurnRow& row, std::string_view what, int& changed) {
  auto s = m_db->Prepare(m_completeBurn);
  BurnEntry entry;
  entry.row = row;
  for (const BurnField& f : BurnFields()) {
    if (f.role == FieldRole::Stored && (f.onEnd != BurnField::OnEnd::Keep || std::string_view(f.name) == "uuid")) {
      BindValue(*s, f, entry);
    }
  }
  std::string error;
  std::tie(changed, error) = Change(what, *s);
  return error;
}

std::string Store::InsertAttempt(const std::string& uuid, const AttemptRow& attempt, bool ifNew) {
  auto s = m_db->Prepare(m_insertAttempt + (ifNew ? " ON CONFLICT DO NOTHING" : ""));
  for (const AttemptField& f : AttemptFields()) {
    if (f.get) BindValue(*s, f, attempt);
    else s->Bind(f.name, uuid);  // the burn it belongs to
  }
  return Change("cannot add an attempt to burn " + uuid, *s).second;
}

Status Store::BeginBurn(const BurnRow& row) {
  if (row.uuid.empty()) return {"record " + path() + ": a burn needs a uuid"};
  const std::string what = "cannot begin burn " + row.uuid;
  // Whatever the row says of its end, a burn begins in progress.
  BurnRow begun = row;
  begun.endedAt.clear();
  begun.outcome = Outcome::InProgress;
  begun.failureStep.clear();
  begun.failureCode.clear();
  begun.failureReason.clear();
  begun.readBack.clear();
  begun.nextSerial.reset();
  begun.serialUsed = false;
  return WriteStatement(what, [&](bool again) -> std::string {
    int changed = 0;
    if (auto error = InsertBurn(begun, what, changed); !error.empty()) return error;
    // Run again, the uuid (random, this station's) is there by the first run.
    return changed == 1 || again ? "" : Message(what, "UNIQUE: a burn with this uuid exists");
  });
}

Status Store::AddAttempt(const std::string& uuid, const AttemptRow& attempt) {
  // Run again, the attempt (by its image and number) may be there by the first run.
  return WriteStatement("cannot add an attempt to burn " + uuid,
                        [&](bool again) { return InsertAttempt(uuid, attempt, again); });
}

Status Store::NoteIdRequest(const std::string& uuid, bool requested) {
  const std::string what = "cannot note the encoded-ID request of burn " + uuid;
  return WriteStatement(what, [&]() -> std::string {
    auto s = m_db->Prepare("UPDATE burns SET id_requested = :requested WHERE uuid = :uuid AND outcome = 'in-progress'");
    s->Bind("requested", requested ? 1 : 0).Bind("uuid", uuid);
    const auto [changed, error] = Change(what, *s);
    if (!error.empty()) return error;
    return changed == 1 ? "" : Message(what, "no such burn in progress");
  });
}

Status Store::NoteIdentity(const std::string& uuid, const std::string& chipId, int serial, const std::string& encodedId) {
  const std::string what = "cannot note the identity of burn " + uuid;
  return WriteStatement(what, [&]() -> std::string {
    auto s = m_db->Prepare(
        "UPDATE burns SET chip_id = coalesce(nullif(:chip_id, ''), chip_id), serial = :serial, "
        "encoded_id = coalesce(nullif(:encoded_id, ''), encoded_id) WHERE uuid = :uuid AND outcome = 'in-progress'");
    s->Bind("chip_id", chipId).Bind("serial", serial).Bind("encoded_id", encodedId).Bind("uuid", uuid);
    const auto [changed, error] = Change(what, *s);
    if (!error.empty()) return error;
    return changed == 1 ? "" : Message(what, "no such burn in progress");
  });
}

Status Store::MarkSerialUsed(const std::string& uuid) {
  const std::string what = "cannot mark the serial of burn " + uuid + " used";
  return WriteStatement(what, [&]() -> std::string {
    auto s = m_db->Prepare("UPDATE burns SET serial_used = 1 WHERE uuid = :uuid");
    s->Bind("uuid", uuid);
    const auto [changed, error] = Change(what, *s);
    if (!error.empty()) return error;
    return changed == 1 ? "" : Message(what, "no such burn");
  });
}

Status Store::FinishBurn(const BurnRow& row) {
  const std::string what = "cannot finish burn " + row.uuid;
  if (row.outcome == Outcome::InProgress) return {Message(what, "a finished burn needs an outcome")};
  return WriteStatement(what, [&](bool again) -> std::string {
    int changed = 0;
    if (auto error = CompleteBurn(row, what, changed); !error.empty()) return error;
    if (changed == 1) return "";
    auto exists = m_db->Prepare("SELECT outcome, coalesce(ended_at, '') AS ended_at FROM burns WHERE uuid = :uuid");
    exists->Bind("uuid", row.uuid);
    const Step step = exists->Next();
    // Run again: the first run wrote this very end.
    if (step == Step::Row && again && exists->Text("outcome") == OutcomeText(row.outcome) &&
        exists->Text("ended_at") == row.endedAt) {
      return "";
    }
    if (step == Step::Row) return Message(what, "it has already ended (" + exists->Text("outcome") + ")");
    return step == Step::Done ? Message(what, "no such burn") : Fail(what, *exists);
  });
}

Result<int> Store::ChangeOfStation(const char* what, const char* sql, const std::string& station) {
  int changed = 0;
  const auto status = WriteStatement(what, [&]() -> std::string {
    auto s = m_db->Prepare(sql);
    s->Bind("station", station);
    std::string error;
    std::tie(changed, error) = Change(what, *s);
    return error;
  });
  return {status.ok() ? changed : 0, status.error};
}

Result<int> Store::MarkInterrupted(const std::string& station) {
  return ChangeOfStation("cannot mark interrupted burns",
                         "UPDATE burns SET outcome = 'interrupted' WHERE station = :station AND outcome = 'in-progress'",
                         station);
}

Result<PutResult> Store::PutBurn(const BurnRow& row, const std::vector<AttemptRow>& attempts) {
  if (row.uuid.empty()) return {PutResult::Unchanged, "record " + path() + ": a burn needs a uuid"};
  const std::string what = "cannot write burn " + row.uuid;
  PutResult put = PutResult::Unchanged;
  const auto status = Write(what, [&]() -> std::string {
    int changed = 0;
    if (auto error = InsertBurn(row, what, changed); !error.empty()) return error;
    if (changed == 1) {
      put = PutResult::Added;
    } else {
      // Only a burn still in progress takes the end kept elsewhere; an ended one stays.
      if (auto error = CompleteBurn(row, what, changed); !error.empty()) return error;
      if (changed != 1) return "";
      put = PutResult::Completed;
    }
    for (const AttemptRow& a : attempts) {
      if (auto error = InsertAttempt(row.uuid, a, true); !error.empty()) return error;
    }
    return "";
  });
  if (!status.ok()) return {PutResult::Unchanged, status.error};
  return {put, ""};
}

Status Store::AddLabel(const LabelRow& label) {
  const std::string what = "cannot add a label to burn " + label.burnUuid;
  return Write(what, [&](bool again) -> std::string {
    if (again) {
      // The first run may have written this very print.
      auto there = m_db->Prepare(
          "SELECT 1 AS found FROM labels WHERE burn_uuid = :burn_uuid AND printed_at = :printed_at "
          "AND element_string = :element_string AND reprint = :reprint");
      there->Bind("burn_uuid", label.burnUuid).Bind("printed_at", label.printedAt);
      there->Bind("element_string", label.elementString).Bind("reprint", label.reprint);
      const Step step = there->Next();
      if (step == Step::Row) return "";
      if (step != Step::Done) return Fail(what, *there);
    }
    auto s = m_db->Prepare(InsertSql("labels", LabelFields()));
    for (const LabelField& f : LabelFields()) BindValue(*s, f, label);
    return Change(what, *s).second;
  });
}

Status Store::Beat(const Heartbeat& beat) {
  const std::string what = "cannot write the heartbeat of " + beat.station;
  std::string lanes;
  for (std::size_t i = 0; i < beat.laneNames.size(); ++i) lanes += (i ? "\t" : "") + beat.laneNames[i];
  // Run again after a broken connection, it writes the same row once more: nothing to look up.
  return WriteStatement(what, [&]() -> std::string {
    auto s = m_db->Prepare(
        "INSERT INTO station_heartbeats(station, name, lane_names, lanes, beat_at, program_version) "
        "VALUES (:station, :name, :lane_names, :lanes, :beat_at, :program_version) ON CONFLICT (station) DO UPDATE SET "
        "name = excluded.name, lane_names = excluded.lane_names, lanes = excluded.lanes, beat_at = excluded.beat_at, "
        "program_version = excluded.program_version");
    s->Bind("station", beat.station).Bind("name", beat.name).Bind("lane_names", lanes);
    s->Bind("lanes", static_cast<std::int64_t>(std::max<std::size_t>(1, beat.laneNames.size())));
    s->Bind("beat_at", beat.beatAt).Bind("program_version", beat.programVersion);
    return Change(what, *s).second;
  });
}

// --- line-wide serials ---

std::string Store::LockSerials(std::string_view what) {
  if (!*m_db->sql().lockSerials) return {};
  auto s = m_db->Prepare(m_db->sql().lockSerials);
  return EachRow(*s, what, [](const Statement&) {});
}

std::pair<int, std::string> Store::NextFree(int lowest, std::string_view what) {
  // Both sides walk an index from the top.
  auto s = m_db->Prepare(std::string("SELECT ") + m_db->sql().greatest +
                         "(coalesce((SELECT serial FROM burns WHERE " + kInRange + " AND " + m_held +
                         " ORDER BY serial DESC LIMIT 1), 0), "
                         "coalesce((SELECT max(serial) FROM serial_reservations WHERE " + kInRange + "), 0)) AS top");
  if (s->Next() != Step::Row) return {0, Fail(what, *s)};
  return {std::max(static_cast<int>(s->Int("top")) + 1, lowest), ""};
}

std::string Store::ReserveFor(int serial, const SerialHolder& holder, const std::string& reservedAt,
                              std::string_view what) {
  auto s = m_db->Prepare(
      "INSERT INTO serial_reservations(serial, station, lane, reserved_at, used) VALUES(:serial, :station, :lane, :at, 0)");
  s->Bind("serial", serial).Bind("station", holder.station).Bind("lane", holder.lane).Bind("at", reservedAt);
  return Change(what, *s).second;
}

Result<int> Store::NextFreeSerial(int lowest) {
  const char* what = "cannot read the highest serial";
  if (auto error = m_db->Ready(); !error.empty()) return {0, Message(what, error)};
  auto [next, error] = NextFree(lowest, what);
  return {next, error};
}

Result<int> Store::ReserveNextSerial(const SerialHolder& holder, int lowest) {
  const char* what = "cannot reserve a serial";
  int next = 0;
  // The reservation's time is its mark: a run cut off by a broken connection may have committed it.
  const std::string reservedAt = FormatLocalTime(std::chrono::system_clock::now());
  const auto status = Write(what, [&](bool again) -> std::string {
    if (auto error = LockSerials(what); !error.empty()) return error;
    if (again) {
      auto mine = m_db->Prepare(
          "SELECT serial FROM serial_reservations WHERE station = :station AND lane = :lane AND reserved_at = :at "
          "AND used = 0");
      mine->Bind("station", holder.station).Bind("lane", holder.lane).Bind("at", reservedAt);
      const Step step = mine->Next();
      if (step == Step::Row) {
        next = static_cast<int>(mine->Int("serial"));
        return "";
      }
      if (step != Step::Done) return Fail(what, *mine);
    }
    // Read after the lock: each statement sees what was committed before it.
    std::string error;
    std::tie(next, error) = NextFree(lowest, what);
    if (!error.empty()) return error;
    // Past the range nothing is reserved: the caller says the serials are used up.
    if (next > kLastSerial) return "";
    return ReserveFor(next, holder, reservedAt, "cannot reserve serial " + std::to_string(next));
  });
  return {status.ok() ? next : 0, status.error};
}

Status Store::ReserveSerial(int serial, const SerialHolder& holder) {
  const std::string what = "cannot reserve serial " + std::to_string(serial);
  return Write(what, [&]() -> std::string {
    if (auto error = LockSerials(what); !error.empty()) return error;
    auto held = m_db->Prepare("SELECT station, lane FROM serial_reservations WHERE serial = :serial");
    held->Bind("serial", serial);
    const Step step = held->Next();
    if (step == Step::Row) {
      if (held->Text("station") == holder.station && held->Int("lane") == holder.lane) return "";
      return Message(what, "reserved by " + held->Text("station") + " lane " + std::to_string(held->Int("lane")));
    }
    if (step != Step::Done) return Fail(what, *held);
    return ReserveFor(serial, holder, FormatLocalTime(std::chrono::system_clock::now()), what);
  });
}

Status Store::CommitSerial(int serial, const SerialHolder& holder) {
  const std::string what = "cannot commit serial " + std::to_string(serial);
  return WriteStatement(what, [&]() -> std::string {
    auto s = m_db->Prepare(
        "UPDATE serial_reservations SET used = 1 WHERE serial = :serial AND station = :station AND lane = :lane");
    s->Bind("serial", serial).Bind("station", holder.station).Bind("lane", holder.lane);
    const auto [changed, error] = Change(what, *s);
    if (!error.empty()) return error;
    return changed == 1 ? "" : Message(what, "not reserved by this holder");
  });
}

Status Store::ReleaseSerial(int serial, const SerialHolder& holder) {
  const std::string what = "cannot release serial " + std::to_string(serial);
  return WriteStatement(what, [&]() -> std::string {
    auto s = m_db->Prepare(
        "DELETE FROM serial_reservations WHERE serial = :serial AND station = :station AND lane = :lane AND used = 0");
    s->Bind("serial", serial).Bind("station", holder.station).Bind("lane", holder.lane);
    return Change(what, *s).second;
  });
}

Result<int> Store::ReleaseStationSerials(const std::string& station) {
  return ChangeOfStation("cannot release the station's serials",
                         "DELETE FROM serial_reservations WHERE station = :station AND used = 0", station);
}

// --- reading ---

Result<std::optional<int>> Store::HighestUsedSerial() {
  const char* what = "cannot read the highest used serial";
  std::string error;
  // Walks the serial index from the top; the highest serials are nearly always used ones.
  auto s = Read("SELECT serial FROM burns WHERE " + kInRange + " AND serial_used = 1 ORDER BY serial DESC LIMIT 1",
                error, what);
  if (!s) return {std::nullopt, error};
  const Step step = s->Next();
  if (step == Step::Row) return {static_cast<int>(s->Int("serial")), ""};
  return {std::nullopt, step == Step::Done ? "" : Fail(what, *s)};
}

Result<std::optional<int>> Store::HighestBoundSerial() {
  const char* what = "cannot read the highest bound serial";
  std::string error;
  auto s = Read("SELECT serial FROM burns WHERE " + kInRange + " AND " + m_held + " ORDER BY serial DESC LIMIT 1",
                error, what);
  if (!s) return {std::nullopt, error};
  const Step step = s->Next();
  if (step == Step::Row) return {static_cast<int>(s->Int("serial")), ""};
  return {std::nullopt, step == Step::Done ? "" : Fail(what, *s)};
}

Result<std::optional<UsedSerial>> Store::SerialBinding(int serial) {
  const std::string what = "cannot read the binding of serial " + std::to_string(serial);
  std::string error;
  auto s = Read("SELECT chip_id, started_at, uuid FROM burns WHERE serial = :serial AND " + m_held +
                    " ORDER BY id DESC LIMIT 1",
                error, what);
  if (!s) return {std::nullopt, error};
  s->Bind("serial", serial);
  const Step step = s->Next();
  if (step == Step::Row) return {UsedSerial{s->Text("chip_id"), s->Text("started_at"), s->Text("uuid")}, ""};
  return {std::nullopt, step == Step::Done ? "" : Fail(what, *s)};
}

Result<std::optional<UsedSerial>> Store::SerialUse(int serial) {
  const std::string what = "cannot read the use of serial " + std::to_string(serial);
  std::string error;
  auto s = Read("SELECT chip_id, started_at, uuid FROM burns WHERE serial = :serial AND serial_used = 1 "
                "ORDER BY id DESC LIMIT 1",
                error, what);
  if (!s) return {std::nullopt, error};
  s->Bind("serial", serial);
  const Step step = s->Next();
  if (step == Step::Row) return {UsedSerial{s->Text("chip_id"), s->Text("started_at"), s->Text("uuid")}, ""};
  return {std::nullopt, step == Step::Done ? "" : Fail(what, *s)};
}

Result<std::optional<ChipBurn>> Store::LastBurnOfChip(const std::string& chipId) {
  const std::string what = "cannot read the burns of chip " + chipId;
  std::string error;
  auto s = Read("SELECT started_at, serial FROM burns WHERE chip_id = :chip_id AND serial_used = 1 "
                "ORDER BY id DESC LIMIT 1",
                error, what);
  if (!s) return {std::nullopt, error};
  s->Bind("chip_id", chipId);
  const Step step = s->Next();
  if (step == Step::Row) return {ChipBurn{s->Text("started_at"), static_cast<int>(s->Int("serial"))}, ""};
  return {std::nullopt, step == Step::Done ? "" : Fail(what, *s)};
}

Result<std::optional<ChipSerial>> Store::SerialOfChip(const std::string& chipId) {
  const std::string what = "cannot read the serial of chip " + chipId;
  std::string error;
  auto latest = Read("SELECT serial, started_at FROM burns WHERE chip_id = :chip_id AND " + kInRange + " AND " +
                         m_held + " ORDER BY id DESC LIMIT 1",
                     error, what);
  if (!latest) return {std::nullopt, error};
  latest->Bind("chip_id", chipId);
  const Step step = latest->Next();
  if (step != Step::Row) return {std::nullopt, step == Step::Done ? "" : Fail(what, *latest)};
  ChipSerial held{static_cast<int>(latest->Int("serial")), false, "", latest->Text("started_at")};
  auto facts = Read("SELECT max(serial_used) AS carried, max(encoded_id) AS encoded_id FROM burns "
                    "WHERE chip_id = :chip_id AND serial = :serial",
                    error, what);
  if (!facts) return {std::nullopt, error};
  facts->Bind("chip_id", chipId).Bind("serial", held.serial);
  if (facts->Next() != Step::Row) return {std::nullopt, Fail(what, *facts)};
  held.carried = facts->Int("carried") != 0;
  held.encodedId = facts->Text("encoded_id");
  return {held, ""};
}

Result<std::optional<RunningBurn>> Store::ChipBurningElsewhere(const std::string& chipId, const std::string& station,
                                                                 std::chrono::system_clock::time_point beatSince) {
  // A record before the heartbeats knows no station that runs.
  if (!m_hasHeartbeats) return {std::nullopt, ""};
  const std::string what = "cannot read the burns of chip " + chipId + " on other stations";
  std::string error;
  // The chip index narrows the rows to the chip's few burns first.
  auto s = Read("SELECT b.station AS station, h.name AS name, b.lane AS lane, b.started_at AS started_at "
                "FROM burns b JOIN station_heartbeats h ON h.station = b.station "
                "WHERE b.chip_id = :chip_id AND b.outcome = 'in-progress' AND b.station <> :station AND " +
                    Instant("h.beat_at") + " >= :beat_since ORDER BY b.id DESC LIMIT 1",
                error, what);
  if (!s) return {std::nullopt, error};
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(beatSince.time_since_epoch()).count();
  s->Bind("chip_id", chipId).Bind("station", station).Bind("beat_since", static_cast<std::int64_t>(since));
  const Step step = s->Next();
  if (step == Step::Row) {
    return {RunningBurn{s->Text("station"), s->Text("name"), static_cast<int>(s->Int("lane")), s->Text("started_at")}, ""};
  }
  return {std::nullopt, step == Step::Done ? "" : Fail(what, *s)};
}

Result<std::vector<BurnEntry>> Store::Query(const QueryFilter& filter) {
  const char* what = "cannot read burns";
  std::optional<std::int64_t> since;
  if (filter.since) {
    since = SinceMs(*filter.since);
    if (!since) return {{}, Message(what, "not a date or a time with its UTC offset: " + *filter.since)};
  }
  const std::string bytewise = m_db->sql().bytewise;
  // Only the shape of the statement depends on the filter; its values are parameters.
  std::string sql = "SELECT " + m_entryColumns + " FROM burns b WHERE 1 = 1";
  if (filter.serial) sql += " AND b.serial = :serial";
  if (filter.chipId) sql += " AND b.chip_id = :chip_id";
  // Compared as instants; the text bound lets the time index narrow the rows first. A page
  // bounded by ids (fromId) walks the ids instead: offered the time index, a planner reads the
  // whole period through it and sorts it again for every page.
  const bool sinceText = since && !filter.fromId;
  if (sinceText) sql += " AND b.started_at" + bytewise + " >= :since_text";
  if (since) sql += " AND " + Instant("b.started_at") + " >= :since_ms";
  if (filter.station) sql += " AND b.station = :station";
  if (filter.lane) sql += " AND b.lane = :lane";
  if (!filter.outcomes.empty()) {
    sql += " AND b.outcome IN (";
    for (std::size_t k = 0; k < filter.outcomes.size(); ++k) sql += (k ? ", :outcome" : ":outcome") + std::to_string(k);
    sql += ")";
  }
  if (filter.beforeId) sql += " AND b.id < :before_id";
  if (filter.fromId) sql += " AND b.id >= :from_id";
  sql += " ORDER BY b.id DESC LIMIT :limit";

  std::string error;
  auto s = Read(sql, error, what);
  if (!s) return {{}, error};
  if (filter.serial) s->Bind("serial", *filter.serial);
  if (filter.chipId) s->Bind("chip_id", *filter.chipId);
  if (sinceText) s->Bind("since_text", TextBelow(*since));
  if (since) s->Bind("since_ms", *since);
  if (filter.station) s->Bind("station", *filter.station);
  if (filter.lane) s->Bind("lane", *filter.lane);
  for (std::size_t k = 0; k < filter.outcomes.size(); ++k) {
    s->Bind("outcome" + std::to_string(k), std::string(OutcomeText(filter.outcomes[k])));
  }
  if (filter.beforeId) s->Bind("before_id", *filter.beforeId);
  if (filter.fromId) s->Bind("from_id", *filter.fromId);
  s->Bind("limit", filter.limit < 0 ? 0 : filter.limit);
  Result<std::vector<BurnEntry>> result;
  result.error = EachRow(*s, what, [&](const Statement& row) { result.value.push_back(ReadRow(row, BurnFields())); });
  if (!result.ok()) result.value.clear();
  return result;
}

Result<std::vector<BurnEntry>> Store::Entries(const std::string& where, std::string_view what) {
  std::string error;
  auto s = Read("SELECT " + m_entryColumns + " FROM burns b WHERE " + where + " ORDER BY b.id DESC", error, what);
  if (!s) return {{}, error};
  Result<std::vector<BurnEntry>> result;
  result.error = EachRow(*s, what, [&](const Statement& row) { result.value.push_back(ReadRow(row, BurnFields())); });
  return result;
}

template <typename Row>
Result<std::vector<Row>> Store::RowsOfBurn(const char* table, std::span<const Field<Row>> fields, const std::string& uuid) {
  const std::string what = std::string("cannot read the ") + table + " of burn " + uuid;
  std::string error;
  auto s = Read(SelectSql(table, fields) + " WHERE burn_uuid = :uuid ORDER BY id", error, what);
  if (!s) return {{}, error};
  s->Bind("uuid", uuid);
  Result<std::vector<Row>> result;
  result.error = EachRow(*s, what, [&](const Statement& row) { result.value.push_back(ReadRow(row, fields)); });
  if (!result.ok()) result.value.clear();
  return result;
}

Result<std::vector<AttemptRow>> Store::Attempts(const std::string& uuid) {
  return RowsOfBurn("attempts", AttemptFields(), uuid);
}

Result<std::vector<LabelRow>> Store::Labels(const std::string& uuid) { return RowsOfBurn("labels", LabelFields(), uuid); }

std::string Store::KeysHeldTwice(const char* question, const char* column, const char* where) const {
  if (m_keepsFindings) {
    const std::string key = std::string(column) == "serial" ? "CAST(key AS BIGINT)" : "key";
    return "(SELECT " + key + " FROM check_findings WHERE question = '" + question + "')";
  }
  return std::string("(SELECT ") + column + " FROM burns WHERE " + where + " GROUP BY " + column + " HAVING count(*) > 1)";
}

Result<CheckReport> Store::Check() {
  CheckReport report;
  std::string error;
  const auto fail = [&](std::string why) { return Result<CheckReport>{{}, std::move(why)}; };
  // Each question first takes the keys that may be held twice (kept as the rows were written, or,
  // in an older record, counted over the partial index made for the question), then reads the
  // burns of those keys alone; a key whose rows are all of one chip (or serial) is no finding.
  {
    const char* what = "cannot check serials";
    auto s = Read("SELECT DISTINCT serial, chip_id FROM burns WHERE " PELMO_BOUND " AND chip_id <> '' AND serial IN " +
                      KeysHeldTwice("serial", "serial", PELMO_BOUND " AND chip_id <> ''") + " ORDER BY serial, chip_id",
                  error, what);
    if (!s) return fail(error);
    error = EachRow(*s, what, [&](const Statement& row) {
      const int serial = static_cast<int>(row.Int("serial"));
      if (report.serials.empty() || report.serials.back().serial != serial) report.serials.push_back({serial, {}});
      report.serials.back().chipIds.push_back(row.Text("chip_id"));
    });
    if (!error.empty()) return fail(error);
    std::erase_if(report.serials, [](const SerialConflict& c) { return c.chipIds.size() < 2; });
  }
  {
    const char* what = "cannot check encoded IDs";
    auto s = Read("SELECT DISTINCT encoded_id, chip_id FROM burns WHERE outcome = 'verified' AND encoded_id <> '' "
                  "AND encoded_id IN " +
                      KeysHeldTwice("encoded_id", "encoded_id", "outcome = 'verified' AND encoded_id <> ''") +
                      " ORDER BY encoded_id, chip_id",
                  error, what);
    if (!s) return fail(error);
    error = EachRow(*s, what, [&](const Statement& row) {
      const std::string id = row.Text("encoded_id");
      if (report.encodedIds.empty() || report.encodedIds.back().encodedId != id) report.encodedIds.push_back({id, {}});
      report.encodedIds.back().chipIds.push_back(row.Text("chip_id"));
    });
    if (!error.empty()) return fail(error);
    std::erase_if(report.encodedIds, [](const EncodedIdConflict& c) { return c.chipIds.size() < 2; });
  }
  {
    auto unfinished = Entries("b.outcome IN ('in-progress', 'interrupted')", "cannot list interrupted burns");
    if (!unfinished.ok()) return fail(unfinished.error);
    for (auto& e : unfinished.value) {
      (e.row.outcome == Outcome::InProgress ? report.inProgress : report.interrupted).push_back(std::move(e));
    }
  }
  {
    // Derived from what every row holds already: encoded ID issued, serial not used, failed.
    const char* what = "cannot list skipped serials";
    auto s = Read(SkippedSerialsQuery(), error, what);
    if (!s) return fail(error);
    error = EachRow(*s, what, [&](const Statement& row) { report.skippedSerials.push_back(static_cast<int>(row.Int("serial"))); });
    if (!error.empty()) return fail(error);
  }
  {
    const char* what = "cannot list reworked chips";
    auto s = Read("SELECT chip_id, serial FROM burns WHERE " PELMO_BOUND " AND chip_id <> '' AND chip_id IN " +
                      KeysHeldTwice("chip", "chip_id", PELMO_BOUND " AND chip_id <> ''") + " ORDER BY chip_id, id",
                  error, what);
    if (!s) return fail(error);
    error = EachRow(*s, what, [&](const Statement& row) {
      const std::string chip = row.Text("chip_id");
      const int serial = static_cast<int>(row.Int("serial"));
      if (report.reworkedChips.empty() || report.reworkedChips.back().chipId != chip) report.reworkedChips.push_back({chip, {}});
      std::vector<int>& serials = report.reworkedChips.back().serials;
      // A rework with the same serial is the same binding.
      if (std::find(serials.begin(), serials.end(), serial) == serials.end()) serials.push_back(serial);
    });
    if (!error.empty()) return fail(error);
    std::erase_if(report.reworkedChips, [](const ReworkedChip& c) { return c.serials.size() < 2; });
  }
  return {std::move(report), ""};
}

Result<DayCounts> Store::TodayCounts(const std::string& station, std::chrono::system_clock::time_point now) {
  const char* what = "cannot count today's burns";
  // The local day runs from its midnight to the next one, 23 to 25 hours later.
  const auto start = LocalDayStartMs(LocalDate(now));
  std::optional<std::int64_t> end;
  if (start) {
    end = LocalDayStartMs(LocalDate(std::chrono::system_clock::time_point(std::chrono::milliseconds(*start + 36 * 3600 * 1000LL))));
  }
  if (!start || !end) return {{}, Message(what, "cannot tell when the local day starts")};
  const std::string bytewise = m_db->sql().bytewise;
  const std::string instant = Instant("started_at");
  std::string error;
  auto s = Read("SELECT outcome, count(*) AS n FROM burns WHERE station = :station AND started_at" + bytewise +
                    " >= :low AND started_at" + bytewise + " < :high AND " + instant + " >= :start AND " + instant +
                    " < :end GROUP BY outcome",
                error, what);
  if (!s) return {{}, error};
  s->Bind("station", station).Bind("low", TextBelow(*start)).Bind("high", TextAbove(*end));
  s->Bind("start", *start).Bind("end", *end);
  Result<DayCounts> result;
  result.error = EachRow(*s, what, [&](const Statement& row) {
    const int n = static_cast<int>(row.Int("n"));
    switch (ParseOutcome(row.Text("outcome")).value_or(Outcome::Interrupted)) {
      case Outcome::Verified: result.value.verified += n; break;
      case Outcome::NotVerified: result.value.notVerified += n; break;
      case Outcome::InProgress: break;
      default: result.value.failed += n; break;
    }
  });
  return result;
}

#undef PELMO_BOUND

// The compatible version a record keeps; its own version for a record older than the meta table.
std::pair<int, std::string> ReadCompatible(Database& db, int version) {
  const auto [has, error] = db.HasTable("meta");
  if (!error.empty() || !has) return {version, error};
  auto s = db.Prepare("SELECT value FROM meta WHERE key = :key");
  s->Bind("key", kCompatibleKey);
  const Step step = s->Next();
  if (step == Step::Row) return {static_cast<int>(s->Int("value")), ""};
  return {version, step == Step::Done ? "" : s->Error()};
}

// Brings the schema up to date inside the migration lock; "" or the error.
std::string Migrate(Database& db, const std::string& where) {
  Transaction t(db);
  if (auto error = t.Begin(Transaction::Kind::Migration); !error.empty()) return "record " + where + ": cannot bring the schema up to date: " + error;
  // Another station may have migrated while this one waited for the lock.
  const auto [version, versionError] = db.SchemaVersion();
  if (!versionError.empty()) return "record " + where + ": cannot read the schema version: " + versionError;
  if (version >= kSchemaVersion) return {};
  for (const Migration& m : Migrations()) {
    if (m.version <= version) continue;
    const std::string what = "record " + where + ": migration to version " + std::to_string(m.version) + ": ";
    for (const std::string& sql : MigrationSql(m, db.sql().dialect)) {
      auto s = db.Prepare(sql);
      if (!s->Run()) return what + s->Error();
    }
    auto note = db.Prepare("INSERT INTO migrations(version, applied_at) VALUES(:version, :at)");
    note->Bind("version", m.version).Bind("at", FormatLocalTime(std::chrono::system_clock::now()));
    if (!note->Run()) return what + note->Error();
    if (auto error = db.SetSchemaVersion(m.version); !error.empty()) return what + error;
  }
  // A record that only ever went through additive steps keeps the oldest compatible version it had.
  const auto [compatible, compatibleError] = ReadCompatible(db, CompatibleVersion());
  if (!compatibleError.empty()) return "record " + where + ": cannot read the compatible version: " + compatibleError;
  auto note = db.Prepare("INSERT INTO meta(key, value) VALUES(:key, :value) ON CONFLICT (key) DO UPDATE SET value = :value");
  note->Bind("key", kCompatibleKey).Bind("value", std::max(compatible, CompatibleVersion()));
  if (!note->Run()) return "record " + where + ": cannot note the compatible version: " + note->Error();
  if (auto error = t.Commit(); !error.empty()) return "record " + where + ": cannot bring the schema up to date: " + error;
  return {};
}

}  // namespace

constexpr std::string_view kTooNew = "生产记录版本过新:";

std::string TooNewText(int found) {
  return std::string(kTooNew) + std::to_string(found) + "，本程序支持" + std::to_string(kSchemaVersion);
}

std::optional<int> TooNewVersion(std::string_view openError) {
  const auto at = openError.find(kTooNew);
  if (at == std::string_view::npos) return std::nullopt;
  int version = 0;
  const char* begin = openError.data() + at + kTooNew.size();
  const auto [end, ec] = std::from_chars(begin, openError.data() + openError.size(), version);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return version;
}

Result<SchemaState> CheckSchema(Database& db, const std::string& where, const OpenOptions& options) {
  Result<SchemaState> result;
  const auto [version, error] = db.SchemaVersion();
  if (!error.empty()) {
    result.error = "record " + where + ": cannot read the schema version: " + error;
    return result;
  }
  const auto [compatible, compatibleError] = ReadCompatible(db, version);
  if (!compatibleError.empty()) {
    result.error = "record " + where + ": cannot read the compatible version: " + compatibleError;
    return result;
  }
  result.value = {version, compatible};
  if (version > kSchemaVersion && compatible > kSchemaVersion) {
    result.error = "record " + where + ": schema version " + std::to_string(version) + " is newer than this program's (" +
                   std::to_string(kSchemaVersion) + "): " + TooNewText(version);
  } else if (options.readOnly && version < 1) {
    result.error = "record " + where + ": schema version " + std::to_string(version) + " is older than this program's (" +
                   std::to_string(kSchemaVersion) + "); a station that opens it for writing brings it up to date";
  }
  return result;
}

Result<std::unique_ptr<Record>> OpenStore(std::unique_ptr<Database> db, std::string where, bool shared,
                                          SchemaState state, const OpenOptions& options) {
  Result<std::unique_ptr<Record>> result;
  if (!options.readOnly && state.version < kSchemaVersion) {
    if (auto error = Migrate(*db, where); !error.empty()) {
      result.error = std::move(error);
      return result;
    }
    // Read again: a newer station may have migrated further while this one waited.
    auto again = CheckSchema(*db, where, options);
    if (!again.ok()) {
      result.error = again.error;
      return result;
    }
    state = again.value;
  }
  result.value = std::make_unique<Store>(std::move(db), std::move(where), shared, std::min(state.version, kSchemaVersion));
  return result;
}

}  // namespace pelmo::record
