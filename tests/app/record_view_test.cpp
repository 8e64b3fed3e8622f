// The production record's dialog against record files the tests write: listing page by page,
// the filter box, the CSV export and the files it must not create.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QBarSet>
#include <QChart>
#include <QColor>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QSignalSpy>
#include <QStackedBarSeries>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QValueAxis>

#include "app/day_production.h"
#include "app/production_chart.h"
#include "app/record_dlg.h"
#include "app/record_model.h"
#include "record/identity.h"
#include "record/record.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

using pelmo::app::CRecordDlg;
using pelmo::app::RecordModel;
using pelmo::station::BoxIcon;
using pelmo::test::ScriptedDialogs;
using pelmo::test::TempDir;
namespace record = pelmo::record;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr int kPageSize = 3;

const char* const kChipA = "07FE0304050607080000";
const char* const kChipB = "07FE03040506070800AB";
const char* const kChipDigits = "20251217000000000042";  // a chip ID of decimal digits only

struct Burn {
  int serial;
  const char* chip;
  record::Outcome outcome;
  int attempts;
  const char* words;    ///< the outcome as the table shows it
  const char* csvWord;  ///< the outcome as the export writes it
};

// In the order they were burnt.
const std::vector<Burn> kBurns = {
    {100000, kChipA, record::Outcome::Verified, 2, "验证通过", "verified"},
    {100001, kChipB, record::Outcome::FlashFailed, 3, "烧录失败", "flash-failed"},
    {100001, kChipA, record::Outcome::Verified, 2, "验证通过", "verified"},
    {100002, kChipB, record::Outcome::NotVerified, 2, "验证未通过", "not-verified"},
    {100003, kChipDigits, record::Outcome::Verified, 2, "验证通过", "verified"},
    {100004, kChipA, record::Outcome::Refused, 0, "已拒绝", "refused"},
    {100005, kChipB, record::Outcome::Verified, 4, "验证通过", "verified"},
};

// The export's first line, as "pelmo-cli records --format csv" writes it.
const char* const kCsvHeader =
    "started_at,station,operator,model,firmware,firmware_sha256,chip_id,serial,encoded_id,"
    "outcome,attempts,duration_ms,lane,probe\r\n";

// Each burn starts a minute after the one before and lasts 20 s.
constexpr auto kBurnLength = std::chrono::seconds(20);

// What the test writes for burn i, beyond the table: kept to compare with what is shown.
struct Written {
  std::string startedAt;  ///< local time, as the station writes it
  std::string operatorName;
  std::string model;
  std::string encodedId;
};

// Writes the burns the way the station does: begun, attempts, finished; a minute apart from `start`.
[[nodiscard]] bool WriteRecord(const std::string& path, const std::vector<Burn>& burns, std::vector<Written>& written,
                               std::chrono::system_clock::time_point start = std::chrono::system_clock::now() -
                                                                            std::chrono::hours(1)) {
  auto opened = record::Open(path);
  if (!opened.ok()) return false;
  auto& rec = *opened.value;
  for (std::size_t i = 0; i < burns.size(); ++i) {
    const Burn& b = burns[i];
    record::BurnRow row;
    row.uuid = record::NewUuid();
    row.startedAt = record::FormatLocalTime(start + std::chrono::minutes(i));
    row.station = "line-pc:/opt/station/";
    row.operatorName = "op" + std::to_string(i);
    row.model = i % 2 ? "Q58B" : "Q58A";
    row.firmware = row.model + ".hex";
    row.chipId = b.chip;
    row.serial = b.serial;
    // Odd burns on lane 2 and its probe.
    row.lane = 1 + static_cast<int>(i % 2);
    if (row.lane == 2) row.probe = "58000002";
    if (!rec.BeginBurn(row).ok()) return false;
    for (int a = 1; a <= b.attempts; ++a) {
      record::AttemptRow attempt;
      attempt.image = row.firmware;
      attempt.attempt = a;
      attempt.startedAt = row.startedAt;
      if (!rec.AddAttempt(row.uuid, attempt).ok()) return false;
    }
    row.endedAt = record::FormatLocalTime(start + std::chrono::minutes(i) + kBurnLength);
    row.encodedId = b.outcome == record::Outcome::Refused ? "" : "0A0B0C0D0E" + std::to_string(10 + i);
    row.outcome = b.outcome;
    if (b.outcome == record::Outcome::FlashFailed) {
      row.failureStep = "flash";
      row.failureCode = "exit-1";
      row.failureReason = row.firmware + " failed all three attempts";
    }
    if (!rec.FinishBurn(row).ok()) return false;
    written.push_back({row.startedAt, row.operatorName, row.model, row.encodedId});
  }
  return true;
}

