#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"
#include "station/burn_recorder.h"
#include "station/lanes.h"
#include "station/ports.h"
#include "station/reports.h"
#include "station/serial_allocator.h"
#include "station/unit_book.h"
#include "station/settings.h"
#include "station/station_folder.h"
#include "station/station_paths.h"
#include "station/station_record.h"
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
  /// The production record: where it is, its journal, reading it, reprinting a unit's label.
  [[nodiscard]] const StationRecord& record() const { return *m_record; }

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
  // parameter choice, the lanes' busy marks.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_productList;
  std::vector<std::string> m_staleProducts;
  std::string m_userName;
  std::string m_password;
  int m_selection = -1;
  bool m_burnParameters = false;
  UnitBook m_units;

  std::vector<Lane> m_lanes;
  std::vector<bool> m_laneBusy;  // under m_mutex
  std::unique_ptr<StationRecord> m_record;
  std::mutex m_productFetching; // one download of a product that failed at login at a time
  std::unique_ptr<UnitLabels> m_labels;  ///< the UDI label of each verified unit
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
