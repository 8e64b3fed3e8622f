/*
 * Wraps a lane's record connection so that lanes sharing one mutex run their record calls one at a
 * time. TakingTurns hands back the wrapper, which owns the connection and shares the mutex. A
 * forwarded call goes through Take, which locks, runs the call on the wrapped connection and
 * unlocks on return; three plain accessors skip the lock. The turn covers single calls, so a
 * sequence of calls is not protected as a whole.
 */
#include "station/lanes_record.h"

#include <utility>

namespace pelmo::station {

namespace r = record;

namespace {

/// Forwards each call to the lane's connection while holding the station's turn.
class LaneRecordView final : public r::Record {
 public:
  // The base class is initialised before the members, so path() is read while `record` still owns
  // the connection; the move into m_record comes after it. `record` must not be null, as it is
  // dereferenced here.
  LaneRecordView(std::unique_ptr<r::Record> record, std::shared_ptr<LaneRecordTurn> turn)
      : r::Record(record->path()), m_record(std::move(record)), m_turn(std::move(turn)) {}

 private:
  // The plain auto return type gives the caller a value, built before the guard unlocks. The
  // lambdas below capture their arguments by reference, which holds because the call is finished
  // before Take returns.
  template <typename Call>
  auto Take(Call&& call) {
    // std::mutex is not recursive: a call that came back into a view with the same turn on this
    // thread would deadlock. The guard also gives the turn back when the call throws.
    const std::lock_guard turn(*m_turn);
    return call(*m_record);
  }

 public:
  // These three go straight to the connection and do not wait for the turn. sql() returns a
  // reference, which Take would turn into a copy.
  [[nodiscard]] bool shared() const override { return m_record->shared(); }
  [[nodiscard]] const r::DialectSql& sql() const override { return m_record->sql(); }
  [[nodiscard]] std::string Unconfirmed() const override { return m_record->Unconfirmed(); }
  r::Status Confirm() override {
    return Take([&](r::Record& x) { return x.Confirm(); });
  }
  r::Status NoteIdRequest(const std::string& uuid, bool requested) override {
    return Take([&](r::Record& x) { return x.NoteIdRequest(uuid, requested); });
  }
  r::Status Beat(const r::Heartbeat& beat) override {
    return Take([&](r::Record& x) { return x.Beat(beat); });
  }
  r::Result<std::optional<r::ChipSerial>> SerialOfChip(const std::string& chipId) override {
    return Take([&](r::Record& x) { return x.SerialOfChip(chipId); });
  }

