/*
 * Shows the production record in a dialog with a filter box, the day's chart, a table, a CSV
 * export and label reprints. OpenRecordForView does the opening, which may be slow, and Show takes
 * the result on the UI thread and gives the record to the model. The dialog shares ownership of
 * the record while the model holds a bare pointer, so the model's query is cleared before the
 * record is released. The text in the box becomes m_filter, which the table and the export both
 * use, so the file holds what the table selects.
 */
#include "app/record_dlg.h"

#include <algorithm>
#include <chrono>

#include <system_error>
#include <utility>

#include <QDir>
#include <QFontMetrics>
#include <QtConcurrent/QtConcurrentRun>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTableView>
#include <QVBoxLayout>

#include "app/dialog_units.h"
#include "app/production_chart.h"
#include "app/translation.h"
#include "app/window_texts.h"
#include "record/identity.h"
#include "record/listing.h"

namespace pelmo::app {

RecordOpening OpenRecordForView(const std::string& location) {
  RecordOpening opening;
  auto opened = record::OpenDatabase(location);
  // Tested before ok(), so that a record not yet there ends in an empty listing and not in an
  // error box: Show sees no error text and passes a null record on.
  if (opened.absent) return opening;  // no record yet: an empty view
  if (!opened.ok()) {
    opening.error = QString::fromStdString(opened.error);
    return opening;
  }
  opening.record = std::move(opened.record);
  return opening;
}

CRecordDlg::CRecordDlg(Dialogs& dialogs, QString programName, QWidget* parent, int pageSize)
    : QDialog(parent), m_dialogs(dialogs), m_programName(std::move(programName)), m_pageSize(pageSize) {
  setWindowTitle(Tr(text::kRecordsCaption));
  setFont(DialogFont(9));
  const DialogUnits du(font());
  resize(du.Size(520, 420));

  m_filterEdit = new QLineEdit(this);
  m_filterEdit->setObjectName("recordFilter");
  m_filterEdit->setPlaceholderText(Tr(text::kRecordsFilterHint));
  m_filterEdit->setClearButtonEnabled(true);
  // The hint is read whole in every language: the box is at least as wide as it, with room for
  // the frame and the clear button.
  const QFontMetrics metrics(m_filterEdit->font());
  m_filterEdit->setMinimumWidth(
      std::max(du.X(120), metrics.horizontalAdvance(m_filterEdit->placeholderText()) + 2 * metrics.height() + du.X(4)));
  auto* filterLabel = new QLabel(Tr(text::kRecordsFilterLabel), this);
  filterLabel->setBuddy(m_filterEdit);

  auto button = [&](const char* name, const char* caption) {
    auto* b = new QPushButton(Tr(caption), this);
    b->setObjectName(name);
    // Enter in the filter box must not close the dialog.
    b->setAutoDefault(false);
    return b;
  };
  m_exportButton = button("recordExport", text::kRecordsExport);
  auto* closeButton = button("recordClose", text::kRecordsClose);
  m_labelButton = button("recordPrintLabel", text::kRecordsPrintLabel);
  // Stays hidden until SetLabelPrinter is given a printer.
  m_labelButton->setVisible(false);

  m_model = new RecordModel(m_pageSize, this);
  m_table = new QTableView(this);
  m_table->setObjectName("recordTable");
  m_table->setModel(m_model);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_table->setAlternatingRowColors(true);
  m_table->setWordWrap(false);
  m_table->verticalHeader()->hide();
  m_table->verticalHeader()->setDefaultSectionSize(du.Y(10));
  m_table->horizontalHeader()->setStretchLastSection(true);
  // What a unit came to is read first: after its time, its serial, result and reason; the chip,
  // the station and the rest follow to the right.
  auto* header = m_table->horizontalHeader();
  // Moves the three columns to the places right after the time: with Time at 0, Serial goes to 1,
  // Outcome to 2 and Reason to 3. Each one's present place is looked up anew, as a move shifts the
  // sections in between. Only the view's order changes; the model's column numbers stay the same.
  int place = header->visualIndex(RecordModel::Time);
  for (const int column : {RecordModel::Serial, RecordModel::Outcome, RecordModel::Reason}) {
    header->moveSection(header->visualIndex(column), ++place);
  }

  auto* top = new QHBoxLayout;
  top->addWidget(filterLabel);
  top->addWidget(m_filterEdit, 1);
  top->addStretch(1);
  top->addWidget(m_labelButton);
  top->addWidget(m_exportButton);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(closeButton);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  m_chart = new ProductionChart(this);
  m_chart->setMinimumHeight(du.Y(110));
  layout->addWidget(m_chart);
  layout->addWidget(m_table, 1);
  layout->addLayout(bottom);

  // Each change of the text lists again from the first page, read on the UI thread.
  connect(m_filterEdit, &QLineEdit::textChanged, this, &CRecordDlg::ApplyFilter);
  connect(m_exportButton, &QPushButton::clicked, this, &CRecordDlg::OnExport);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_labelButton, &QPushButton::clicked, this, &CRecordDlg::OnPrintLabel);
  // setModel installs the selection model, so this must come after it.
  connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &CRecordDlg::UpdateLabelButton);
  // On a reset the selection model drops the current row without a signal, so the button would
  // stay enabled for a row that is gone.
  connect(m_model, &QAbstractItemModel::modelReset, this, &CRecordDlg::UpdateLabelButton);
  // The view asks for pages while it paints; the box waits until it has finished.
  connect(m_model, &RecordModel::readFailed, this,
          [this](const QString& error) { ShowBox(Tr(text::kRecordsCannotRead).arg(error)); }, Qt::QueuedConnection);
}