// The export's line for burn i, from what the test wrote (no firmware digest; odd burns on lane 2
// and its probe).
std::string ExpectedCsvLine(const Burn& b, const Written& w, std::size_t i) {
  return w.startedAt + ",line-pc:/opt/station/," + w.operatorName + "," + w.model + "," + w.model + ".hex,," +
         b.chip + "," + std::to_string(b.serial) + "," + w.encodedId + "," + b.csvWord + "," +
         std::to_string(b.attempts) + "," + std::to_string(std::chrono::milliseconds(kBurnLength).count()) +
         (i % 2 ? ",2,58000002\r\n" : ",1,\r\n");
}

// What the record holds, for the chart's sums.
std::vector<record::BurnEntry> AllEntries(const std::string& path) {
  auto opened = record::Open(path, record::OpenOptions{.readOnly = true});
  if (!opened.ok()) qFatal("%s", opened.error.c_str());
  record::QueryFilter all;
  all.limit = 1000;
  return opened.value->Query(all).value;
}

RecordModel& Model(CRecordDlg& dlg) {
  auto* table = dlg.findChild<QTableView*>("recordTable");
  if (!table) qFatal("no record table");
  return *qobject_cast<RecordModel*>(table->model());
}

void FetchAll(RecordModel& model) {
  while (model.canFetchMore({})) model.fetchMore({});
}

QString Cell(const RecordModel& model, int row, RecordModel::Column column) {
  return model.data(model.index(row, column)).toString();
}

// The rows of the table as "serial chip", top to bottom.
QStringList Listed(RecordModel& model) {
  FetchAll(model);
  QStringList rows;
  for (int r = 0; r < model.rowCount(); ++r) {
    rows << Cell(model, r, RecordModel::Serial) + " " + Cell(model, r, RecordModel::ChipId);
  }
  return rows;
}

