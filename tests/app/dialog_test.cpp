// The window's parts that need no line: the login dialog, the progress display, the start-up.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>


#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QTranslator>

#include "app/about_dlg.h"
#include "app/elided_label.h"
#include "app/step_label.h"
#include "app/log_list.h"
#include "app/login_dlg.h"
#include "app/pelmo_2.h"
#include "app/pelmo_2_dlg.h"
#include "app/progress_status.h"
#include "app/record_dlg.h"
#include "app/result_panel.h"
#include "app/translation.h"
#include "station/settings.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/app/shown_texts.h"
#include "tests/support/temp_dir.h"

using pelmo::app::Handler;
using pelmo::app::ProgressStatus;
using pelmo::station::BurnStep;
using pelmo::station::ProgressEvent;
using namespace std::chrono_literals;

namespace {

// The ways the login test ends the dialog: by key, by click or by closing the window. The two
// Enter cases also differ in the key sent: Key_Return in the user edit, Key_Enter (the keypad's)
// in the password edit.
enum class LoginAction { EnterInUser, EnterInPassword, ClickLogin, ClickGuest, Escape, CloseBox };

// Builds a progress event for the status tests. Images count from 1 in the flashing and pausing
// steps; 0 stands for a step without an image. The attempt limit is 3 in those two steps and 0
// otherwise, the same 3 as in the expected "第 2/3 次" texts.
ProgressEvent Event(BurnStep step, int image = 0, int imageCount = 2, const char* name = "", int attempt = 0,
                    int pauseMs = 0, bool verified = false) {
  ProgressEvent e;
  e.step = step;
  e.image = image;
  e.imageCount = imageCount;
  e.imageName = name;
  e.attempt = attempt;
  e.attemptLimit = step == BurnStep::Flashing || step == BurnStep::Pausing ? 3 : 0;
  e.pauseMs = pauseMs;
  e.verified = verified;
  return e;
}

using pelmo::app::ResultPanel;
using pelmo::station::BurnFailure;
using pelmo::station::BurnOutcome;
using pelmo::station::BurnReport;
using pelmo::station::FailureCode;
using pelmo::station::FailureStep;

// Model and serial are fixed, so the 100123 in the expected panel lines comes from here. Without a
// failure argument the report carries none, as for a verified burn.
BurnReport Report(BurnOutcome outcome, std::optional<BurnFailure> failure = std::nullopt) {
  BurnReport report;
  report.outcome = outcome;
  report.model = "Q58A";
  report.serial = 100123;
  report.failure = std::move(failure);
  return report;
}

// Installs the window's English translation for as long as it lives.
class English {
 public:
  // Installs the translator only when its file loaded. A test has to check loaded(), as the texts
  // would otherwise simply stay Chinese.
  English() : m_loaded(m_translator.load(pelmo::app::TranslationFile("en"))) {
    if (m_loaded) QCoreApplication::installTranslator(&m_translator);
  }
  // Gives the test functions that run later in the same process their Chinese texts back; removing
  // a translator that was not installed does nothing.
  ~English() { QCoreApplication::removeTranslator(&m_translator); }
  English(const English&) = delete;
  English& operator=(const English&) = delete;
  [[nodiscard]] bool loaded() const { return m_loaded; }
  [[nodiscard]] const QTranslator& translator() const { return m_translator; }

 private:
  // Must stay declared before m_loaded: members are initialised in declaration order, and the
  // initialiser of m_loaded calls load() on this object.
  QTranslator m_translator;
  bool m_loaded;
};

}  // namespace

// Lets the enum travel through QVariant in the test table. The macro has to stand outside any
// namespace and before the first addColumn<LoginAction>.
Q_DECLARE_METATYPE(LoginAction)

class DialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Accepted stands for a login with the typed credentials, Rejected for going on as guest; Esc
  // and the close box count as guest. The result column is an int, since QDialog::result() returns
  // one.
  void loginDialogGivesTypedCredentialsOrGuest_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<LoginAction>("action");
    QTest::addColumn<int>("result");

    // Blanks at both ends and the characters &, =, + and % must come out as typed, so the dialog
    // may neither trim nor encode them.
    QTest::newRow("Enter in the password edit keeps blanks")
        << " line 01 " << " p&w=+% " << LoginAction::EnterInPassword << int(QDialog::Accepted);
    QTest::newRow("Enter in the user edit") << "op" << "pw" << LoginAction::EnterInUser << int(QDialog::Accepted);
    QTest::newRow("login button with empty fields") << "" << "" << LoginAction::ClickLogin << int(QDialog::Accepted);
    QTest::newRow("guest button") << "op" << "pw" << LoginAction::ClickGuest << int(QDialog::Rejected);
    QTest::newRow("Esc") << "op" << "pw" << LoginAction::Escape << int(QDialog::Rejected);
    QTest::newRow("close box") << "op" << "pw" << LoginAction::CloseBox << int(QDialog::Rejected);
  }

  void loginDialogGivesTypedCredentialsOrGuest() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(LoginAction, action);
    QFETCH(int, result);

    pelmo::app::CLoginDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8("登录"));
    auto* userEdit = dialog.findChild<QLineEdit*>("edit1006");
    auto* passwordEdit = dialog.findChild<QLineEdit*>("edit1004");
    QVERIFY(userEdit && passwordEdit);
    QCOMPARE(passwordEdit->echoMode(), QLineEdit::Password);
    // The user edit has the focus as soon as the window shows, so an operator can type without a
    // click.
    QCOMPARE(QApplication::focusWidget(), userEdit);
    QTest::keyClicks(userEdit, user);
    QTest::keyClicks(passwordEdit, password);

    switch (action) {
      case LoginAction::EnterInUser: QTest::keyClick(userEdit, Qt::Key_Return); break;
      case LoginAction::EnterInPassword: QTest::keyClick(passwordEdit, Qt::Key_Enter); break;
      case LoginAction::ClickLogin: QTest::mouseClick(dialog.findChild<QPushButton*>("button1"), Qt::LeftButton); break;
      case LoginAction::ClickGuest: QTest::mouseClick(dialog.findChild<QPushButton*>("button2"), Qt::LeftButton); break;
      case LoginAction::Escape: QTest::keyClick(passwordEdit, Qt::Key_Escape); break;
      case LoginAction::CloseBox: dialog.close(); break;
    }

    // Each action must both close the dialog and set its result. The credentials are compared only
    // after Accepted; the test makes no claim about them for a guest.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), result);
    if (result == QDialog::Accepted) {
      QCOMPARE(dialog.m_userName, user);
      QCOMPARE(dialog.m_password, password);
    }
  }

  void aboutBoxShowsNameVersionAndPurpose() {
    pelmo::app::CAboutDlg about(nullptr);
    QCOMPARE(about.windowTitle(), QString::fromUtf8("关于 pelmo_2"));
    auto* version = about.findChild<QLabel*>("aboutVersion");
    auto* line = about.findChild<QLabel*>("aboutLine");
    QVERIFY(version && line);
    // The version the build gives, the same one pelmo-cli and the record carry.
    QCOMPARE(version->text(), QString::fromUtf8("pelmo_2，版本 ") + QStringLiteral(PELMO_VERSION));
    QCOMPARE(line->text(), QString::fromUtf8("Q58 批量生产烧录工作站"));
    auto* ok = about.findChild<QPushButton*>("button1");
    QVERIFY(ok && ok->isDefault());
    QCOMPARE(ok->text(), QString::fromUtf8("确定"));
  }

  void progressStatusFollowsTheBurn() {
    // One run seen at one moment: the events are applied at the start, then the text and the bar
    // are read `at` later.
    struct Row {
      const char* name;
      Handler handler;
      std::vector<ProgressEvent> events;
      bool finished;
      std::chrono::milliseconds at;  // "now", from the start
      const char* status;
      int value;
      int maximum;
    };
    // Once a burn step is reported, the bar's maximum in these rows is the number of images plus
    // 4: 6 for two, 7 for three. Image n stands at n + 2, so image 2 of 3 gives 4 of 7. Elapsed
    // time is cut to whole seconds (1500 ms shows 00:01), while the rest of a pause is rounded up:
    // 6000 ms seen after 2500 ms leaves 3500 ms and shows 4 seconds. A pause that is over shows 0,
    // not a negative number. Value and maximum both 0 make a busy bar.
    const std::vector<Row> rows = {
        {"burn before its first step", Handler::Burn, {}, false, 0ms, "开始烧录 · 用时 00:00", 0, 1},
        {"reading the chip", Handler::Burn, {Event(BurnStep::ReadingChip)}, false, 1500ms,
         "读取芯片ID · 用时 00:01", 0, 6},
        {"second image, second attempt, three images", Handler::Burn,
         {Event(BurnStep::ReadingChip, 0, 3), Event(BurnStep::Flashing, 2, 3, "dst_foo.hex", 2)}, false, 65s,
         "烧录镜像 2/3：dst_foo.hex（第 2/3 次） · 用时 01:05", 4, 7},
        {"pause before the third attempt", Handler::Burn,
         {Event(BurnStep::Flashing, 1, 2, "Q58A.hex", 2), Event(BurnStep::Pausing, 1, 2, "Q58A.hex", 3, 6000)},
         false, 2500ms, "4 秒后重试镜像 1/2：Q58A.hex（第 3/3 次） · 用时 00:02", 3, 6},
        {"pause over", Handler::Burn, {Event(BurnStep::Pausing, 1, 2, "Q58A.hex", 2, 3000)}, false, 3500ms,
         "0 秒后重试镜像 1/2：Q58A.hex（第 2/3 次） · 用时 00:03", 3, 6},
        {"done and verified", Handler::Burn,
         {Event(BurnStep::Verifying, 0, 2), Event(BurnStep::Done, 0, 2, "", 0, 0, true)}, true, 12s,
         "烧录完成，验证通过 · 用时 00:12", 6, 6},
        {"done, not verified", Handler::Burn, {Event(BurnStep::Done, 0, 3)}, true, 1s,
         "烧录完成，验证未通过 · 用时 00:01", 7, 7},
        {"failed while flashing keeps its place", Handler::Burn,
         {Event(BurnStep::Flashing, 1, 2, "Q58A.hex", 3), Event(BurnStep::Failed)}, true, 2s,
         "烧录未完成 · 用时 00:02", 3, 6},
        {"burn refused before its first step", Handler::Burn, {}, true, 0ms, "就绪", 0, 1},
        {"login running: busy bar", Handler::Login, {}, false, 0ms, "正在登录并下载产品文件 · 用时 00:00", 0, 0},
        {"login ended", Handler::Login, {}, true, 3s, "就绪", 0, 1},
        {"import running", Handler::Import, {}, false, 0ms, "正在导入参数 · 用时 00:00", 0, 0},
        {"test running", Handler::Test, {}, false, 0ms, "正在执行测试命令 · 用时 00:00", 0, 0},
    };
    for (const auto& row : rows) {
      // The times are handed in, so no row has to wait; the added hour keeps the start apart from
      // the clock's zero value.
      const auto start = ProgressStatus::Clock::time_point{} + 1h;
      ProgressStatus status;
      status.Start(row.handler, start);
      for (const auto& event : row.events) status.Apply(event, start);
      if (row.finished) status.Finish(start + row.at);
      const QString text = status.Text(start + row.at);
      QVERIFY2(text == QString::fromUtf8(row.status), qPrintable(QString("%1: %2").arg(row.name, text)));
      QVERIFY2(status.value() == row.value && status.maximum() == row.maximum,
               qPrintable(QString("%1: bar %2 of %3").arg(row.name).arg(status.value()).arg(status.maximum())));
      QCOMPARE(status.running(), !row.finished);
    }
  }

  void resultPanelPutsTheReportIntoWords() {
    struct Row {
      const char* name;
      BurnReport report;
      ResultPanel::State state;
      const char* headline;
      std::vector<const char*> lines;
    };
    // The serial has its own line when the unit was flashed, verified or not; a failed burn gives
    // just the reason, which for a bound serial contains the number. Three failed attempts have a
    // wording of their own, two are written with the digit.
    const std::vector<Row> rows = {
        {"verified", Report(BurnOutcome::Verified), ResultPanel::State::Verified, "通过", {"序列号:100123"}},
        {"ID read back differs", Report(BurnOutcome::NotVerified, BurnFailure{FailureStep::Verify, "dst_foo.hex", 0, FailureCode::IdMismatch, ""}),
         ResultPanel::State::NotVerified, "未验证", {"读回的ID不一致", "序列号:100123"}},
        {"image read back differs", Report(BurnOutcome::NotVerified, BurnFailure{FailureStep::Verify, "Q58A.hex", 0, FailureCode::ImageMismatch, ""}),
         ResultPanel::State::NotVerified, "未验证", {"Q58A.hex 读回数据不一致", "序列号:100123"}},
        {"no read-back", Report(BurnOutcome::NotVerified, BurnFailure{FailureStep::Verify, "", 0, FailureCode::ProbeNotOpen, ""}),
         ResultPanel::State::NotVerified, "未验证", {"无法读回数据", "序列号:100123"}},
        {"three attempts failed", Report(BurnOutcome::FlashFailed, BurnFailure{FailureStep::Flash, "Q58A.hex", 3, FailureCode::LoaderLogError, ""}),
         ResultPanel::State::Failed, "失败", {"Q58A.hex 烧录三次均失败"}},
        {"two attempts failed", Report(BurnOutcome::FlashFailed, BurnFailure{FailureStep::Flash, "dst_foo.hex", 2, FailureCode::LoaderTimedOut, ""}),
         ResultPanel::State::Failed, "失败", {"dst_foo.hex 烧录2次均失败"}},
        {"probe not open", Report(BurnOutcome::IdFailed, BurnFailure{FailureStep::Chip, "", 0, FailureCode::ProbeNotOpen, ""}),
         ResultPanel::State::Failed, "失败", {"读取芯片ID失败:调试器未打开"}},
        {"chip read error", Report(BurnOutcome::IdFailed, BurnFailure{FailureStep::Chip, "", 0, FailureCode::ProbeReadFailed, ""}),
         ResultPanel::State::Failed, "失败", {"读取芯片ID失败"}},
        {"server gave no ID", Report(BurnOutcome::IdFailed, BurnFailure{FailureStep::Id, "", 0, FailureCode::ServerRefused, ""}),
         ResultPanel::State::Failed, "失败", {"服务器未给出ID"}},
        {"serial on another chip", Report(BurnOutcome::Refused, BurnFailure{FailureStep::Serial, "", 0, FailureCode::SerialBound, ""}),
         ResultPanel::State::Failed, "失败", {"序列号100123已用于其他芯片"}},
        {"interrupted", Report(BurnOutcome::Interrupted, BurnFailure{FailureStep::Flash, "dst_foo.hex", 2, FailureCode::Interrupted, ""}),
         ResultPanel::State::Failed, "失败", {"烧录被中断"}},
        {"no model", Report(BurnOutcome::NotStarted, BurnFailure{FailureStep::Select, "", 0, FailureCode::NoSelection, ""}),
         ResultPanel::State::Failed, "失败", {"未选择产品型号"}},
        {"no parameter image", Report(BurnOutcome::NotStarted, BurnFailure{FailureStep::Image, "dst_q58_parameters.hex", 0, FailureCode::NoParameterImage, ""}),
         ResultPanel::State::Failed, "失败", {"没有验配参数镜像，请导入参数文件"}},
    };
    QWidget window;
    ResultPanel panel(&window);
    // Read before the first report, as the reference both for the verdict colours and for the
    // panel after Clear().
    const QColor empty = panel.palette().color(QPalette::Window);
    std::set<QRgb> fields;
    for (const auto& row : rows) {
      panel.ShowReport(row.report);
      QStringList lines;
      for (const char* line : row.lines) lines << QString::fromUtf8(line);
      QVERIFY2(panel.state() == row.state, row.name);
      QVERIFY2(panel.headline() == QString::fromUtf8(row.headline), row.name);
      QVERIFY2(panel.lines() == lines, qPrintable(QString("%1: %2").arg(row.name, panel.lines().join('|'))));
      // A set, so rows that share a state add their colour once and the size afterwards is the
      // number of distinct colours.
      fields.insert(panel.palette().color(QPalette::Window).rgb());
    }
    // Three states, three fields, none of them the empty panel's.
    QCOMPARE(fields.size(), std::size_t{3});
    QVERIFY(!fields.contains(empty.rgb()));
    // Attached after the rows, so it counts the change made by Clear() and not those of the
    // reports.
    QSignalSpy changed(&panel, &ResultPanel::stateChanged);
    panel.Clear();
    QCOMPARE(panel.state(), ResultPanel::State::Empty);
    QVERIFY(panel.headline().isEmpty() && panel.lines().isEmpty());
    QCOMPARE(panel.palette().color(QPalette::Window), empty);
    QCOMPARE(changed.count(), 1);

    // A burn in progress is blue, told apart from every verdict (amber is "未验证" alone).
    panel.ShowInProgress(QString::fromUtf8("烧录中"));
    const QColor burning = panel.palette().color(QPalette::Window);
    QVERIFY(!fields.contains(burning.rgb()));
    // hueF() runs from 0 to 1 around the colour circle, so 0.55 to 0.70 is about 198 to 252
    // degrees, the blues. A grey has the hue -1 and fails.
    QVERIFY2(burning.hueF() > 0.55 && burning.hueF() < 0.70 && burning.saturationF() > 0.5,
             qPrintable(burning.name()));
  }

  void elidedLabelKeepsBothEndsAndTellsTheWholeTextInItsTip() {
    pelmo::app::ElidedLabel label;
    label.show();
    const QString full = QString::fromUtf8("烧录镜像 2/3：Q58A_firmware_release.hex（第 3/3 次） · 用时 01:23");
    // Half the text's own width, measured in the label's font, forces an elision whatever font the
    // machine has.
    label.resize(label.fontMetrics().horizontalAdvance(full) / 2, 20);
    label.SetFullText(full);
    QCOMPARE(label.fullText(), full);
    QVERIFY(label.text() != full);
    QVERIFY(label.text().contains(QChar(0x2026)));
    QVERIFY(label.text().startsWith(full.left(2)));
    QVERIFY(label.text().endsWith(full.right(2)));
    QVERIFY(label.fontMetrics().horizontalAdvance(label.text()) <= label.contentsRect().width());
    QCOMPARE(label.toolTip(), full);
    // Room enough: the whole text and no tip; a new text is measured anew.
    label.resize(label.fontMetrics().horizontalAdvance(full) + 10, 20);
    // Resizing alone must bring the whole text back: SetFullText is not called between the two
    // sizes.
    QCOMPARE(label.text(), full);
    QVERIFY(label.toolTip().isEmpty());
    label.SetFullText("ok");
    QCOMPARE(label.text(), QString("ok"));
  }

  void stepLabelShowsTheLongestTextThatFitsTwoLinesWithoutCuttingAWord() {
    pelmo::app::StepLabel label;
    label.show();
    // Ordered from the fullest to the shortest; the label is expected to show the first one that
    // fits two lines at its width.
    const QStringList texts{QStringLiteral("Flashing image 2/3: Q58A_firmware_release.hex (attempt 3 of 3) · elapsed 01:23"),
                            QStringLiteral("Flashing image 2/3: Q58A_firmware_release.hex (attempt 3 of 3)"),
                            QStringLiteral("Flashing image 2/3")};
    const QFontMetrics metrics = label.fontMetrics();
    const int lineWidth = metrics.horizontalAdvance(texts[0]);
    // The widths at which the step alone fits two lines and the whole line does not.
    int stepAloneWidth = lineWidth;
    // Font metrics differ between machines, so the width is searched for. Going down pixel by
    // pixel, the loop takes the first width where texts[0] no longer fits but texts[1] does. If
    // texts[1] stops fitting first, stepAloneWidth keeps lineWidth and the check after the loop
    // fails.
    for (int w = lineWidth; w > 0; --w) {
      if (!pelmo::app::StepLabel::Fits(metrics, texts[1], w, 2)) break;
      if (!pelmo::app::StepLabel::Fits(metrics, texts[0], w, 2)) {
        stepAloneWidth = w;
        break;
      }
    }
    QVERIFY(stepAloneWidth < lineWidth);
    struct Row {
      const char* name;
      int width;
      int shown;  // index into texts
    };
    // At 6/10 of the line width, two lines offer 1.2 times the length needed, which leaves slack
    // for breaking between words. Four pixels less than the file name rules out texts[0] and
    // texts[1], which both contain it, so index 2 remains.
    const Row rows[] = {
        {"one line", lineWidth + 10, 0},
        {"two lines", lineWidth * 6 / 10, 0},
        {"the step alone", stepAloneWidth, 1},
        {"a few words", metrics.horizontalAdvance("Q58A_firmware_release.hex") - 4, 2},
    };
    for (const Row& row : rows) {
      label.resize(row.width, label.sizeHint().height());
      label.SetTexts(texts);
      QVERIFY2(label.text() == texts[row.shown], qPrintable(QString("%1: %2").arg(row.name, label.text())));
      // What is shown is whole: every word of it on one of two lines inside the label.
      if (row.shown < 2) QVERIFY2(pelmo::app::StepLabel::Fits(metrics, label.text(), label.contentsRect().width(), 2), row.name);
      // No tip when nothing was left out; otherwise the tip gives the fullest text, not the one
      // shown.
      QCOMPARE(label.toolTip(), row.shown == 0 ? QString() : texts[0]);
    }
    // The label keeps the height of two lines whatever it shows, in a layout too.
    QVERIFY(label.sizeHint().height() >= 2 * metrics.lineSpacing());
    QWidget box;
    auto* layout = new QVBoxLayout(&box);
    auto* inLayout = new pelmo::app::StepLabel(&box);
    layout->addWidget(inLayout);
    // The stretch takes the spare height, so the label gets no more than it asks for, and a
    // one-word text shows whether it still asks for two lines.
    layout->addStretch(1);
    inLayout->SetTexts({QStringLiteral("short")});
    box.resize(400, 300);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QVERIFY2(inLayout->height() >= 2 * metrics.lineSpacing(), qPrintable(QString::number(inLayout->height())));
    // No width makes a word of the texts break: a word wider than the room does not fit.
    QVERIFY(!pelmo::app::StepLabel::Fits(metrics, texts[1], metrics.horizontalAdvance("Q58A_firmware_release.hex") - 4, 9));
  }

  void logListKeepsTheNewestLinesAndTheOneBeingRead() {
    constexpr int kKept = 50;
    constexpr int kDropped = 10;
    pelmo::app::LogList list(nullptr, kKept, kDropped);
    list.resize(300, 200);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    const auto line = [](int n) { return QString("line %1").arg(n); };
    auto* bar = list.verticalScrollBar();
    const auto append = [&](int from, int to) {
      for (int n = from; n < to; ++n) list.Append(line(n));
      // Lets Qt carry out pending layout and scrolling before positions are read.
      QCoreApplication::processEvents();
    };
    // Following: the oldest block goes when the list holds more than it keeps, the newest stays
    // in view.
    append(0, kKept + kDropped + 1);
    QCOMPARE(list.count(), kKept + 1);
    QCOMPARE(list.item(0)->text(), line(kDropped));
    QCOMPARE(list.item(list.count() - 1)->text(), line(kKept + kDropped));
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolled up to a line that is kept: it stays the top line while older ones go.
    list.scrollToItem(list.item(30), QAbstractItemView::PositionAtTop);
    const QString read = list.itemAt(0, 0)->text();
    append(kKept + kDropped + 1, kKept + 2 * kDropped + 1);
    QCOMPARE(list.count(), kKept + 1);
    QCOMPARE(list.itemAt(0, 0)->text(), read);
    // Still above the end: new lines must not pull a reader down to the newest.
    QVERIFY(bar->value() < bar->maximum());
    QVERIFY(list.selectedItems().isEmpty());
  }

  void startKeyAndLanguageSettings() {
    struct Row {
      const char* text;
      QKeySequence key;
      bool error;
    };
    // An empty text means no start key and is no error. Esc and Ctrl+Shift+T are keys Qt knows,
    // yet they are refused, as is a sequence of two keys such as "F5, F6". A refused text leaves
    // the key empty.
    const std::vector<Row> rows = {
        {"", {}, false},
        {"F5", QKeySequence(Qt::Key_F5), false},
        {"Space", QKeySequence(Qt::Key_Space), false},
        {"Ctrl+B", QKeySequence(Qt::CTRL | Qt::Key_B), false},
        {"F55x", {}, true},
        {"F5, F6", {}, true},
        {"Pedal", {}, true},
        {"Esc", {}, true},
        {"Ctrl+Shift+T", {}, true},
    };
    for (const auto& row : rows) {
      const auto parsed = pelmo::app::ParseStartKey(row.text);
      QVERIFY2(parsed.key == row.key, row.text);
      QVERIFY2(parsed.error.isEmpty() != row.error, row.text);
      // The message has to name both the setting and the refused text, so that the entry can be
      // found in the settings file.
      if (row.error) QVERIFY2(parsed.error.contains("ui.start_key") && parsed.error.contains(row.text), qPrintable(parsed.error));
    }

    using pelmo::station::ParseSettings;
    QCOMPARE(ParseSettings("", "pelmo.toml").settings.language, std::string("zh_CN"));
    QVERIFY(ParseSettings("", "pelmo.toml").settings.startKey.empty());
    const auto english = ParseSettings("[ui]\nlanguage = \"en\"\nstart_key = \"F5\"\n", "pelmo.toml");
    QVERIFY(english.ok() && english.warnings.empty());
    QCOMPARE(english.settings.language, std::string("en"));
    QCOMPARE(english.settings.startKey, std::string("F5"));
    // An unsupported language and two values of the wrong type: each makes the parse fail with an
    // error naming a ui setting, rather than falling back to the default.
    for (const char* bad : {"[ui]\nlanguage = \"fr\"\n", "[ui]\nlanguage = 1\n", "[ui]\nstart_key = 5\n"}) {
      const auto r = ParseSettings(bad, "pelmo.toml");
      QVERIFY2(!r.ok() && r.error.find("ui.") != std::string::npos, bad);
    }

    // A start key Qt does not know stops the station before its window, naming the setting.
    pelmo::test::TempDir dir;
    pelmo::test::WriteFile(dir.path() / "pelmo.toml", "[ui]\nstart_key = \"F55x\"\n");
    pelmo::test::ScriptedDialogs dialogs;
    pelmo::app::Cpelmo2App app(dialogs, "pelmo-station");
    QCOMPARE(app.InitInstance({"pelmo-station", "--station-dir", QString::fromStdString(dir.dir())}), 1);
    QCOMPARE(dialogs.boxTexts().size(), 1);
    QVERIFY2(dialogs.boxes[0].text.contains("ui.start_key \"F55x\""), qPrintable(dialogs.boxes[0].text));
    QCOMPARE(dialogs.loginsAsked, 0);
  }

  void englishTranslationCoversEveryText() {
    // The translator has to be in place before the dialogs below are built, as tr() looks a text
    // up at the moment it is called.
    const English english;
    QVERIFY(english.loaded());

    // Every entry of the station's text table.
    QStringList missing;
    for (const auto id : pelmo::station::AllTexts()) {
      const char* pattern = pelmo::station::TextPattern(id);
      // translate() gives an empty string for a text without an entry. The misses are gathered and
      // reported together, so one run names them all.
      if (english.translator().translate(pelmo::app::kTextTableContext, pattern).isEmpty()) {
        missing << QString::fromUtf8(pattern);
      }
    }
    QVERIFY2(missing.isEmpty(), qPrintable("no English for: " + missing.join(" | ")));

    // The dialogs' own texts, and the about box's version.
    pelmo::test::ScriptedDialogs dialogs;
    pelmo::app::CLoginDlg login(nullptr);
    pelmo::app::CAboutDlg about(nullptr);
    pelmo::app::CRecordDlg records(dialogs, "pelmo-station");
    for (const QWidget* dialog : std::initializer_list<const QWidget*>{&login, &about, &records}) {
      const QStringList left = pelmo::test::Untranslated(pelmo::test::ShownTexts(*dialog));
      QVERIFY2(left.isEmpty(), qPrintable(dialog->metaObject()->className() + QString(": ") + left.join(" | ")));
    }
    QCOMPARE(about.findChild<QLabel*>("aboutVersion")->text(), "pelmo_2, version " + QStringLiteral(PELMO_VERSION));

    // The status line through a burn and the other handlers.
    const auto start = ProgressStatus::Clock::time_point{} + 1h;
    for (const Handler handler : {Handler::Login, Handler::Import, Handler::Test, Handler::Burn}) {
      ProgressStatus status;
      status.Start(handler, start);
      QStringList texts{status.Text(start)};
      if (handler == Handler::Burn) {
        // The text is read after each event, because the next one replaces it. Done appears twice,
        // verified and not verified, as the two have different texts.
        for (const auto& event : {Event(BurnStep::ReadingChip), Event(BurnStep::RequestingId), Event(BurnStep::WritingImage),
                                  Event(BurnStep::Flashing, 1, 2, "Q58A.hex", 1), Event(BurnStep::Pausing, 1, 2, "Q58A.hex", 2, 3000),
                                  Event(BurnStep::Verifying), Event(BurnStep::Done, 0, 2, "", 0, 0, true),
                                  Event(BurnStep::Done), Event(BurnStep::Failed)}) {
          status.Apply(event, start);
          texts << status.Text(start);
        }
      }
      status.Finish(start + 1s);
      texts << status.Text(start + 1s);
      const QStringList left = pelmo::test::Untranslated(texts);
      QVERIFY2(left.isEmpty(), qPrintable(left.join(" | ")));
    }

    // The result panel in English.
    QWidget window;
    ResultPanel panel(&window);
    panel.ShowReport(Report(BurnOutcome::FlashFailed, BurnFailure{FailureStep::Flash, "Q58A.hex", 3, FailureCode::LoaderLogError, ""}));
    QCOMPARE(panel.headline(), QString("FAIL"));
    QCOMPARE(panel.lines(), QStringList{"Q58A.hex failed all three attempts"});
  }

  // One dialogs object serves both starts: the malformed file gives exit code 1 and one message
  // box, the unknown option gives 2 and adds no box, so the count stays at 1.
  void startUpStopsOnMalformedSettingsOrOptions() {
    pelmo::test::TempDir dir;
    pelmo::test::WriteFile(dir.path() / "pelmo.toml", "[server\nbase_url = \n");
    pelmo::test::ScriptedDialogs dialogs;
    pelmo::app::Cpelmo2App app(dialogs, "pelmo-station");

    QCOMPARE(app.InitInstance({"pelmo-station", "--station-dir", QString::fromStdString(dir.dir())}), 1);
    QCOMPARE(dialogs.boxes.size(), std::size_t{1});
    QCOMPARE(dialogs.boxes[0].caption, QString("pelmo-station"));
    QVERIFY2(dialogs.boxes[0].text.contains("pelmo.toml"), qPrintable(dialogs.boxes[0].text));
    QCOMPARE(dialogs.loginsAsked, 0);

    QCOMPARE(app.InitInstance({"pelmo-station", "--no-such-option"}), 2);
    QCOMPARE(dialogs.boxes.size(), std::size_t{1});
  }
};

// Makes a main() with a QApplication, which the widgets need. The moc include that follows is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
