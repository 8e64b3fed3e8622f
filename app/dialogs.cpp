/*
 * Shows each dialog with exec, which returns only when the dialog has closed while events keep
 * being processed. The dialogs built here live on the stack, so answers are copied out before the
 * function returns. Anything but an explicit acceptance becomes the neutral answer: false, no
 * credentials or an empty path.
 */
#include "app/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

#include "app/about_dlg.h"
#include "app/login_dlg.h"

namespace pelmo::app {

void ModalDialogs::ShowBox(QWidget* owner, const BoxRequest& box) {
  // Only a warning gets an icon; any other value shows a plain box.
  const auto icon = box.icon == station::BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon;
  QMessageBox message(icon, box.caption, box.text, QMessageBox::Ok, owner);
  message.exec();
}

bool ModalDialogs::AskYesNo(QWidget* owner, const BoxRequest& box) {
  QMessageBox message(QMessageBox::Question, box.caption, box.text, QMessageBox::Yes | QMessageBox::No, owner);
  // Enter on an untouched box answers no. Only the Yes button compares equal below, so closing the
  // box is a no as well.
  message.setDefaultButton(QMessageBox::No);
  return message.exec() == QMessageBox::Yes;
}

std::optional<Credentials> ModalDialogs::AskLogin(QWidget* owner) {
  CLoginDlg login(owner);
  if (login.exec() != QDialog::Accepted) return std::nullopt;
  // Read while the login dialog still exists; it is destroyed on return.
  return Credentials{login.m_userName, login.m_password};
}

QString ModalDialogs::AskOpenFile(QWidget* owner, const OpenFileRequest& request) {
  QFileDialog dialog(owner);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // A typed name need not exist: the import then reports that it cannot open it.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDirectory(request.folder);
  dialog.setNameFilter(request.filter);
  dialog.selectFile(request.fileName);
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList files = dialog.selectedFiles();
  // An empty string also covers an accepted dialog without a selection, so callers have one case
  // to test.
  return files.isEmpty() ? QString() : files.first();
}

QString ModalDialogs::AskSaveFile(QWidget* owner, const SaveFileRequest& request) {
  QFileDialog dialog(owner);
  // In save mode Qt by default asks before an existing file is chosen, so a returned path has been
  // confirmed for replacement.
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDirectory(request.folder);
  dialog.setNameFilter(request.filter);
  dialog.setDefaultSuffix(request.suffix);
  dialog.selectFile(request.fileName);
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList files = dialog.selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

// The dialog belongs to the caller and still exists after it closes, so its state can be read
// then.
void ModalDialogs::ShowRecords(QDialog& records) { records.exec(); }

void ModalDialogs::ShowAbout(QWidget* owner) {
  CAboutDlg about(owner);
  about.exec();
}

}  // namespace pelmo::app
