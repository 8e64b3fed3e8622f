#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "station/burn_recorder.h"
#include "station/flash_map.h"
#include "station/station.h"

namespace pelmo::station {

/// What one press of the burn button works on, taken from the station when it is pressed.
struct BurnInputs {
  std::vector<std::string> entry;   ///< the selected catalogue entry's pieces; empty: none selected
  int serial = 0;
  bool serialsUsedUp = false;       ///< no serial of the range is left for the unit: the burn stops
  bool burnParameters = false;
  std::string userName;             ///< login user, sent with the encoded-ID request
  bool productStale = false;        ///< the product's download failed at login: fetch it again
  std::string productUrl;           ///< where to fetch it (empty: the entry has no address)
  Lane lane;                        ///< the lane it burns on
  LaneFiles files;                  ///< where the lane reads and writes; empty: the station folder
  /// Admits the unit once its chip is known (the station's unit book); may move `serial` on to
  /// another one. Unset: every chip is admitted with its serial.
  std::function<Admission(const std::string& chipId, int& serial)> admit;
  std::mutex* fetchTurn = nullptr;  ///< held while the product is fetched again, when set
};

/// Where a burn writes its row; no recorder: the burn keeps no record (tests, tools).
struct RecordHook {
  BurnRecorder* recorder = nullptr;
  record::Record* record = nullptr;  ///< for the serial's history
  std::string path;                  ///< the record file, for messages
  std::string openError;             ///< why the record could not be opened; the burn then stops
  std::optional<OperatorText> openBox;  ///< the box for `openError`, when not the record's general one
  /// openError is why the record's synchronous standby does not confirm writes.
  bool unconfirmed = false;
};

/// One burn, from the press to the verdict: owns its progress, its report and its files' names.
/// Runs once; the station makes a new one per press.
class BurnRun {
 public:
  BurnRun(const StationOptions& options, const RetryPolicy& retry, StationUi& ui, BurnInputs inputs,
          RecordHook record = {});

  /// Runs the whole sequence and gives its report.
  BurnReport Run();

  /// Flashes one image with the policy's attempts; true as soon as one succeeds.
  [[nodiscard]] bool BurnWithRetry(const std::string& hexName);
  /// Reads the chip identity, gets the encoded ID and writes "dst_foo.hex".
  [[nodiscard]] bool PrepareIdImage();
  /// Reads back what was flashed, logs the verdict; true when it matched.
  bool VerifyBurn();

 private:
  void Steps();
  /// Asks the unit book whether the chip may take its serial; false when the burn stops here.
  [[nodiscard]] bool UnitAdmitted();
  /// The chip read again in the verifying session is the one read at the start.
  [[nodiscard]] bool SameChipAtEnd(const probe::ProbeSession& session);
  /// Before the next image: the chip is still the one read at the start. A chip that cannot be
  /// read there is left to the image's own loader run and the verification.
  [[nodiscard]] bool SameChipBetweenImages(const std::string& nextImage);
  /// The chip read now differs from the one at the start: says so and fails the burn.
  void ChipChangedTo(const std::string& chip, const std::string& when);
  void ReportProgress(BurnStep step, int attempt = 0, int pauseMs = 0, bool verified = false);
  void Fail(FailureStep step, FailureCode code, std::string reason, std::string image = {}, int attempt = 0);
  void Log(TextId id, std::vector<std::string> args = {});
  [[nodiscard]] bool Interrupted() const;
  [[nodiscard]] bool ChipIdentityRead();
  [[nodiscard]] bool ProductFetched();
  [[nodiscard]] bool NoLinkInDataFolder(const std::string& product);
  [[nodiscard]] bool ImagesUsable(const std::vector<std::string>& images);
  [[nodiscard]] bool IdImageUsable();
  [[nodiscard]] bool Usable(const text::HexContent& content, const std::string& image, std::vector<PageUse>& pages);
  [[nodiscard]] bool ReadBackMatches(const probe::ProbeSession& session);
  [[nodiscard]] bool IdImageFlashed() const;
  [[nodiscard]] std::string PathOf(const std::string& name) const { return DataPath(m_options, name); }
  /// An image this burn flashes: the lane's own ID image, or a shared file.
  [[nodiscard]] std::string ImagePath(const std::string& name) const { return m_inputs.files.ImagePath(name); }

  const StationOptions& m_options;
  RetryPolicy m_retry;
  StationUi& m_ui;
  BurnInputs m_inputs;
  BurnReport m_report;

  std::string m_chipIdText;
  std::string m_ownEncodedId;  // the encoded ID the record holds for the reworked unit's serial
  std::array<std::uint8_t, 12> m_expectedId{};
  struct Progress {
    int image = 0;
    int imageCount = 0;
    std::string imageName;
    int serial = 0;  // the unit's, once admitted
  } m_progress;
  bool m_interrupted = false;
  bool m_chipChanged = false;  // the unit was swapped between two images
  bool m_refused = false;
  /// The box that says why the ID step stopped (no probe, no server); unset: the general one.
  std::optional<OperatorText> m_idStopBox;
  bool m_idStopTold = false;  // the ID step's own box said why it stopped: no general one follows
  RecordHook m_record;
  BurnRecorder* m_recorder = nullptr;  // set once the burn's row is written
  std::vector<std::string> m_images;                 // in burn order
  std::vector<std::vector<text::HexChunk>> m_data;   // what each image holds, same order
  FlashMap m_flashMap;
  std::vector<PageUse> m_pages;                      // flash pages of every image but the ID image
};

}  // namespace pelmo::station