// The model is a child object and outlives m_record: members go first, children only in the base
// class's destructor.
CRecordDlg::~CRecordDlg() {
  // The model reads through the record: let go of it first.
  m_model->SetQuery(nullptr, std::nullopt);
}

// The old listing goes first, so a failed open leaves an empty table rather than the previous
// record's rows.
bool CRecordDlg::Open(const std::string& path) {
  m_model->SetQuery(nullptr, std::nullopt);
  m_record.reset();
  return Show(path, OpenRecordForView(path));
}

void CRecordDlg::OpenInBackground(const std::string& location) {
  m_model->SetQuery(nullptr, std::nullopt);
  m_record.reset();
  m_openingNow = true;
  // The filter and the export work on m_record, which is empty until the handler below has run.
  m_filterEdit->setEnabled(false);
  m_exportButton->setEnabled(false);
  // The record is handed to the UI thread once open: a connection serves one thread at a time.
  connect(&m_opening, &QFutureWatcher<RecordOpening>::finished, this, [this, location] {
    const bool ok = Show(location, m_opening.result());
    m_openingNow = false;
    m_filterEdit->setEnabled(true);
    m_exportButton->setEnabled(true);
    emit opened(ok);
    // Listeners get opened(false) before the dialog closes.
    if (!ok) reject();
  }, Qt::SingleShotConnection);
  // Set only after the handler is connected, or a quick finish could be missed. The task keeps its
  // own copy of the location, and the handler is dropped after one run, so a later opening does
  // not run it twice.
  m_opening.setFuture(QtConcurrent::run(OpenRecordForView, location));
}

bool CRecordDlg::Show(const std::string& location, RecordOpening opening) {
  if (!opening.error.isEmpty()) {
    ShowBox(Tr(text::kRecordsCannotOpen).arg(opening.error));
    return false;
  }
  m_record = std::move(opening.record);
  // Reads the first page at once, so the column widths set next are measured on real rows.
  ApplyFilter();
  m_table->resizeColumnsToContents();
  // RefreshDay does nothing while this is empty, so it is set before the call.
  m_location = location;
  RefreshDay();
  return true;
}

void CRecordDlg::RefreshDay() {
  if (m_location.empty()) return;
  // Of a stamp such as 2026-12-17T10:01:02.345+01:00 the first ten characters are the date. It is
  // worked out at each call, so a dialog left open past midnight moves on to the new day.
  const std::string today = record::FormatLocalTime(std::chrono::system_clock::now()).substr(0, 10);
  m_chart->Refresh(m_location, today, m_chartStation);
}

