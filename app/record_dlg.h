#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QString>

#include "app/dialogs.h"
#include "app/record_model.h"
#include "record/record.h"

class QLineEdit;
class QPushButton;
class QTableView;

namespace pelmo::app {

/// The production record, read-only: the burns newest first, a filter box (serial or chip ID)
/// and the CSV export of what the filter selects.
class CRecordDlg : public QDialog {
  Q_OBJECT

 public:
  /// Boxes and the save dialog go through `dialogs`, with `programName` as the boxes' caption;
  /// the table reads `pageSize` burns at a time.
  CRecordDlg(Dialogs& dialogs, QString programName, QWidget* parent = nullptr, int pageSize = kRecordPageSize);
  ~CRecordDlg() override;

  /// Opens the record file read-only and lists its newest burns. A missing file lists nothing
  /// and is not created. False, after a box with the reason, when the file cannot be read.
  [[nodiscard]] bool Open(const std::string& path);

 public slots:
  /// "导出CSV...": asks for a file and writes the filtered burns into it, page by page.
  void OnExport();

 private:
  void ApplyFilter();
  void ShowBox(const QString& text);

  Dialogs& m_dialogs;
  QString m_programName;
  int m_pageSize;
  std::unique_ptr<record::Record> m_record;
  std::optional<record::QueryFilter> m_filter;  // what the table lists; nothing: no burn matches
  RecordModel* m_model = nullptr;
  QLineEdit* m_filterEdit = nullptr;
  QTableView* m_table = nullptr;
  QPushButton* m_exportButton = nullptr;
};

}  // namespace pelmo::app
