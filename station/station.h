#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/record.h"
#include "station/burn_recorder.h"
#include "station/ports.h"
#include "station/reports.h"
#include "station/settings.h"
#include "station/station_files.h"
#include "station/station_ui.h"

namespace pelmo::station {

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

/// The loader job for one attempt on a HEX file of the station folder.
[[nodiscard]] loader::LoaderJob LoaderJobFor(const std::string& exeDir, const std::string& hexName,
                                             std::chrono::milliseconds timeout);

/// How a station is put together: where it lives, what it talks to, how it waits.
struct StationOptions {
  std::string exeDir;          ///< the station folder, ending with "/"
  Settings settings;           ///< from pelmo.toml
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
class Station {
 public:
  /// Serial numbers the station accepts for a burn.
  static constexpr int kSerialMin = 100000;
  static constexpr int kSerialMax = 999999;

  Station(StationOptions options, StationUi& ui);

  // --- state, as the front ends set and show it ---
  [[nodiscard]] const std::string& exeDir() const { return m_options.exeDir; }
  [[nodiscard]] const Settings& settings() const { return m_options.settings; }
  [[nodiscard]] const StationOptions& options() const { return m_options; }
  [[nodiscard]] const std::string& userName() const { return m_userName; }
  /// Sets the login credentials (typed in the login dialog, or the guest account).
  void SetCredentials(std::string user, std::string password);
  /// Sets the guest account's credentials from the settings.
  void UseGuestAccount();
  [[nodiscard]] int serial() const { return m_serial; }
  void SetSerial(int serial) { m_serial = serial; }
  [[nodiscard]] bool burnParameters() const { return m_burnParameters; }
  void SetBurnParameters(bool on) { m_burnParameters = on; }
  [[nodiscard]] const std::vector<std::string>& productList() const { return m_productList; }
  /// Selected item of the model selector; -1 when none.
  [[nodiscard]] int selection() const { return m_selection; }
  void SelectModel(int index) { m_selection = index; }
  /// Products whose download failed at the last login: a burn fetches them again first.
  [[nodiscard]] const std::vector<std::string>& staleProducts() const { return m_staleProducts; }
  /// The production record's file: the record.path setting, relative to the station folder.
  [[nodiscard]] std::string RecordPath() const;
  /// Where the station's record is: the record.url setting when given, else RecordPath(). Holds
  /// a password when the URI does: open it with record::OpenLocation, show RecordName().
  [[nodiscard]] std::string RecordLocation() const;
  /// The record as messages name it: the file, or the URI without its password.
  [[nodiscard]] std::string RecordName() const;
  /// The file that keeps burns the shared record missed.
  [[nodiscard]] std::string PendingPath() const { return exeDir() + kPendingRecordName; }

  // --- operations ---
  /// Login step: asks the server for the product list, fills the catalogue, downloads the HEX files.
  LoginReport OnLogin();
  /// One-click burn of the selected model with the current serial and parameter choice.
  BurnReport OnBurn();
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

  std::vector<std::string> m_productList;
  std::vector<std::string> m_staleProducts;
  std::string m_userName;
  std::string m_password;
  int m_selection = -1;
  int m_serial = kSerialMin;
  int m_proposedSerial = kSerialMin;  ///< the serial the station itself put in the serial edit
  bool m_burnParameters = false;

  std::unique_ptr<record::Record> m_record;
  RecordContext m_recordContext;
  /// The production record, opened when needed; the error text when it cannot be.
  std::string OpenRecord();
  /// Sends the burns kept in the pending file to the open record and removes the file; the
  /// error text when they could not all be sent (the file then stays).
  std::string SendPending();
  /// Reserves the burn's serial on the shared record: a typed one as it is, the proposed one as
  /// the line's next free serial from it on (the serial edit follows); the error text when not.
  std::string ReserveSerial();
};

}  // namespace pelmo::station