// Empty text gives a filter without conditions, so all burns; text that fits nothing gives no
// filter, so no rows.
void CRecordDlg::ApplyFilter() {
  m_filter = ParseRecordFilter(m_filterEdit->text());
  m_model->SetQuery(m_record.get(), m_filter);
}

void CRecordDlg::SetLabelPrinter(LabelPrinter printer) {
  m_labelPrinter = std::move(printer);
  m_labelButton->setVisible(static_cast<bool>(m_labelPrinter));
  UpdateLabelButton();
}

// The pointer leads into the model's rows and holds only until the next page or reset, which may
// move or drop them. The row is checked here because entry() does not check it.
const record::BurnEntry* CRecordDlg::SelectedVerified() const {
  const QModelIndex current = m_table->currentIndex();
  if (!current.isValid() || current.row() >= m_model->rowCount()) return nullptr;
  const record::BurnEntry& e = m_model->entry(current.row());
  return e.row.outcome == record::Outcome::Verified ? &e : nullptr;
}

void CRecordDlg::UpdateLabelButton() { m_labelButton->setEnabled(m_labelPrinter && SelectedVerified()); }

void CRecordDlg::OnPrintLabel() {
  const record::BurnEntry* burn = SelectedVerified();
  // Checked again because the slot is public and can be called without the button.
  if (!burn || !m_labelPrinter) return;
  // The printer gets 2 s at most; the record's own wait is its busy limit.
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  const station::Reprint reprint = m_labelPrinter(burn->row.serial);
  QGuiApplication::restoreOverrideCursor();
  // Three things must hold: the label was made, it was printed and the record raised no error.
  // This decides only the icon; the text comes from DescribeReprint either way.
  const bool printed = reprint.label.ok() && reprint.print.printed && reprint.recordError.empty();
  m_dialogs.ShowBox(this, {RenderText(station::DescribeReprint(reprint)), m_programName,
                           printed ? station::BoxIcon::None : station::BoxIcon::Warning, false});
}

void CRecordDlg::OnExport() {
  const QString path = m_dialogs.AskSaveFile(
      this, {QDir::currentPath(), Tr(text::kRecordsCsvFileName), Tr(text::kRecordsCsvFilter), QStringLiteral("csv")});
  if (path.isEmpty()) return;

  // The file appears whole or not at all; pages are written as they are read, so a record of
  // any size exports in the memory of one page.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    ShowBox(Tr(text::kRecordsCannotWrite).arg(QDir::toNativeSeparators(path), file.errorString()));
    return;
  }
  // A short count fails just as an error does.
  const auto write = [&file](const std::string& bytes) {
    return file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
  };
  bool written = write(record::CsvHeader());
  QString readError;
  // Without a record or a filter the file still gets written, with the header line alone.
  if (written && m_record && m_filter) {
    // A copy, so that the page limit and position do not end up in the table's filter.
    record::QueryFilter page = *m_filter;
    page.limit = m_pageSize;
    for (;;) {
      const auto read = m_record->Query(page);
      if (!read.ok()) {
        readError = QString::fromStdString(read.error);
        break;
      }
      for (const auto& entry : read.value) {
        if (!(written = write(record::CsvLine(entry)))) break;
      }
      // A page that is not full is the last: 450 burns at 200 a page come as 200, 200 and 50.
      if (!written || static_cast<int>(read.value.size()) < m_pageSize) break;
      // The next page goes on from the last burn's id and not from a row count, so burns added on
      // top meanwhile do not shift it.
      page.beforeId = read.value.back().id;
    }
  }
  if (!readError.isEmpty()) {
    // Drops what was written so far; a file already at that path stays as it was.
    file.cancelWriting();
    ShowBox(Tr(text::kRecordsCannotRead).arg(readError));
    return;
  }
  // After a failed write commit() is not called, and QSaveFile discards its temporary file when it
  // goes out of scope.
  if (!written || !file.commit()) {
    ShowBox(Tr(text::kRecordsCannotWrite).arg(QDir::toNativeSeparators(path), file.errorString()));
  }
}

void CRecordDlg::ShowBox(const QString& text) {
  m_dialogs.ShowBox(this, {text, m_programName, station::BoxIcon::Warning, false});
}

}  // namespace pelmo::app
