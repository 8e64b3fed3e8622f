#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "record/record.h"
#include "station/burn_recorder.h"
#include "station/lanes_record.h"
#include "station/settings.h"
#include "station/station_folder.h"
#include "station/station_ui.h"
#include "station/texts.h"
#include "station/unit_label.h"

namespace pelmo::station {

/// The station's side of its production record: where it is, each lane's connection to it, the
/// journal that keeps the burns the record missed, the units neither took, and the start-up
/// sweep. Lanes call it from threads of their own, each on its own connection; a call that waits
/// for the record's server tells the waiting lane's StationUi (or the station's).
class StationRecord {
 public:
  /// The record of the station at `place` with `settings`, for `lanes` lanes; `pendingPath` is the
  /// journal's file, `pause` the wait between two tries of a server that went away.
  StationRecord(const Settings& settings, const StationPlace& place, std::string pendingPath,
                std::function<void(std::chrono::milliseconds)> pause, std::size_t lanes, StationUi& ui);

  /// Where the record is: the record.url setting when given, else its file. Holds a password when
  /// the URI does: show name().
  [[nodiscard]] const std::string& location() const { return m_place.recordLocation; }
  /// The record as messages name it: the file, or the URI without its password.
  [[nodiscard]] const std::string& name() const { return m_place.recordName; }
  /// The record's file: the record.path setting, relative to the data folder.
  [[nodiscard]] const std::string& path() const { return m_path; }
  /// The file that keeps burns the record missed.
  [[nodiscard]] const std::string& pendingPath() const { return m_context.pendingPath; }
  /// What every burn's rows carry of the station.
  [[nodiscard]] const RecordContext& context() const { return m_context; }

  /// Opens the record for reading only, on a connection of its own (any thread).
  [[nodiscard]] record::ReadOpening Read() const { return record::OpenDatabase(location()); }
  /// Prints the UDI label of the verified unit carrying `serial` again, over a connection of its
  /// own (any thread; lanes may be burning), and records the reprint.
  [[nodiscard]] Reprint ReprintLabel(int serial) const;

  /// At the start of a station process: opens lane 1's connection, sends the journal's burns and
  /// then marks this station's burns left unfinished as interrupted (one log line). The connection
  /// when it is open after that; null when the record or the journal refused (said to the station's
  /// StationUi when the journal lost units).
  record::Record* Sweep();

  // --- a lane's connection, used by that lane's press alone ---
  /// Where waits for the record during lane `lane`'s press are told; null: the station's StationUi.
  void TellWaitsTo(std::size_t lane, StationUi* ui);
  /// Opens lane `lane`'s connection when it is not open; the error text when it cannot be.
  [[nodiscard]] std::string Open(std::size_t lane);
  /// Lane `lane`'s connection; null when not open.
  [[nodiscard]] record::Record* Of(std::size_t lane) { return m_lanes[lane].record.get(); }
  /// Drops lane `lane`'s connection: it is opened afresh at the lane's next press.
  void Close(std::size_t lane) { m_lanes[lane].record.reset(); }

  // --- writes the line's synchronous standby did not confirm ---
  /// True while a write of a press stayed unconfirmed: every lane's next press waits first.
  [[nodiscard]] bool Unconfirmed() const;
  /// Waits, as for a lost connection, until a write on lane `lane`'s connection is confirmed
  /// again; "" or why not.
  [[nodiscard]] std::string AwaitConfirmed(std::size_t lane);
  /// Notes a write that `record` says its standby did not confirm; false when there was none.
  bool NoteUnconfirmed(const record::Record& record);

  // --- the journal and the units only this process knows of ---
  /// Sends the journal's burns to `record`; why the next burn may not start, when it may not.
  [[nodiscard]] std::optional<OperatorText> SendJournal(record::Record& record, StationUi& ui);
  /// True while a unit neither the record nor the journal took waits in memory.
  [[nodiscard]] bool HasUnwritten();
  /// Keeps a unit neither the record nor the journal took, until WriteUnwritten writes it.
  void KeepUnwritten(record::BurnRow row, std::vector<record::AttemptRow> attempts);
  /// Writes the units only this process knows of into `record` (null: none open) or the journal;
  /// the box that names those still unwritten.
  [[nodiscard]] std::optional<OperatorText> WriteUnwritten(record::Record* record);

 private:
  /// How lane `lane`'s connection waits for a shared record's server: the settings' time, the
  /// station's pause, each wait told to the lane's StationUi.
  record::OpenOptions OpenOptionsOf(std::size_t lane);

  StationPlace m_place;
  std::string m_path;
  std::chrono::milliseconds m_wait;            // record.wait_ms
  std::chrono::milliseconds m_reconnect;       // record.reconnect_ms
  std::chrono::milliseconds m_reconnectEvery;  // record.reconnect_every_ms
  LabelSettings m_label;
  std::function<void(std::chrono::milliseconds)> m_pause;
  StationUi& m_ui;
  RecordContext m_context;

  struct LaneConnection {
    /// The lane's own connection to the record (a connection serves one thread).
    std::unique_ptr<record::Record> record;
    /// Where the lane's press reports the waits for the record; under m_waitsTold.
    StationUi* ui = nullptr;
  };
  std::vector<LaneConnection> m_lanes;
  std::mutex m_waitsTold;   // the lanes' StationUi, read while a record waits for its server

  std::mutex m_opening;     // one opening (and schema update) of the record at a time
  /// Since when the line's record has refused every opening (under m_opening): an opening waits
  /// for it only what is left of record.reconnect_ms, so that a press after a failed start, or the
  /// next lane, does not wait that long again.
  std::optional<std::chrono::steady_clock::time_point> m_awaySince;
  /// The turn the lanes take on a record file.
  std::shared_ptr<LaneRecordTurn> m_turn = std::make_shared<LaneRecordTurn>();

  mutable std::mutex m_confirming;
  /// Why a write of a press stayed on the line's server without its synchronous standby
  /// confirming it; empty: none. With the time since presses wait for that: waited once for all.
  std::string m_unconfirmed;
  std::optional<std::chrono::steady_clock::time_point> m_unconfirmedSince;

  std::mutex m_sending;     // one lane sends the journal's burns or the unwritten units
  std::set<std::string> m_refusedListed;  // journal rows refused and said this run (under m_sending)
  struct UnwrittenBurn {
    record::BurnRow row;
    std::vector<record::AttemptRow> attempts;
  };
  std::vector<UnwrittenBurn> m_unwritten;  // burns neither the record nor the journal took (under m_sending)
};

}  // namespace pelmo::station
