/*
 * Builds a fixed-size box whose places and sizes are computed from the dialog's own font, so the
 * whole layout grows with the window scale.
 */
#include "app/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "app/app_icon.h"
#include "app/dialog_units.h"
#include "app/translation.h"
#include "app/window_texts.h"

namespace pelmo::app {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(Tr(text::kAboutCaption));
  setFont(DialogFont(9));
  // Measured only after setFont: units taken from the earlier font would not match the text drawn
  // in the labels.
  const DialogUnits du(font());
  setFixedSize(du.Size(170, 62));

  auto* icon = new QLabel(this);
  icon->setPixmap(AppIcon().pixmap(32, 32));
  // Only the icon's place follows the font; its size stays at 32 by 32 to match the pixmap.
  icon->setGeometry(du.X(14), du.Y(14), 32, 32);

  auto* version = new QLabel(Tr(text::kAboutVersion) + QStringLiteral(PELMO_VERSION), this);
  version->setObjectName("aboutVersion");
  version->setGeometry(du.Rect(42, 14, 114, 8));
  auto* line = new QLabel(Tr(text::kAboutSecondLine), this);
  line->setObjectName("aboutLine");
  line->setGeometry(du.Rect(42, 26, 114, 8));

  auto* ok = new QPushButton(Tr(text::kOk), this);
  ok->setObjectName("button1");
  ok->setGeometry(du.Rect(113, 41, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &CAboutDlg::accept);
}

}  // namespace pelmo::app
