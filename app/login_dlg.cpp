/*
 * Builds a fixed-size form in dialog units and keeps what was typed into it. The constructor lays
 * out the edits, buttons and labels and wires the two buttons to accept() and reject(). accept()
 * copies the edits into the public strings before the dialog ends; reject() leaves those strings
 * empty.
 */
#include "app/login_dlg.h"

#include <algorithm>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/dialog_units.h"
#include "app/translation.h"
#include "app/window_texts.h"

namespace pelmo::app {

CLoginDlg::CLoginDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(Tr(text::kLoginCaption));
  setFont(DialogFont(8));
  // Measures the font just set, so setFont() must come first; every size and place below follows
  // from it.
  const DialogUnits du(font());
  setFixedSize(du.Size(310, 176));

  m_userEdit = new QLineEdit(this);
  m_userEdit->setObjectName("edit1006");
  m_userEdit->setGeometry(du.Rect(126, 36, 73, 14));

  m_passwordEdit = new QLineEdit(this);
  m_passwordEdit->setObjectName("edit1004");
  m_passwordEdit->setEchoMode(QLineEdit::Password);
  m_passwordEdit->setGeometry(du.Rect(126, 62, 72, 14));

  auto* login = new QPushButton(Tr(text::kLoginButton), this);
  login->setObjectName("button1");
  login->setGeometry(du.Rect(71, 118, 50, 14));
  login->setDefault(true);
  connect(login, &QPushButton::clicked, this, &CLoginDlg::accept);

  auto* guest = new QPushButton(Tr(text::kGuestButton), this);
  guest->setObjectName("button2");
  guest->setGeometry(du.Rect(195, 116, 50, 14));
  guest->setAutoDefault(true);
  connect(guest, &QPushButton::clicked, this, &CLoginDlg::reject);

  // The template's labels are as wide as their Chinese words; another language's word takes
  // the room up to the edits.
  const int room = du.X(126 - 2);
  auto label = [&](const char* caption, QRect place) {
    auto* l = new QLabel(Tr(caption), this);
    // Never narrower than the template, never into the edits: the user label may grow from 22
    // units to about 124 - 70 = 54. std::clamp needs its lower bound not above the upper, which
    // limits how far right a label may start.
    place.setWidth(std::clamp(l->fontMetrics().horizontalAdvance(l->text()) + 1, place.width(), room - place.left()));
    l->setGeometry(place);
  };
  label(text::kLoginUserLabel, du.Rect(70, 41, 22, 8));
  label(text::kLoginPasswordLabel, du.Rect(73, 63, 15, 8));

  setTabOrder(m_userEdit, m_passwordEdit);
  setTabOrder(m_passwordEdit, login);
  setTabOrder(login, guest);
  m_userEdit->setFocus();
}

void CLoginDlg::accept() {
  m_userName = m_userEdit->text();
  m_password = m_passwordEdit->text();
  QDialog::accept();
}

}  // namespace pelmo::app
