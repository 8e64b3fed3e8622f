#pragma once

#include <optional>

#include <QString>

#include "station/station_ui.h"

class QDialog;
class QWidget;

namespace pelmo::app {

/// A modal message box with only an OK button.
struct BoxRequest {
  QString text;
  QString caption;                                  ///< never empty: the program's name by default
  station::BoxIcon icon = station::BoxIcon::None;
  bool applicationWide = false;                     ///< the application's box rather than the window's
};

/// What the operator typed into the login dialog.
struct Credentials {
  QString user;
  QString password;
};

/// The open dialog for a parameter file.
struct OpenFileRequest {
  QString folder;    ///< initial folder
  QString fileName;  ///< pre-filled file name
  QString filter;    ///< the one filter, "description (pattern)"
};

/// The save dialog for a file the window writes.
struct SaveFileRequest {
  QString folder;    ///< initial folder
  QString fileName;  ///< pre-filled file name
  QString filter;    ///< the one filter, "description (pattern)"
  QString suffix;    ///< added to a typed name that has none
};

/// Every modal dialog the window shows. The station's own implementation shows the real
/// dialogs; tests and the screenshot driver answer them in code.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  /// Shows a message box and returns once it has been answered.
  virtual void ShowBox(QWidget* owner, const BoxRequest& box) = 0;
  /// Asks a yes/no question in a box (no is the default button); true for yes.
  [[nodiscard]] virtual bool AskYesNo(QWidget* owner, const BoxRequest& box) = 0;
  /// Shows the login dialog: the typed credentials, or nothing when the operator chose the guest
  /// account (guest button, Esc or the close box).
  [[nodiscard]] virtual std::optional<Credentials> AskLogin(QWidget* owner) = 0;
  /// Shows the open dialog: the chosen file's full path, or empty when cancelled.
  [[nodiscard]] virtual QString AskOpenFile(QWidget* owner, const OpenFileRequest& request) = 0;
  /// Shows the save dialog: the chosen file's full path, or empty when cancelled.
  [[nodiscard]] virtual QString AskSaveFile(QWidget* owner, const SaveFileRequest& request) = 0;
  /// Shows the production record's dialog, which the window has built and filled, until it closes.
  virtual void ShowRecords(QDialog& records) = 0;
  /// Shows the about box.
  virtual void ShowAbout(QWidget* owner) = 0;
};

/// The real dialogs, shown modally.
class ModalDialogs : public Dialogs {
 public:
  void ShowBox(QWidget* owner, const BoxRequest& box) override;
  [[nodiscard]] bool AskYesNo(QWidget* owner, const BoxRequest& box) override;
  [[nodiscard]] std::optional<Credentials> AskLogin(QWidget* owner) override;
  [[nodiscard]] QString AskOpenFile(QWidget* owner, const OpenFileRequest& request) override;
  [[nodiscard]] QString AskSaveFile(QWidget* owner, const SaveFileRequest& request) override;
  void ShowRecords(QDialog& records) override;
  void ShowAbout(QWidget* owner) override;
};

}  // namespace pelmo::app
