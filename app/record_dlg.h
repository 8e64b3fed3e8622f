#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QFutureWatcher>
#include <QString>

#include "app/dialogs.h"
#include "app/record_model.h"
#include "record/record.h"
#include "station/unit_label.h"

class QLineEdit;
class QPushButton;
class QTableView;

namespace pelmo::app {

class ProductionChart;

/// A record opened read-only for the view, or why it could not be.
struct RecordOpening {
  std::shared_ptr<record::Record> record;  ///< none: no record yet (nothing burnt), or `error`
  QString error;
};
/// Opens the record at `location` (a file or a postgresql:// URI) read-only for the view; a
/// missing file is no record and is not created. It may wait for a database server: call it
/// off the UI thread where the window must stay live.
[[nodiscard]] RecordOpening OpenRecordForView(const std::string& location);

/// The production record, read-only: the burns newest first, a filter box (serial or chip ID),
/// the CSV export of what the filter selects, on a verified row "打印标签", and above them the
/// day's production chart.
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
  /// The same on a thread of the pool, so that a database server that is slow to answer never
  /// holds the window: returns at once, the table fills once the record is open (`opened`).
  /// When it cannot be opened, the box with the reason, and the dialog closes.
  void OpenInBackground(const std::string& location);
  /// True from `OpenInBackground` until `opened`.
  [[nodiscard]] bool opening() const { return m_openingNow; }
  /// The chart shows the burns of `station` only (the window's own); by default every station's.
  void SetChartStation(std::optional<std::string> station) { m_chartStation = std::move(station); }
  /// The day's production chart.
  [[nodiscard]] ProductionChart* chart() const { return m_chart; }

  /// Prints a verified unit's label again (the station's ReprintLabel); without one, no
  /// "打印标签" button is shown.
  using LabelPrinter = std::function<station::Reprint(int serial)>;
  void SetLabelPrinter(LabelPrinter printer);

 signals:
  /// The record has been opened (or could not be, `ok` false) after `OpenInBackground`.
  void opened(bool ok);

 public slots:
  /// Reads today's production anew (off the UI thread); after every burn.
  void RefreshDay();

  /// "导出CSV...": asks for a file and writes the filtered burns into it, page by page.
  void OnExport();
  /// "打印标签": the label of the selected verified unit, printed again; a box says how it went.
  void OnPrintLabel();

 private:
  /// Lists the opened record's burns; false after the box when it could not be opened.
  bool Show(const std::string& location, RecordOpening opening);
  void ApplyFilter();
  /// The selected row's burn when it is a verified unit's.
  [[nodiscard]] const record::BurnEntry* SelectedVerified() const;
  void UpdateLabelButton();
  void ShowBox(const QString& text);

  Dialogs& m_dialogs;
  QString m_programName;
  int m_pageSize;
  std::shared_ptr<record::Record> m_record;
  QFutureWatcher<RecordOpening> m_opening;
  bool m_openingNow = false;  // from OpenInBackground until the record is shown
  std::optional<record::QueryFilter> m_filter;  // what the table lists; nothing: no burn matches
  RecordModel* m_model = nullptr;
  QLineEdit* m_filterEdit = nullptr;
  QTableView* m_table = nullptr;
  QPushButton* m_exportButton = nullptr;
  QPushButton* m_labelButton = nullptr;
  LabelPrinter m_labelPrinter;
  ProductionChart* m_chart = nullptr;
  std::string m_location;
  std::optional<std::string> m_chartStation;
};

}  // namespace pelmo::app
