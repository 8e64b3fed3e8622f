#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"
#include "station/burn_recorder.h"
#include "station/lanes.h"
#include "station/lanes_record.h"
#include "station/ports.h"
#include "station/reports.h"
#include "station/serial_allocator.h"
#include "station/unit_book.h"
#include "station/settings.h"
#include "station/station_folder.h"
#include "station/station_paths.h"
#include "station/station_ui.h"
#include "station/unit_label.h"

namespace pelmo::station {

struct BurnInputs;

/// How often an image is tried and how long the station waits around each attempt.
struct RetryPolicy {
  int attempts = 3;                                    ///< loader runs per image at most
  std::chrono::milliseconds firstPause{3000};          ///< before attempt 2
  std::chrono::milliseconds laterPause{6000};          ///< before attempt 3 and later
  std::chrono::milliseconds loaderTimeout{30000};      ///< limit of one loader run
};

/// The retry policy the [timing] settings give.
[[nodiscard]] RetryPolicy RetryPolicyOf(const Timing& timing);

/// The address of a catalogue entry's HEX file (its second piece, trailing blanks removed);
/// empty when the entry has none.
[[nodiscard]] std::string ProductUrl(const std::vector<std::string>& pieces);

/// The catalogue's entry of a model name: the entry of that name, else the one entry that
/// differs from it only in the case of its letters; nothing otherwise.
[[nodiscard]] std::optional<int> ModelIndex(const std::vector<std::string>& catalogue, std::string_view name);

/// The loader job for one attempt on a HEX file of the station folder.
[[nodiscard]] loader::LoaderJob LoaderJobFor(const std::string& exeDir, const std::string& hexName,
                                             std::chrono::milliseconds timeout);
/// The loader job for one attempt of a lane: its image path and log, and with a probe serial
/// number the batch file's third argument.
[[nodiscard]] loader::LoaderJob LoaderJobFor(const LaneFiles& lane, const std::string& hexName,
                                             std::chrono::milliseconds timeout);

/// How a station is put together: where it lives, what it talks to, how it waits.
struct StationOptions {
  std::string exeDir;          ///< the station folder, ending with "/"
  /// The folder the station writes into, ending with "/"; unset: from the settings (DataDirOf).
  std::string dataDir;
  Settings settings;           ///< from pelmo.toml
  /// Where the station stands, as its front end opened its folder (OpenStationFolder); unset:
  /// PlaceOf the folder, the settings and `dataDir`.
  std::optional<StationPlace> place;
  /// Attempts, pauses and loader limit; unset: from the settings' [timing].
  std::optional<RetryPolicy> retry;
  /// Pauses between flash attempts; unset: a sleep that a termination signal ends early.
  std::function<void(std::chrono::milliseconds)> pause;
  std::shared_ptr<ProbePort> probe;    ///< unset: the driver library of the settings
  std::shared_ptr<LoaderPort> loader;  ///< unset: the batch file
  std::shared_ptr<ServerPort> server;  ///< unset: the production server of the settings
  bool keepRecord = true;              ///< write every burn into the production record
};

/// The station: what the main window shows between presses (catalogue, selection, serial,
/// credentials, parameter choice) and the operations behind its buttons. Each operation runs
/// to its end on the calling thread; a burn keeps its own state in a run of its own.
///
/// Lanes: each lane burns on a thread of its own (`BurnLane`, or `BurnAllLanes` for all at
/// once) with its own run, progress, report and StationUi. What the lanes share is copied at
/// the press under a lock; serials come from one allocator; each lane writes the production
/// record through a connection of its own. Login, import and the setters are for the time no
/// lane runs (the window refuses them meanwhile); the state they change is still locked.
class Station {
 public:
  Station(StationOptions options, StationUi& ui);

