#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loader/loader_run.h"
#include "station/settings.h"
#include "station/station_ui.h"

namespace pelmo::station {

/// How a station is put together: where it lives, what it talks to, how it waits.
struct StationOptions {
  std::string exeDir;          ///< the station folder, ending with "/"
  Settings settings;           ///< from pelmo.toml
  /// Limit of one flash loader run.
  std::chrono::milliseconds loaderTimeout = loader::kLoaderTimeout;
  /// Pauses between flash attempts (3000 ms, then 6000 ms); tests inject a recorder.
  std::function<void(std::chrono::milliseconds)> pause;
};

/// Outcome of one press of the burn button.
enum class BurnOutcome {
  NotStarted,   ///< no model selected, or the serial is out of range: nothing done
  IdFailed,     ///< the ID image could not be prepared: nothing flashed, serial unchanged
  FlashFailed,  ///< an image failed three attempts: serial unchanged
  NotVerified,  ///< all images flashed, the ID read back differs; serial advanced
  Verified,     ///< all images flashed and the ID read back matches; serial advanced
};

/// What one burn did, for front ends that report it in full (pelmo-cli burn --json).
struct BurnReport {
  BurnOutcome outcome = BurnOutcome::NotStarted;
  std::string chipId;       ///< chip-ID text (20 hex digits), empty without a probe
  int serial = 0;           ///< the serial this burn used
  std::string encodedId;    ///< the server's answer as used for the ID record
  struct Image {
    std::string name;       ///< bare file name
    int attempts = 0;       ///< loader runs made (1-3)
    bool flashed = false;
  };
  std::vector<Image> images;
  int nextSerial = 0;
  std::chrono::milliseconds duration{0};
};

/// The station: the state that the main window shows and the operations behind its buttons.
/// Synchronous and not thread-safe: one operation at a time, on one thread.
class Station {
 public:
  /// Serial numbers the station accepts for a burn.
  static constexpr int kSerialMin = 100000;
  static constexpr int kSerialMax = 999999;

  Station(StationOptions options, StationUi& ui);

  // --- state, as the front ends set and show it ---
  [[nodiscard]] const std::string& exeDir() const { return m_exeDir; }
  [[nodiscard]] const Settings& settings() const { return m_options.settings; }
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
  [[nodiscard]] const std::array<std::uint8_t, 32>& expectedId() const { return m_expectedId; }

  // --- operations ---
  /// Login step: asks the server for the product list, fills the catalogue, downloads the HEX files.
  void OnLogin();
  /// One-click burn of the selected model with the current serial and parameter choice.
  BurnReport OnBurn();
  /// Flashes one image with up to three attempts; true as soon as one succeeds.
  [[nodiscard]] bool BurnWithRetry(const std::string& hexName);
  /// Reads the chip identity, gets the encoded ID and writes "dst_foo.hex".
  [[nodiscard]] bool PrepareIdImage();
  /// Reads the ID area back and logs the verdict; true when it matched.
  bool VerifyBurn();
  /// Diagnostic command: the encoded-ID request and record computation with fixed values.
  /// True when the server's answer was long enough to convert.
  bool OnTest();
  /// Imports a parameter file: reads it and builds "dst_q58_parameters.hex".
  /// False when nothing was written.
  bool ImportParameters(const std::string& path);

 private:
  StationOptions m_options;
  StationUi& m_ui;

  std::array<std::uint8_t, 32> m_expectedId{};
  std::vector<std::string> m_productList;
  std::string m_exeDir;
  std::string m_userName;
  std::string m_password;
  int m_selection = -1;
  int m_serial = kSerialMin;
  bool m_burnParameters = false;
  BurnReport* m_report = nullptr;  // the report of the burn under way, if any

  // Progress of the burn under way: which image of how many is being flashed.
  struct BurnProgress {
    int image = 0;
    int imageCount = 0;
    std::string imageName;
  } m_progress;
  void ReportProgress(BurnStep step, int attempt = 0, int pauseMs = 0, bool verified = false);
};

}  // namespace pelmo::station
