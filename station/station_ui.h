#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station/texts.h"

namespace pelmo::station {

/// Icon of a message box shown in the main window.
enum class BoxIcon { None, Warning };

/// The step a burn is at, as reported by `StationUi::Progress`.
enum class BurnStep {
  ReadingChip,   ///< probe: reading the chip identity
  RequestingId,  ///< server: asking for the encoded ID
  WritingImage,  ///< writing the ID image
  Flashing,      ///< loader attempt `attempt` (1-3) on image `image` of `imageCount`
  Pausing,       ///< pause of `pauseMs` before the next attempt on `image`
  Verifying,     ///< probe: reading the ID area back
  Done,          ///< every image flashed (the verdict is in `verified`)
  Failed,        ///< the burn stopped; nothing more follows
};

/// One progress report of a burn. Events come in this order:
///   ReadingChip, RequestingId, WritingImage,
///   then per image n = 1..imageCount: Flashing(n, attempt 1) [Pausing(n), Flashing(n, attempt k)]...,
///   then Verifying and Done; or Failed at any point after ReadingChip, which ends the burn.
struct ProgressEvent {
  BurnStep step = BurnStep::ReadingChip;
  int image = 0;           ///< 1-based image number (Flashing, Pausing)
  int imageCount = 0;      ///< images this burn flashes (2 or 3), known from ReadingChip on
  std::string imageName;   ///< bare file name of the image (Flashing, Pausing)
  int attempt = 0;         ///< 1-based attempt (Flashing), or the attempt that follows (Pausing)
  int attemptLimit = 0;    ///< attempts an image gets (Flashing, Pausing)
  int pauseMs = 0;         ///< length of the pause (Pausing)
  int timeoutMs = 0;       ///< the loader's time limit (Flashing)
  bool verified = false;   ///< Done: the ID read back matched
  std::string chipId;      ///< the unit's chip identity, once read (empty before)
  int serial = 0;          ///< the serial the unit takes, once admitted with its chip (0 before)
};

/// Everything the station core reports to whoever shows it: the window, the CLI, the tests.
/// Calls come from the thread that runs the core; an implementation that shows them elsewhere
/// must hand them over itself, and `ShowMessage`/`ShowAppMessage` return only once the operator
/// has answered the box.
class StationUi {
 public:
  virtual ~StationUi() = default;

  /// Empties the log list.
  virtual void ClearLog() = 0;
  /// Appends one line to the bottom of the log list, as it is.
  virtual void AppendLog(const std::string& line) = 0;
  /// Shows the main window's modal box with an OK button; an empty caption means the
  /// program's name.
  virtual void ShowMessage(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
  /// Shows the application-wide modal box: program's name as caption, warning icon, OK button.
  virtual void ShowAppMessage(const std::string& text) = 0;

  // The station speaks through these three: an entry of its text table with its arguments.
  // By default they show the station's own text; a front end may render the entry itself.

  /// Appends an operator text to the log list.
  virtual void AppendText(const OperatorText& text) { AppendLog(Render(text)); }
  /// Shows the main window's box with an operator text; no caption means the program's name.
  virtual void ShowTextMessage(const OperatorText& text, const std::optional<OperatorText>& caption, BoxIcon icon) {
    ShowMessage(Render(text), caption ? Render(*caption) : std::string(), icon);
  }
  /// Shows the application-wide box with an operator text.
  virtual void ShowAppText(const OperatorText& text) { ShowAppMessage(Render(text)); }
  /// Asks the operator a yes/no question; true for yes. Returns once answered; a front end that
  /// cannot ask answers no (nothing changes on a question no one saw).
  virtual bool Confirm(const OperatorText& question) {
    (void)question;
    return false;
  }

  /// The product catalogue changed: the model selector's items and the selected one (-1: none).
  virtual void CatalogueChanged(const std::vector<std::string>& items, int selection) {
    (void)items;
    (void)selection;
  }
  /// The serial number changed (the serial edit shows the next one).
  virtual void SerialChanged(int serial) { (void)serial; }
  /// A burn moved on to another step.
  virtual void Progress(const ProgressEvent& event) { (void)event; }
};

}  // namespace pelmo::station