  // --- state, as the front ends set and show it ---
  [[nodiscard]] const std::string& exeDir() const { return m_options.exeDir; }
  /// The folder the station writes into: images, logs, downloaded products, the record.
  [[nodiscard]] const std::string& dataDir() const { return m_options.dataDir; }
  [[nodiscard]] const Settings& settings() const { return m_options.settings; }
  [[nodiscard]] const StationOptions& options() const { return m_options; }
  [[nodiscard]] const std::string& userName() const { return m_userName; }
  /// Sets the login credentials (typed in the login dialog, or the guest account).
  void SetCredentials(std::string user, std::string password);
  /// Sets the guest account's credentials from the settings.
  void UseGuestAccount();
  /// The serial the next burn is offered (the serial edit).
  [[nodiscard]] int serial() const { return m_units.proposed(); }
  /// The next burn gets `serial`; with lanes, the next ones count up from it. `typed`: the
  /// operator changed it by hand (a serial bound to another chip is then refused, not replaced);
  /// the serial the station proposed, handed back unchanged, changes nothing.
  void SetSerial(int serial, bool typed = true) { m_units.SetSerial(serial, typed); }
  /// The name this station writes its burns under in the production record.
  [[nodiscard]] const std::string& stationName() const { return m_place.stationName; }
  [[nodiscard]] bool burnParameters() const { return m_burnParameters; }
  void SetBurnParameters(bool on) {
    const std::lock_guard lock(m_mutex);
    m_burnParameters = on;
  }
  [[nodiscard]] const std::vector<std::string>& productList() const { return m_productList; }
  /// Selected item of the model selector; -1 when none.
  [[nodiscard]] int selection() const { return m_selection; }
  void SelectModel(int index) {
    const std::lock_guard lock(m_mutex);
    m_selection = index;
  }
  /// Products whose download failed at the last login: a burn fetches them again first.
  [[nodiscard]] const std::vector<std::string>& staleProducts() const { return m_staleProducts; }
  /// The production record's file: the record.path setting, relative to the data folder.
  [[nodiscard]] std::string RecordPath() const;
  /// Where the station's record is: the record.url setting when given, else RecordPath(). Holds
  /// a password when the URI does: open it with record::OpenLocation, show RecordName().
  [[nodiscard]] const std::string& RecordLocation() const { return m_place.recordLocation; }
  /// The record as messages name it: the file, or the URI without its password.
  [[nodiscard]] const std::string& RecordName() const { return m_place.recordName; }
  /// Prints the UDI label of the verified unit carrying `serial` again, from the record, over a
  /// connection of its own (any thread; lanes may be burning), and records the reprint.
  [[nodiscard]] Reprint ReprintLabel(int serial) const;
  /// The file that keeps burns the shared record missed.
  [[nodiscard]] std::string PendingPath() const;

  // --- lanes ---
  /// The lanes: one per [[lane]] table, or one on the default probe.
  [[nodiscard]] const std::vector<Lane>& lanes() const { return m_lanes; }
  /// Where a lane reads and writes (the one place that names a lane's files).
  [[nodiscard]] LaneFiles FilesOf(const Lane& lane) const;
  /// True while lane `number` burns.
  [[nodiscard]] bool LaneBusy(int number) const;
  /// True while any lane burns (the parameter image and the catalogue must stay as they are).
  [[nodiscard]] bool AnyLaneBusy() const;
  /// What the station's units are and carry: serials, bindings, chips being burned.
  [[nodiscard]] UnitBook& units() { return m_units; }

  // --- operations ---
  /// Login step: asks the server for the product list, fills the catalogue, downloads the HEX files.
  LoginReport OnLogin();
  /// One-click burn of the selected model with the current serial and parameter choice, on
  /// lane 1 with the station's own StationUi.
  BurnReport OnBurn();
  /// Burns the selected model on lane `number` with the next free serial, reporting to `ui`;
  /// runs on the calling thread, beside other lanes' burns (BurnLanes with that lane alone).
  BurnReport BurnLane(int number, StationUi& ui);
  /// Burns every idle lane at once, as BurnLanes does with every lane's number.
  std::vector<BurnReport> BurnAllLanes(const std::function<StationUi&(const Lane&)>& uiOf);
  /// Burns the lanes `numbers` names at once with the StationUi `uiOf` gives for each (called on
  /// the calling thread before the lanes start); serials go to the lanes in the order named. One
  /// lane burns on the calling thread, several each on a thread of its own. Returns when every
  /// lane has ended, one report per number in that order (NotStarted for a lane that does not
  /// exist or is busy).
  std::vector<BurnReport> BurnLanes(const std::vector<int>& numbers,
                                    const std::function<StationUi&(const Lane&)>& uiOf);
  /// Diagnostic command: the encoded-ID request and record computation with fixed values.
  TestReport OnTest();
  /// At the start of a station process that holds the folder's lock: opens the production
  /// record, marks this folder's burns left unfinished as interrupted (one log line), and
  /// proposes the serial after the highest used one.
  void OnStart();
  /// One flash loader attempt on a HEX file of the station folder, with its log lines.
  loader::LoaderRun FlashOnce(const std::string& hexName);
  /// Imports a parameter file: reads it and builds "dst_q58_parameters.hex".
  ImportReport ImportParameters(const std::string& path);

