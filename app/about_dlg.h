#pragma once

#include <QDialog>

namespace pelmo::app {

/// The about box: icon, name and version, and one line about the station.
class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace pelmo::app