// The burns (indexes into kBurns) as Listed gives them, newest first.
QStringList Expected(const std::vector<int>& burns) {
  QStringList rows;
  for (auto it = burns.rbegin(); it != burns.rend(); ++it) {
    rows << QString::number(kBurns[*it].serial) + " " + kBurns[*it].chip;
  }
  return rows;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class RecordViewTest : public QObject {
  Q_OBJECT

 private:
  TempDir m_dir{"pelmo-record-view"};
  std::string m_path;
  std::vector<Written> m_written;
  ScriptedDialogs m_dialogs;

 private slots:
  void initTestCase() {
    m_path = m_dir.dir() + "pelmo-records.sqlite";
    QVERIFY(WriteRecord(m_path, kBurns, m_written));
  }

  void init() { m_dialogs = ScriptedDialogs{}; }

  // "打印标签" only where labels are on, only on a verified row, with the row's serial; the box
  // says what the station's reprint did.
  void printLabelOnAVerifiedRowOnly() {
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(dlg.Open(m_path));
    auto* button = dlg.findChild<QPushButton*>("recordPrintLabel");
    QVERIFY(button);
    QVERIFY(button->isHidden());

    std::vector<int> asked;
    pelmo::station::Reprint answer;
    dlg.SetLabelPrinter([&](int serial) {
      asked.push_back(serial);
      return answer;
    });
    QVERIFY(!button->isHidden());
    QVERIFY(!button->isEnabled());  // no row selected
    auto* table = dlg.findChild<QTableView*>("recordTable");
    // Newest first: row 0 is 100005 (verified), row 1 is 100004 (refused).
    table->setCurrentIndex(Model(dlg).index(1, 0));
    QVERIFY(!button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(asked.empty());
    table->setCurrentIndex(Model(dlg).index(0, 0));
    QVERIFY(button->isEnabled());

    answer.label.content.fields = {"09506000134352", "261217", "100005", "L2026A"};
    answer.print.printed = true;
    QTest::mouseClick(button, Qt::LeftButton);
    answer.print = {};
    answer.print.reason = "printer labels is stopped";
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(asked, (std::vector<int>{100005, 100005}));
    QCOMPARE(m_dialogs.boxTexts(), (QStringList{U("标签已打印:(01)09506000134352 (11)261217 (21)100005 (10)L2026A"),
                                               U("标签打印失败:printer labels is stopped")}));
    QCOMPARE(m_dialogs.boxes[0].icon, BoxIcon::None);
    QCOMPARE(m_dialogs.boxes[1].icon, BoxIcon::Warning);
  }

  void resultColumnIsInViewAtTheDefaultSize() {
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(dlg.Open(m_path));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    auto* table = dlg.findChild<QTableView*>("recordTable");
    const auto* header = table->horizontalHeader();
    // Scrolled to the left as it opens: the time, the serial and the result are read first.
    QCOMPARE(header->visualIndex(RecordModel::Time), 0);
    for (const int column : {RecordModel::Serial, RecordModel::Outcome}) {
      const int right = header->sectionViewportPosition(column) + header->sectionSize(column);
      QVERIFY2(header->sectionViewportPosition(column) >= 0 && right <= table->viewport()->width(),
               qPrintable(QString("column %1 ends at %2 of %3").arg(column).arg(right).arg(table->viewport()->width())));
    }
  }

  void listsTheNewestBurnsFirstPageByPage() {
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(dlg.Open(m_path));
    auto& model = Model(dlg);
    // Only the newest page is read when the dialog opens; the rest as the table asks.
    QCOMPARE(model.rowCount(), kPageSize);
    QVERIFY(model.canFetchMore({}));
    model.fetchMore({});
    QCOMPARE(model.rowCount(), 2 * kPageSize);
    model.fetchMore({});
    QCOMPARE(model.rowCount(), static_cast<int>(kBurns.size()));
    QVERIFY(!model.canFetchMore({}));

    // Every cell holds what the test wrote, newest burn on top.
    for (int r = 0; r < model.rowCount(); ++r) {
      const std::size_t i = kBurns.size() - 1 - static_cast<std::size_t>(r);
      const Burn& burn = kBurns[i];
      const Written& w = m_written[i];
      QCOMPARE(Cell(model, r, RecordModel::Serial), QString::number(burn.serial));
      QCOMPARE(Cell(model, r, RecordModel::ChipId), QString(burn.chip));
      QCOMPARE(Cell(model, r, RecordModel::Attempts), QString::number(burn.attempts));
      QCOMPARE(Cell(model, r, RecordModel::Outcome), U(burn.words));
      // "2026-12-17T10:58:43.120+01:00" is shown as "2026-12-17 10:58:43".
      QCOMPARE(Cell(model, r, RecordModel::Time),
               QString::fromStdString(w.startedAt.substr(0, 10) + " " + w.startedAt.substr(11, 8)));
      QCOMPARE(Cell(model, r, RecordModel::Station), QString("line-pc:/opt/station/"));
      QCOMPARE(Cell(model, r, RecordModel::Operator), QString::fromStdString("op" + std::to_string(i)));
      QCOMPARE(Cell(model, r, RecordModel::Model), QString(i % 2 ? "Q58B" : "Q58A"));
      QCOMPARE(Cell(model, r, RecordModel::EncodedId),
               QString::fromStdString(burn.outcome == record::Outcome::Refused ? "" : "0A0B0C0D0E" + std::to_string(10 + i)));
      QCOMPARE(Cell(model, r, RecordModel::Lane), QString::number(1 + i % 2));
      QCOMPARE(Cell(model, r, RecordModel::Probe), QString(i % 2 ? "58000002" : ""));
      QCOMPARE(Cell(model, r, RecordModel::Reason),
               burn.outcome == record::Outcome::FlashFailed ? QString(i % 2 ? "Q58B" : "Q58A") + ".hex failed all three attempts" : QString());
      // Each row in its outcome's colour: green, amber, red.
      const auto background = model.data(model.index(r, RecordModel::Serial), Qt::BackgroundRole).value<QColor>();
      const QColor expected = burn.outcome == record::Outcome::Verified      ? QColor(0xc8, 0xe6, 0xc9)
                              : burn.outcome == record::Outcome::NotVerified ? QColor(0xff, 0xe0, 0x82)
                                                                             : QColor(0xff, 0xcd, 0xd2);
      QCOMPARE(background, expected);
    }
    QCOMPARE(model.headerData(RecordModel::Reason, Qt::Horizontal).toString(), U("原因"));
    QCOMPARE(model.headerData(RecordModel::Lane, Qt::Horizontal).toString(), U("通道"));
    QCOMPARE(model.headerData(RecordModel::Probe, Qt::Horizontal).toString(), U("调试器"));
    QCOMPARE(pelmo::app::OutcomeWords(record::Outcome::Verified), U("验证通过"));
    QCOMPARE(model.headerData(RecordModel::ChipId, Qt::Horizontal).toString(), U("芯片ID"));
    QVERIFY(m_dialogs.boxes.empty());
  }

  void filterBoxSelectsBySerialOrChip_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<std::vector<int>>("burns");
    QTest::newRow("empty: all") << "" << std::vector<int>{0, 1, 2, 3, 4, 5, 6};
    QTest::newRow("serial") << "100001" << std::vector<int>{1, 2};
    QTest::newRow("serial with blanks") << " 100004 " << std::vector<int>{5};
    QTest::newRow("unused serial") << "999999" << std::vector<int>{};
    QTest::newRow("chip, lower case") << "07fe0304050607080000" << std::vector<int>{0, 2, 5};
    QTest::newRow("chip, upper case") << kChipB << std::vector<int>{1, 3, 6};
    QTest::newRow("20 decimal digits are a chip") << kChipDigits << std::vector<int>{4};
    QTest::newRow("part of a chip ID") << "07FE" << std::vector<int>{};
    QTest::newRow("neither number nor hex") << "Q58A" << std::vector<int>{};
  }

  void filterBoxSelectsBySerialOrChip() {
    QFETCH(QString, typed);
    QFETCH(std::vector<int>, burns);
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(dlg.Open(m_path));
    auto* filter = dlg.findChild<QLineEdit*>("recordFilter");
    QVERIFY(filter);
    // Typed as the operator does, one key at a time.
    QTest::keyClicks(filter, typed);
    QCOMPARE(Listed(Model(dlg)), Expected(burns));
    // Clearing the box lists everything again.
    filter->clear();
    QCOMPARE(Listed(Model(dlg)), Expected({0, 1, 2, 3, 4, 5, 6}));
    QVERIFY(m_dialogs.boxes.empty());
  }

  void filterBoxSelectsByLaneOrOutcome_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<std::vector<int>>("burns");
    QTest::newRow("lane title") << U("通道 2") << std::vector<int>{1, 3, 5};
    QTest::newRow("lane title without the blank") << U("通道1") << std::vector<int>{0, 2, 4, 6};
    QTest::newRow("lane without burns") << U("通道 3") << std::vector<int>{};
    QTest::newRow("outcome as the table words it") << U("验证未通过") << std::vector<int>{3};
    QTest::newRow("pass") << U("通过") << std::vector<int>{0, 2, 4, 6};
    QTest::newRow("fail: every failure") << U("失败") << std::vector<int>{1, 5};
  }

  void filterBoxSelectsByLaneOrOutcome() {
    QFETCH(QString, typed);
    QFETCH(std::vector<int>, burns);
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(dlg.Open(m_path));
    // Pasted or typed through an input method: the whole text at once.
    dlg.findChild<QLineEdit*>("recordFilter")->setText(typed);
    QCOMPARE(Listed(Model(dlg)), Expected(burns));
    QVERIFY(m_dialogs.boxes.empty());
  }

  void dayIsSummedUpByHourOutcomeAndFirstPass() {
    struct Row {
      std::int64_t id;
      const char* startedAt;
      const char* chip;
      record::Outcome outcome;
    };
    // Newest first, as the record lists them.
    const Row rows[] = {
        {7, "2026-12-17T11:00:00.000+01:00", "D", record::Outcome::InProgress},
        {6, "2026-12-17T10:40:00.000+01:00", "C", record::Outcome::NotVerified},
        {5, "2026-12-17T10:30:00.000+01:00", "", record::Outcome::IdFailed},
        {4, "2026-12-17T10:05:00.000+01:00", "B", record::Outcome::Verified},
        {3, "2026-12-17T09:20:00.000+01:00", "B", record::Outcome::FlashFailed},
        {2, "2026-12-17T09:10:00.000+01:00", "A", record::Outcome::Verified},
        {1, "2026-12-17 bad time", "E", record::Outcome::Verified},
    };
    std::vector<record::BurnEntry> burns;
    for (const Row& r : rows) {
      record::BurnEntry e;
      e.id = r.id;
      e.row.startedAt = r.startedAt;
      e.row.chipId = r.chip;
      e.row.outcome = r.outcome;
      burns.push_back(e);
    }
    const auto day = pelmo::app::SumUpDay(burns);
    const auto nine = day.hours[9];
    QCOMPARE((std::vector<int>{nine.verified, nine.notVerified, nine.failed, nine.firstBurns, nine.firstPassed}),
             (std::vector<int>{1, 0, 1, 2, 1}));
    QCOMPARE(nine.firstPassYield(), std::optional<double>(0.5));
    // B's second burn is no first pass; a burn without a chip is a unit of its own.
    const auto ten = day.hours[10];
    QCOMPARE((std::vector<int>{ten.verified, ten.notVerified, ten.failed, ten.firstBurns, ten.firstPassed}),
             (std::vector<int>{1, 1, 1, 2, 0}));
    QCOMPARE(ten.firstPassYield(), std::optional<double>(0.0));
    // In progress, or a time that is no time: nowhere.
    QCOMPARE(day.hours[11].firstPassYield(), std::nullopt);
    QCOMPARE(day.span(), (std::optional<std::pair<int, int>>{{9, 10}}));
    QCOMPARE(pelmo::app::SumUpDay({}).span(), std::nullopt);
  }

  void countAxisTicksAtWholeNumbersEvenlyApart() {
    // The scales a day's tallest hour gets, then every count up to a busy line's.
    struct Row {
      int most;
      int top;
      int step;
    };
    const Row rows[] = {{0, 4, 1}, {3, 4, 1}, {4, 5, 1}, {8, 10, 2}, {9, 10, 2}, {10, 15, 5}, {17, 20, 5}, {60, 80, 20}, {999, 1000, 200}};
    for (const Row& row : rows) {
      const auto scale = pelmo::app::CountScaleFor(row.most);
      QVERIFY2(scale.top == row.top && scale.step == row.step,
               qPrintable(QString("%1: 0..%2 by %3").arg(row.most).arg(scale.top).arg(scale.step)));
    }
    for (int most = 0; most <= 5000; ++most) {
      const auto scale = pelmo::app::CountScaleFor(most);
      const QString at = QString::number(most);
      QVERIFY2(scale.top > most && scale.top % scale.step == 0, qPrintable(at));
      QVERIFY2(scale.ticks() >= 3 && scale.ticks() <= 6, qPrintable(at));
      int digits = scale.step;
      while (digits % 10 == 0) digits /= 10;
      QVERIFY2(digits == 1 || digits == 2 || digits == 5, qPrintable(at));
    }
  }

  void recordViewChartsTheDayOffTheUiThread() {
    // A record of its own: this test adds a burn.
    const std::string path = m_dir.dir() + "chart.sqlite";
    std::vector<Written> written;
    QVERIFY(WriteRecord(path, kBurns, written));
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    auto* chart = dlg.chart();
    QSignalSpy refreshed(chart, &pelmo::app::ProductionChart::refreshed);
    QVERIFY(dlg.Open(path));
    // Read on a thread of the pool: the sums arrive through the event loop.
    QCOMPARE(refreshed.count(), 0);
    QVERIFY(refreshed.wait(10000));
    QCOMPARE(refreshed.at(0).at(0).toString(), QString());

    const std::string today = record::FormatLocalTime(std::chrono::system_clock::now()).substr(0, 10);
    std::vector<record::BurnEntry> ofToday;
    for (const auto& e : AllEntries(path)) {
      if (e.row.startedAt.compare(0, 10, today) == 0) ofToday.push_back(e);
    }
    const auto expected = pelmo::app::SumUpDay(ofToday);
    int units = 0;
    for (int h = 0; h < 24; ++h) {
      const auto& shown = chart->shown().hours[static_cast<std::size_t>(h)];
      const auto& want = expected.hours[static_cast<std::size_t>(h)];
      QCOMPARE(shown.verified, want.verified);
      QCOMPARE(shown.notVerified, want.notVerified);
      QCOMPARE(shown.failed, want.failed);
      QCOMPARE(shown.firstPassYield(), want.firstPassYield());
      units += want.verified + want.notVerified + want.failed;
    }
    // Stacked bars green, amber, red that add up to the day's units, and the yield line.
    const auto series = chart->chart()->series();
    QCOMPARE(series.size(), 2);
    const auto* bars = qobject_cast<QStackedBarSeries*>(series[0]);
    QVERIFY(bars);
    QCOMPARE(bars->count(), 3);
    QCOMPARE(bars->barSets()[0]->color(), QColor(0x1b, 0x7f, 0x3b));
    QCOMPARE(bars->barSets()[1]->color(), QColor(0xf2, 0xa9, 0x00));
    QCOMPARE(bars->barSets()[2]->color(), QColor(0xc6, 0x28, 0x28));
    double sum = 0;
    for (const auto* set : bars->barSets()) sum += set->sum();
    QCOMPARE(static_cast<int>(sum), units);
    QVERIFY(qobject_cast<QLineSeries*>(series[1]));
    QCOMPARE(dlg.findChild<QLabel*>("productionTitle")->text(), U("今日产量"));
    // The count axis ticks at whole numbers, the same step apart, the tallest bar below its top.
    const auto countAxes = chart->chart()->axes(Qt::Vertical, series[0]);
    QCOMPARE(countAxes.size(), 1);
    const auto* counts = qobject_cast<QValueAxis*>(countAxes[0]);
    QVERIFY(counts);
    QCOMPARE(counts->min(), 0.0);
    const double tickStep = counts->max() / (counts->tickCount() - 1);
    QCOMPARE(tickStep, std::round(tickStep));
    QVERIFY(counts->max() > units || counts->max() >= 4);

    // A burn more, begun now (an hour ago may be yesterday): the next refresh shows it.
    QVERIFY(WriteRecord(path, {{100009, kChipA, record::Outcome::Verified, 1, "验证通过", "verified"}}, written,
                        std::chrono::system_clock::now()));
    dlg.RefreshDay();
    QVERIFY(refreshed.wait(10000));
    int after = 0;
    for (const auto& hour : chart->shown().hours) after += hour.verified + hour.notVerified + hour.failed;
    QCOMPARE(after, units + 1);
  }

  void exportWritesTheFilteredBurnsAsCsv_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<std::vector<int>>("burns");
    QTest::newRow("all, several pages") << "" << std::vector<int>{0, 1, 2, 3, 4, 5, 6};
    QTest::newRow("serial") << "100001" << std::vector<int>{1, 2};
    QTest::newRow("chip, one full page") << kChipA << std::vector<int>{0, 2, 5};
    QTest::newRow("nothing matches: the header") << "Q58A" << std::vector<int>{};
  }

  void exportWritesTheFilteredBurnsAsCsv() {
    QFETCH(QString, typed);
    QFETCH(std::vector<int>, burns);
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(dlg.Open(m_path));
    dlg.findChild<QLineEdit*>("recordFilter")->setText(typed);
    const QString csv = QString::fromStdString(m_dir.dir()) + "export.csv";
    QFile::remove(csv);
    m_dialogs.saveAnswer = csv;
    QTest::mouseClick(dlg.findChild<QPushButton*>("recordExport"), Qt::LeftButton);

    QCOMPARE(m_dialogs.saveRequests.size(), std::size_t{1});
    QCOMPARE(m_dialogs.saveRequests[0].fileName, QString("pelmo-records.csv"));
    QCOMPARE(m_dialogs.saveRequests[0].filter, U("CSV 文件 (*.csv)"));
    QVERIFY2(m_dialogs.boxes.empty(), qPrintable(m_dialogs.boxTexts().join('|')));
    // The header "pelmo-cli records --format csv" writes, then the burns as the test wrote them.
    std::string expected = kCsvHeader;
    for (auto it = burns.rbegin(); it != burns.rend(); ++it) {
      expected += ExpectedCsvLine(kBurns[static_cast<std::size_t>(*it)], m_written[static_cast<std::size_t>(*it)], static_cast<std::size_t>(*it));
    }
    QCOMPARE(ReadAll(csv), QByteArray::fromStdString(expected));
  }

  void exportThatCannotBeWrittenShowsABox() {
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(dlg.Open(m_path));
    auto* exportButton = dlg.findChild<QPushButton*>("recordExport");

    // Cancelled: nothing happens.
    QTest::mouseClick(exportButton, Qt::LeftButton);
    QCOMPARE(m_dialogs.saveRequests.size(), std::size_t{1});
    QVERIFY(m_dialogs.boxes.empty());

    const QString csv = QString::fromStdString(m_dir.dir()) + "no-such-folder/export.csv";
    m_dialogs.saveAnswer = csv;
    QTest::mouseClick(exportButton, Qt::LeftButton);
    QCOMPARE(m_dialogs.boxes.size(), std::size_t{1});
    QVERIFY2(m_dialogs.boxes[0].text.startsWith(U("无法写入文件 ") + csv), qPrintable(m_dialogs.boxes[0].text));
    QCOMPARE(m_dialogs.boxes[0].icon, BoxIcon::Warning);
    QCOMPARE(m_dialogs.boxes[0].caption, QString("pelmo-station"));
    QVERIFY(!QFile::exists(csv));
  }

  void missingRecordIsAnEmptyTableAndStaysMissing() {
    TempDir empty("pelmo-record-view-empty");
    const std::string path = empty.dir() + "pelmo-records.sqlite";
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(dlg.Open(path));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    auto& model = Model(dlg);
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!model.canFetchMore({}));
    dlg.findChild<QLineEdit*>("recordFilter")->setText("100000");
    QCOMPARE(model.rowCount(), 0);

    // The export of nothing is the header alone.
    const QString csv = QString::fromStdString(m_dir.dir()) + "empty.csv";
    m_dialogs.saveAnswer = csv;
    QTest::mouseClick(dlg.findChild<QPushButton*>("recordExport"), Qt::LeftButton);
    QCOMPARE(ReadAll(csv), QByteArray(kCsvHeader));
    QVERIFY(m_dialogs.boxes.empty());
    QVERIFY(std::filesystem::is_empty(empty.path()));
  }

  void unreadableRecordShowsTheReason() {
    TempDir dir("pelmo-record-view-bad");
    const std::string path = dir.dir() + "pelmo-records.sqlite";
    pelmo::test::WriteFile(path, "this is no record, only some text that is long enough to be read\n");
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QVERIFY(!dlg.Open(path));
    QCOMPARE(m_dialogs.boxes.size(), std::size_t{1});
    const QString text = m_dialogs.boxes[0].text;
    QVERIFY2(text.startsWith(U("无法打开生产记录：")) && text.contains(QString::fromStdString(path)), qPrintable(text));
    QCOMPARE(m_dialogs.boxes[0].icon, BoxIcon::Warning);
    QCOMPARE(Model(dlg).rowCount(), 0);
  }

  // The window's way of opening: on a thread of the pool. A database server that takes the
  // connection and never answers keeps the opening waiting, never the UI thread; the dialog
  // then gives the reason and closes. A record file lists its burns once open.
  void openingInTheBackgroundLeavesTheUiThreadFree() {
    const pelmo::test::LoopbackListener silent;  // takes connections, never answers
    const std::string url = "postgresql://pelmo@127.0.0.1:" + std::to_string(silent.port()) + "/pelmo";
    CRecordDlg dlg(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QSignalSpy opened(&dlg, &CRecordDlg::opened);
    std::optional<bool> openingAtFirstTurn;
    QTimer::singleShot(0, &dlg, [&] { openingAtFirstTurn = dlg.opening(); });
    dlg.show();
    dlg.OpenInBackground(url);
    QVERIFY(dlg.opening());
    QVERIFY(!dlg.findChild<QLineEdit*>("recordFilter")->isEnabled());
    QVERIFY(opened.wait(30000));
    QCOMPARE(openingAtFirstTurn, std::optional(true));
    QCOMPARE(opened.at(0).at(0).toBool(), false);
    QCOMPARE(m_dialogs.boxes.size(), std::size_t{1});
    QVERIFY2(m_dialogs.boxes[0].text.startsWith(U("无法打开生产记录：")), qPrintable(m_dialogs.boxes[0].text));
    QVERIFY(!dlg.isVisible());

    m_dialogs.boxes.clear();
    CRecordDlg file(m_dialogs, "pelmo-station", nullptr, kPageSize);
    QSignalSpy fileOpened(&file, &CRecordDlg::opened);
    file.OpenInBackground(m_path);
    QVERIFY(fileOpened.wait(10000));
    QCOMPARE(fileOpened.at(0).at(0).toBool(), true);
    QVERIFY(file.findChild<QLineEdit*>("recordFilter")->isEnabled());
    QCOMPARE(Listed(Model(file)).mid(0, 2), Expected({5, 6}));
    QVERIFY(m_dialogs.boxes.empty());
  }
};

QTEST_MAIN(RecordViewTest)
#include "record_view_test.moc"