 private:
  StationOptions m_options;
  StationUi& m_ui;
  StationPlace m_place;

  // Guards what the lanes share and read at their press: catalogue, selection, credentials,
  // parameter choice, the lanes' busy marks and records.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_productList;
  std::vector<std::string> m_staleProducts;
  std::string m_userName;
  std::string m_password;
  int m_selection = -1;
  bool m_burnParameters = false;
  UnitBook m_units;

  std::vector<Lane> m_lanes;
  struct LaneState {
    bool busy = false;
    /// The lane's own connection to the production record (a connection serves one thread).
    std::unique_ptr<record::Record> record;
    /// Where the lane's press reports, the wait for the shared record included; under m_laneUiTurn.
    StationUi* ui = nullptr;
  };
  std::vector<LaneState> m_laneStates;
  std::mutex m_recordOpening;   // one opening (and schema update) of the record file at a time
  /// Since when the line's record has refused every opening (under m_recordOpening): an opening
  /// waits for it only what is left of record.reconnect_ms, so that a press after a failed
  /// start, or the next lane, does not wait that long again.
  std::optional<std::chrono::steady_clock::time_point> m_recordAwaySince;
  /// Why a write of a press stayed on the line's server without its synchronous standby
  /// confirming it; every lane's next press waits for a confirmed write first. Empty: none.
  /// Under m_mutex, as is the time since presses wait for that: waited once for all lanes.
  std::string m_unconfirmed;
  std::optional<std::chrono::steady_clock::time_point> m_unconfirmedSince;
  /// The turn the lanes take on a record file.
  std::shared_ptr<LaneRecordTurn> m_recordTurn = std::make_shared<LaneRecordTurn>();
  std::mutex m_productFetching; // one download of a product that failed at login at a time
  std::mutex m_pendingSending;  // one lane sends the burns kept during an outage
  std::set<std::string> m_refusedListed;  // journal rows refused and said this run (under m_pendingSending)
  struct UnwrittenBurn {
    record::BurnRow row;
    std::vector<record::AttemptRow> attempts;
  };
  std::vector<UnwrittenBurn> m_unwritten;  // burns neither the record nor the journal took (under m_pendingSending)
  std::mutex m_laneUiTurn;      // the lanes' StationUi, read while a record waits for its server

  RecordContext m_recordContext;
  std::unique_ptr<UnitLabels> m_labels;  ///< the UDI label of each verified unit
  /// Lane 1's record, which the station's own calls use too, opened when needed; the error
  /// text when it cannot be.
  std::string OpenRecord() { return OpenRecord(0); }
  /// Opens lane `index`'s record when it is not open; the error text when it cannot be.
  std::string OpenRecord(std::size_t index);
  /// How the lane's record waits for a shared record's server: the settings' time, the
  /// station's pause, each wait told to the lane's StationUi.
  record::OpenOptions RecordOptions(std::size_t index);
  /// Before a press on a record whose last write was not confirmed by its synchronous standby:
  /// waits, as for a lost connection, until a write is confirmed again; "" or why not.
  std::string AwaitConfirmed(std::size_t index);
  /// Notes a write that `record` says its standby did not confirm; false when there was none.
  bool NoteUnconfirmed(const record::Record& record);
  /// Sends the burns kept in the pending file to `record` and removes the file; the error text
  /// when they could not all be sent (the file then stays).
  /// Sends the journal's burns; why the next burn may not start, when it may not.
  std::optional<OperatorText> SendPending(record::Record& record, StationUi& ui);
  /// Writes the units only this process knows of into the record or the journal; the box that
  /// names those still unwritten.
  std::optional<OperatorText> WriteUnwritten(record::Record* record);
  [[nodiscard]] bool HasUnwritten() {
    const std::lock_guard turn(m_pendingSending);
    return !m_unwritten.empty();
  }
  /// What a press takes from the station; under m_mutex.
  BurnInputs InputsLocked() const;
  /// A lane made ready for its burn: busy, its record open and its unit's serial claimed.
  struct LanePress;
  /// Readies lane `index` for a burn on the calling thread (in lane order when several start).
  LanePress PrepareLane(std::size_t index, StationUi& ui);
  /// Burns a readied lane, settles its unit and ends its press.
  BurnReport RunLane(LanePress press, StationUi& ui);
};

}  // namespace pelmo::station