  r::Status BeginBurn(const r::BurnRow& row) override {
    return Take([&](r::Record& x) { return x.BeginBurn(row); });
  }
  r::Status AddAttempt(const std::string& uuid, const r::AttemptRow& attempt) override {
    return Take([&](r::Record& x) { return x.AddAttempt(uuid, attempt); });
  }
  r::Status NoteIdentity(const std::string& uuid, const std::string& chipId, int serial,
                         const std::string& encodedId) override {
    return Take([&](r::Record& x) { return x.NoteIdentity(uuid, chipId, serial, encodedId); });
  }
  r::Status MarkSerialUsed(const std::string& uuid) override {
    return Take([&](r::Record& x) { return x.MarkSerialUsed(uuid); });
  }
  r::Status FinishBurn(const r::BurnRow& row) override {
    return Take([&](r::Record& x) { return x.FinishBurn(row); });
  }
  r::Result<int> MarkInterrupted(const std::string& station) override {
    return Take([&](r::Record& x) { return x.MarkInterrupted(station); });
  }
  r::Result<r::PutResult> PutBurn(const r::BurnRow& row, const std::vector<r::AttemptRow>& attempts) override {
    return Take([&](r::Record& x) { return x.PutBurn(row, attempts); });
  }
  r::Status AddLabel(const r::LabelRow& label) override {
    return Take([&](r::Record& x) { return x.AddLabel(label); });
  }
  // One call, hence one turn. NextFreeSerial followed by ReserveSerial takes two, and another lane
  // may reserve the same number in between, so the answer of NextFreeSerial can be out of date by
  // then.
  r::Result<int> ReserveNextSerial(const r::SerialHolder& holder, int lowest) override {
    return Take([&](r::Record& x) { return x.ReserveNextSerial(holder, lowest); });
  }
  r::Status ReserveSerial(int serial, const r::SerialHolder& holder) override {
    return Take([&](r::Record& x) { return x.ReserveSerial(serial, holder); });
  }
  r::Status CommitSerial(int serial, const r::SerialHolder& holder) override {
    return Take([&](r::Record& x) { return x.CommitSerial(serial, holder); });
  }
  r::Status ReleaseSerial(int serial, const r::SerialHolder& holder) override {
    return Take([&](r::Record& x) { return x.ReleaseSerial(serial, holder); });
  }
  r::Result<int> ReleaseStationSerials(const std::string& station) override {
    return Take([&](r::Record& x) { return x.ReleaseStationSerials(station); });
  }
  r::Result<int> NextFreeSerial(int lowest) override {
    return Take([&](r::Record& x) { return x.NextFreeSerial(lowest); });
  }
  r::Result<std::optional<int>> HighestUsedSerial() override {
    return Take([&](r::Record& x) { return x.HighestUsedSerial(); });
  }
  r::Result<std::optional<int>> HighestBoundSerial() override {
    return Take([&](r::Record& x) { return x.HighestBoundSerial(); });
  }
  r::Result<std::optional<r::UsedSerial>> SerialBinding(int serial) override {
    return Take([&](r::Record& x) { return x.SerialBinding(serial); });
  }
  r::Result<std::optional<r::UsedSerial>> SerialUse(int serial) override {
    return Take([&](r::Record& x) { return x.SerialUse(serial); });
  }
  r::Result<std::optional<r::ChipBurn>> LastBurnOfChip(const std::string& chipId) override {
    return Take([&](r::Record& x) { return x.LastBurnOfChip(chipId); });
  }
  r::Result<std::optional<r::RunningBurn>> ChipBurningElsewhere(const std::string& chipId, const std::string& station,
                                                                std::chrono::system_clock::time_point beatSince) override {
    return Take([&](r::Record& x) { return x.ChipBurningElsewhere(chipId, station, beatSince); });
  }
  r::Result<std::vector<r::BurnEntry>> Query(const r::QueryFilter& filter) override {
    return Take([&](r::Record& x) { return x.Query(filter); });
  }
  r::Result<std::vector<r::AttemptRow>> Attempts(const std::string& uuid) override {
    return Take([&](r::Record& x) { return x.Attempts(uuid); });
  }
  r::Result<std::vector<r::LabelRow>> Labels(const std::string& uuid) override {
    return Take([&](r::Record& x) { return x.Labels(uuid); });
  }
  r::Result<r::CheckReport> Check() override {
    return Take([&](r::Record& x) { return x.Check(); });
  }
  r::Result<r::DayCounts> TodayCounts(const std::string& station, std::chrono::system_clock::time_point now) override {
    return Take([&](r::Record& x) { return x.TodayCounts(station, now); });
  }

 private:
  std::unique_ptr<r::Record> m_record;
  // Shared ownership keeps the mutex alive until the last view that locks it is gone, whichever
  // lane ends first.
  std::shared_ptr<LaneRecordTurn> m_turn;
};

}  // namespace

// Lanes take turns only if they are given the same `turn` object; a separate mutex per lane would
// exclude nobody. It must not be null, since Take dereferences it.
std::unique_ptr<record::Record> TakingTurns(std::unique_ptr<record::Record> record,
                                            std::shared_ptr<LaneRecordTurn> turn) {
  return std::make_unique<LaneRecordView>(std::move(record), std::move(turn));
}

}  // namespace pelmo::station
