#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loader/loader_run.h"
#include "net/http_client.h"
#include "params/parameter_image.h"
#include "station/failure_code.h"

namespace pelmo::station {

/// Outcome of one press of the burn button.
enum class BurnOutcome {
  NotStarted,   ///< stopped before the probe was touched (selection, serial, images): nothing done
  IdFailed,     ///< the ID image could not be prepared: nothing flashed, serial unchanged
  FlashFailed,  ///< an image failed every attempt: serial unchanged
  NotVerified,  ///< all images flashed, the read-back differs; serial advanced
  Verified,     ///< all images flashed and the read-back matches; serial advanced
  Interrupted,  ///< the station was told to end during the burn: serial unchanged
  Refused,      ///< the serial is already on another chip: nothing flashed, serial unchanged
};

/// The step at which a burn stopped.
enum class FailureStep { Select, Serial, Record, Image, Chip, Id, Flash, Verify };

/// Why a burn did not verify: where, on what, and the subsystem's word for it.
struct BurnFailure {
  FailureStep step = FailureStep::Select;
  std::string image;   ///< the image concerned, if any
  int attempt = 0;     ///< the attempt concerned (flash), else 0
  FailureCode code = FailureCode::NoSelection;  ///< what failed; its word goes to the record
  std::string reason;  ///< a sentence for people
  int otherLane = 0;   ///< chip-busy: the lane that is burning the chip
  std::string otherStation{};  ///< chip-busy on another station of the record: its name; else empty
};

/// One loader run of one image.
struct AttemptReport {
  int attempt = 0;
  std::chrono::system_clock::time_point started;
  std::chrono::milliseconds duration{0};
  loader::AttemptResult result = loader::AttemptResult::NotStarted;
  std::string reason;     ///< empty when passed
  std::string errorLine;  ///< the loader log's first line holding "Error"
  std::string logPath;    ///< the loader log this attempt wrote (the next attempt on the image replaces it)
};

/// What one burn did, for front ends that report it in full and for the production record.
struct BurnReport {
  BurnOutcome outcome = BurnOutcome::NotStarted;
  std::string model;        ///< the selected product's name
  std::string chipId;       ///< chip-ID text (20 hex digits), empty without a probe
  std::string chipIdAtEnd;  ///< the chip read again at verification when it was another one
  int serial = 0;           ///< the serial this burn used
  std::string encodedId;    ///< the server's answer as used for the ID record
  /// The server was asked for the encoded ID and its answer never came (a time-out, a broken
  /// transfer): the serial may be issued to the chip, so it stays with it.
  bool idRequestOpen = false;
  /// The server refused the serial as issued to another chip: no unit of this station takes it.
  bool serialTakenElsewhere = false;
  /// The serial the chip carried before the operator gave it this one (confirmed rework).
  std::optional<int> replacedSerial;
  /// The server answered another encoded ID than the record holds for the chip's serial: both.
  std::string recordedEncodedId;
  std::string answeredEncodedId;
  struct Image {
    std::string name;       ///< bare file name
    int attempts = 0;       ///< loader runs made
    bool flashed = false;
    std::vector<AttemptReport> runs;
  };
  std::vector<Image> images;
  int nextSerial = 0;
  std::chrono::system_clock::time_point startedAt;
  std::chrono::milliseconds duration{0};
  std::optional<BurnFailure> failure;   ///< set whenever the outcome is not Verified
  std::vector<std::uint8_t> readBack;   ///< the ID bytes read back at verification (12)
  std::string firmwareName;             ///< the product's HEX file
  std::uintmax_t firmwareSize = 0;
  std::string firmwareSha256;
  bool paramsFlashed = false;
  std::string paramsSha256;
  bool productFetched = false;          ///< the product was downloaded again for this burn
  int lane = 1;                         ///< the lane it ran on
  std::optional<std::uint32_t> probe;   ///< the lane's probe serial number; unset: the default probe
};

/// A fixed word for an outcome ("verified", "flash-failed" ...).
[[nodiscard]] const char* BurnOutcomeCode(BurnOutcome outcome);
/// A fixed word for a failure step ("select", "serial", "record", "image", "chip", "id", "flash",
/// "verify").
[[nodiscard]] const char* FailureStepCode(FailureStep step);

/// What the login step did.
struct LoginReport {
  bool lanesBusy = false;      ///< refused: a lane was burning (the catalogue is shared); nothing done
  net::TransferInfo transfer;  ///< the login request
  bool refused = false;        ///< no usable answer (failed request or refusal code): nothing changed
  std::vector<std::string> catalogue;      ///< product names, in order
  std::vector<std::string> refusedNames;   ///< products left out for their names
  enum class Download { Ok, NoAddress, Failed };
  struct ProductDownload {
    std::string product;
    Download result = Download::Failed;
    net::TransferInfo transfer;
  };
  std::vector<ProductDownload> downloads;  ///< one per catalogue entry
  /// True when the catalogue is there and every product was fetched.
  [[nodiscard]] bool complete() const;
};

/// What the diagnostic test command found.
struct TestReport {
  bool lanesBusy = false;      ///< refused: a lane was burning; nothing done
  net::TransferInfo transfer;  ///< the encoded-ID request
  bool converted = false;      ///< the answer was long enough to convert (five characters or more)
  bool holdsId = false;        ///< its first twelve characters are hexadecimal digits
};

/// What a parameter import did.
struct ImportReport {
  bool lanesBusy = false;      ///< refused: a lane was burning (the parameter image is shared); nothing done
  bool fileRead = false;       ///< the parameter file could be opened
  params::ImportResult image;  ///< blocks and image, when the file was read
  std::string imagePath;       ///< the fitting-parameter image it writes (or removed)
  /// The image was written from a parameter file with every block well-formed.
  [[nodiscard]] bool written() const { return fileRead && image.status == params::ImageStatus::Written; }
  /// Some block was malformed (so nothing was written).
  [[nodiscard]] bool malformed() const { return fileRead && image.status == params::ImageStatus::Malformed; }
};

}  // namespace pelmo::station
