#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

namespace pelmo::app {

/// The login dialog: user name and password, or the guest account.
/// Accepted ("登录", or Enter in an edit): the typed credentials, exactly as typed.
/// Rejected ("以访客登录", Esc or the close box): the caller uses the guest account.
class CLoginDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CLoginDlg(QWidget* parent = nullptr);

  void accept() override;

  QString m_userName;  ///< edit 1006, read when the dialog is accepted
  QString m_password;  ///< edit 1004, read when the dialog is accepted

 private:
  QLineEdit* m_userEdit = nullptr;
  QLineEdit* m_passwordEdit = nullptr;
};

}  // namespace pelmo::app
