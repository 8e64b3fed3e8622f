#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include "app/dialogs.h"
#include "app/record_dlg.h"

namespace pelmo::test {

/// Answers the window's dialogs in code: boxes are recorded and answered at once, the login
/// dialog and the file dialogs give what the test has set, the record dialog is handed to the
/// test while it is "shown", once it has opened its record, as an operator sees it.
class ScriptedDialogs : public app::Dialogs {
 public:
  void ShowBox(QWidget*, const app::BoxRequest& box) override {
    boxes.push_back(box);
    if (onBox) onBox(box);
  }
  bool AskYesNo(QWidget*, const app::BoxRequest& box) override {
    questions.push_back(box);
    return yes;
  }
  std::optional<app::Credentials> AskLogin(QWidget*) override {
    ++loginsAsked;
    return login;
  }
  QString AskOpenFile(QWidget*, const app::OpenFileRequest& request) override {
    openRequests.push_back(request);
    return openAnswer;
  }
  QString AskSaveFile(QWidget*, const app::SaveFileRequest& request) override {
    saveRequests.push_back(request);
    return saveAnswer;
  }
  void ShowRecords(QDialog& records) override {
    ++recordsShown;
    if (auto* view = qobject_cast<app::CRecordDlg*>(&records); view && view->opening()) {
      QEventLoop opened;
      QObject::connect(view, &app::CRecordDlg::opened, &opened, &QEventLoop::quit);
      QTimer::singleShot(30000, &opened, &QEventLoop::quit);
      opened.exec();
    }
    if (onRecords) onRecords(records);
  }
  void ShowAbout(QWidget*) override { ++aboutShown; }

  /// Texts of the boxes shown so far.
  [[nodiscard]] QStringList boxTexts() const {
    QStringList texts;
    for (const auto& box : boxes) texts << box.text;
    return texts;
  }

  std::vector<app::BoxRequest> boxes;
  std::vector<app::BoxRequest> questions;  ///< yes/no boxes asked so far
  bool yes = false;                        ///< the answer to every yes/no box
  std::function<void(const app::BoxRequest&)> onBox;  ///< called while the box is "shown"
  std::optional<app::Credentials> login;               ///< nothing: the operator chooses guest
  int loginsAsked = 0;
  QString openAnswer;                                  ///< empty: the open dialog is cancelled
  std::vector<app::OpenFileRequest> openRequests;
  QString saveAnswer;                                  ///< empty: the save dialog is cancelled
  std::vector<app::SaveFileRequest> saveRequests;
  std::function<void(QDialog&)> onRecords;             ///< called while the record dialog is "shown"
  int recordsShown = 0;
  int aboutShown = 0;
};

}  // namespace pelmo::test
