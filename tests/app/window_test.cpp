// The real window against the trial server and the simulated line. Boxes, the login dialog and
// the open dialog are answered by ScriptedDialogs; nothing waits on the clock but the signals.
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QListWidget>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include "app/about_dlg.h"
#include "app/step_label.h"
#include "app/lane_panel.h"
#include "app/login_dlg.h"
#include "app/pelmo_2_dlg.h"
#include "app/record_model.h"
#include "app/result_panel.h"
#include "app/translation.h"
#include "record/record.h"
#include "station/settings.h"
#include "tests/app/demo_line.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/app/shown_texts.h"

using pelmo::app::Durivo2Var;
using pelmo::app::Handler;
using pelmo::app::LanePanel;
using pelmo::app::ResultPanel;
using pelmo::station::BoxIcon;
using pelmo::station::BurnStep;
using pelmo::test::DemoLine;
using pelmo::test::ScriptedDialogs;

namespace {

constexpr int kHandlerTimeoutMs = 60000;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

const QStringList kWelcome = {U("欢迎使用批量生产烧录软件,登录后选择产品型号,点一键烧录"),
                              U("本程序先烧录HEX文件，然后烧录序列号和出厂验配参数等信息"),
                              U("最后验证烧录数据是否正确")};

QStringList LogLines(const Durivo2Var& window) {
  QStringList lines;
  const auto* list = window.findChild<QListWidget*>("list1001");
  for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
  return lines;
}

QStringList ComboItems(const Durivo2Var& window) {
  QStringList items;
  const auto* combo = window.findChild<QComboBox*>("combo1007");
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

template <typename T>
T* Child(const Durivo2Var& window, const char* name) {
  auto* child = window.findChild<T*>(name);
  if (!child) qFatal("no control %s", name);
  return child;
}

// Waits for the running handler (if any) to end.
[[nodiscard]] bool WaitIdle(Durivo2Var& window) {
  if (!window.busy()) return true;
  QSignalSpy finished(&window, &Durivo2Var::handlerFinished);
  return finished.wait(kHandlerTimeoutMs);
}

// The text-fit checks run in both languages at ui.scale 1.0 and 1.25.
void LanguageAndScaleRows() {
  QTest::addColumn<bool>("english");
  QTest::addColumn<double>("scale");
  QTest::newRow("zh_CN 1.0") << false << 1.0;
  QTest::newRow("zh_CN 1.25") << false << 1.25;
  QTest::newRow("en 1.0") << true << 1.0;
  QTest::newRow("en 1.25") << true << 1.25;
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<DemoLine> m_line;
  ScriptedDialogs m_dialogs;
  std::unique_ptr<Durivo2Var> m_window;
  std::string m_dataDir;  // station.data_dir of the next window; empty: the station folder
  QTranslator m_english;  // installed by the English window's test, removed after each test
  double m_scale = 1.0;   // ui.scale of the next window

  // Starts the station as the operator does: login dialog (answered by m_dialogs), then the
  // login step, which must end before the test goes on.
  [[nodiscard]] bool OpenWindow(const std::string& startKey = {},
                                std::vector<pelmo::station::LaneSetting> lanes = {}) {
    const auto settings =
        pelmo::station::LoadSettings(QFile::encodeName(m_line->stationDir() + "pelmo.toml").toStdString());
    if (!settings.ok()) return false;
    pelmo::station::StationOptions options;
    options.exeDir = QFile::encodeName(m_line->stationDir()).toStdString();
    options.settings = settings.settings;
    options.settings.startKey = startKey;
    options.settings.lanes = std::move(lanes);
    if (!m_dataDir.empty()) options.settings.dataDir = m_dataDir;
    options.settings.uiScale = m_scale;
    options.pause = [](std::chrono::milliseconds) {};  // the retry pauses pass at once
    m_window = std::make_unique<Durivo2Var>(std::move(options), m_dialogs, "pelmo-station");
    m_window->OnInitDialog();
    m_window->show();
    m_window->activateWindow();
    return QTest::qWaitForWindowActive(m_window.get()) && WaitIdle(*m_window);
  }

  // Two lanes: lane 1 (no name) on the default probe and its device, lane 2 ("L2") on the
  // probe `secondProbe`, which is attached to a second device only when it is kSecondProbe.
  static constexpr std::uint32_t kDefaultProbe = 58000001;
  static constexpr std::uint32_t kSecondProbe = 58000002;
  [[nodiscard]] bool OpenLaneWindow(std::uint32_t secondProbe) {
    const QString second = m_line->folder() + "/device-2.rsl10";
    if (!m_line->Sim({"new-device", second, "--chip-id", "07FE0304050607AA"})) return false;
    qputenv("PELMO_SIM_PROBES", QString("%1=%2").arg(kSecondProbe).arg(second).toUtf8());
    return OpenWindow({}, {{"", kDefaultProbe, {}}, {"L2", secondProbe, {}}});
  }

  // Waits until `count` lanes have finished since `finished` was made.
  [[nodiscard]] static bool WaitLanes(QSignalSpy& finished, int count) {
    while (finished.count() < count) {
      if (!finished.wait(kHandlerTimeoutMs)) return false;
    }
    return true;
  }

  // The next window in English (or not) at ui.scale `scale`.
  void UseLanguageAndScale(bool english, double scale) {
    if (english) {
      QVERIFY(m_english.load(pelmo::app::TranslationFile("en")));
      QCoreApplication::installTranslator(&m_english);
    }
    m_scale = scale;
  }

  // Types a serial into the serial edit as the operator does: the lanes count from it.
  void TypeSerial(int serial) {
    auto* edit = Child<QLineEdit>(*m_window, "edit1002");
    edit->clear();
    QTest::keyClicks(edit, QString::number(serial));
  }

  void PressBurn() { QTest::mouseClick(Child<QPushButton>(*m_window, "button1000"), Qt::LeftButton); }

 private slots:
  void initTestCase() {
    m_line = std::make_unique<DemoLine>();
    QVERIFY2(m_line->error().isEmpty(), qPrintable(m_line->error()));
    // The probe driver writes jlink.log into the current folder: keep it with the line.
    QVERIFY(QDir::setCurrent(m_line->folder()));
  }

  void init() {
    m_dialogs = ScriptedDialogs{};
    QVERIFY(m_line->Sim({"new-device", m_line->devicePath(), "--chip-id", "07FE030405060708"}));
    // Each test starts as a new line does: with an empty production record.
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(m_line->stationDir() + "pelmo-records.sqlite" + suffix);
  }

  void cleanup() {
    if (m_window) QVERIFY(WaitIdle(*m_window));
    m_window.reset();
    m_scale = 1.0;
    QCoreApplication::removeTranslator(&m_english);
    qunsetenv("PELMO_SIM_PROBES");
  }

  void startUpShowsTheWindowAndLogsInAsGuest() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    QCOMPARE(w.windowTitle(), U("Q58批量烧录软件"));
    QCOMPARE(m_dialogs.loginsAsked, 1);
    QCOMPARE(LogLines(w).mid(0, 3), kWelcome);
    QCOMPARE(m_dialogs.boxes.size(), std::size_t{0});

    // The guest account's credentials sit in the hidden login edits.
    QCOMPARE(Child<QLineEdit>(w, "edit1006")->text(), QString("guest"));
    QCOMPARE(Child<QLineEdit>(w, "edit1004")->text(), QString("guest"));
    QCOMPARE(Child<QLineEdit>(w, "edit1002")->text(), QString("100000"));
    QVERIFY(!Child<QCheckBox>(w, "check1010")->isChecked());
    for (const char* hidden : {"edit1006", "edit1004", "button1005", "button1003"}) {
      QVERIFY2(!Child<QWidget>(w, hidden)->isVisible(), hidden);
    }
    for (const char* shown : {"combo1007", "button1000", "list1001", "edit1002", "check1010", "button1011"}) {
      QVERIFY2(Child<QWidget>(w, shown)->isVisible(), shown);
    }
    QCOMPARE(Child<QPushButton>(w, "button1000")->text(), U("一键烧录"));
    QCOMPARE(Child<QPushButton>(w, "button1011")->text(), U("导入参数..."));
    QCOMPARE(Child<QCheckBox>(w, "check1010")->text(), U("同时烧录验配参数"));

    // The login step filled the selector in the server's order and selected the first model.
    QCOMPARE(ComboItems(w), DemoLine::Products());
    QCOMPARE(Child<QComboBox>(w, "combo1007")->currentIndex(), 0);
    QCOMPARE(QApplication::focusWidget(), Child<QWidget>(w, "combo1007"));
    QCOMPARE(Child<QLabel>(w, "statusLine")->text(), U("就绪"));
  }

  void loginUsesTypedCredentials_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("typed guest account") << "guest" << "guest" << true;
    QTest::newRow("refused password") << "guest" << "wrong" << false;
  }

  void loginUsesTypedCredentials() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    m_dialogs.login = pelmo::app::Credentials{user, password};
    QVERIFY(OpenWindow());
    QCOMPARE(Child<QLineEdit>(*m_window, "edit1006")->text(), user);
    QCOMPARE(Child<QLineEdit>(*m_window, "edit1004")->text(), password);
    if (accepted) {
      QCOMPARE(ComboItems(*m_window), DemoLine::Products());
      QVERIFY(m_dialogs.boxes.empty());
    } else {
      QCOMPARE(ComboItems(*m_window), QStringList());
      // The trial server's answer to a wrong password, and what it means.
      QCOMPARE(m_dialogs.boxTexts(), QStringList{U("返回信息错误\n服务器回答:E01，用户名或密码错误")});
      QCOMPARE(m_dialogs.boxes[0].caption, QString("pelmo-station"));
    }
  }

  void burnWithoutModelIsRefusedInABox() {
    m_dialogs.login = pelmo::app::Credentials{"guest", "wrong"};
    QVERIFY(OpenWindow());
    m_dialogs.boxes.clear();
    // The station's box comes while its handler is still running.
    bool handlerRunning = false;
    m_dialogs.onBox = [&](const pelmo::app::BoxRequest&) { handlerRunning = m_window->busy(); };
    Child<QLineEdit>(*m_window, "edit1002")->setText("not a number");  // not read without a model
    PressBurn();
    QVERIFY(WaitIdle(*m_window));
    QCOMPARE(m_dialogs.boxTexts(), QStringList{U("没有选中HEX文件")});
    QCOMPARE(m_dialogs.boxes[0].caption, QString("pelmo-station"));
    QVERIFY(handlerRunning);
    QCOMPARE(LogLines(*m_window), kWelcome);
  }

  void fullBurnLogsAndAdvancesTheSerial_data() {
    QTest::addColumn<int>("failingAttempts");
    QTest::newRow("first attempts pass") << 0;
    QTest::newRow("one failed attempt, then the pause") << 1;
  }

  void fullBurnLogsAndAdvancesTheSerial() {
    QFETCH(int, failingAttempts);
    QVERIFY(OpenWindow());
    if (failingAttempts > 0) {
      QVERIFY(m_line->Sim({"fail-next", m_line->devicePath(), QString::number(failingAttempts)}));
    }
    auto& w = *m_window;
    std::vector<BurnStep> steps;
    QString pauseStatus;
    connect(&w, &Durivo2Var::progressShown, this, [&](int step) {
      steps.push_back(static_cast<BurnStep>(step));
      if (steps.back() == BurnStep::Pausing) pauseStatus = Child<QLabel>(w, "statusLine")->text();
    });

    PressBurn();
    QVERIFY(WaitIdle(w));

    QVERIFY2(m_dialogs.boxes.empty(), qPrintable(m_dialogs.boxTexts().join('|')));
    const QStringList log = LogLines(w);
    QVERIFY2(!log.contains(kWelcome[0]), "the burn clears the log first");
    const qsizetype product = log.indexOf(U("烧录:Q58A.hex..."));
    const qsizetype id = log.indexOf(U("烧录:dst_foo.hex..."));
    const qsizetype verdict = log.indexOf(U("验证烧录的hex:已烧录!!!!"));
    QVERIFY2(product >= 0 && id > product && verdict > id, qPrintable(log.join('\n')));
    QCOMPARE(log.contains(U("重试[1]")), failingAttempts > 0);
    QCOMPARE(Child<QLineEdit>(w, "edit1002")->text(), QString("100001"));

    QVERIFY(!steps.empty());
    QCOMPARE(steps.front(), BurnStep::ReadingChip);
    QCOMPARE(steps.back(), BurnStep::Done);
    if (failingAttempts > 0) {
      QVERIFY2(pauseStatus.contains(U("重试镜像 1/2：Q58A.hex（第 2/3 次）")), qPrintable(pauseStatus));
    }
    const auto* bar = Child<QProgressBar>(w, "progressBar");
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(Child<QLabel>(w, "statusLine")->text().startsWith(U("烧录完成，验证通过")));
    QVERIFY(Child<QListWidget>(w, "list1001")->selectedItems().isEmpty());
    QVERIFY(Child<QPushButton>(w, "button1000")->isEnabled());
  }

  void serialThatIsNoValidNumberStopsTheBurn_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("stationAsked");
    const QString notInteger = U("请输入一个整数。");
    const QString outOfRange = U("请输入一个 100000 至 999999 之间的整数。");
    QTest::newRow("letters") << "12a456" << notInteger << false;
    QTest::newRow("empty") << "" << notInteger << false;
    QTest::newRow("below the range") << "99999" << outOfRange << true;
    QTest::newRow("above the range") << "1000000" << outOfRange << true;
  }

  void serialThatIsNoValidNumberStopsTheBurn() {
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(bool, stationAsked);
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    auto* serial = Child<QLineEdit>(w, "edit1002");
    serial->setText(typed);
    QSignalSpy started(&w, &Durivo2Var::handlerStarted);

    PressBurn();
    QVERIFY(WaitIdle(w));

    // One warning box, then the operator corrects the number: focus and selection on the edit.
    QCOMPARE(m_dialogs.boxTexts(), QStringList{message});
    QCOMPARE(m_dialogs.boxes[0].icon, BoxIcon::Warning);
    QCOMPARE(m_dialogs.boxes[0].caption, QString("pelmo-station"));
    QCOMPARE(started.count(), stationAsked ? 1 : 0);
    QCOMPARE(QApplication::focusWidget(), serial);
    QCOMPARE(serial->selectedText(), typed);
    QCOMPARE(serial->text(), typed);
    const QStringList log = LogLines(w);
    QVERIFY2(!log.join('\n').contains(U("烧录:")), qPrintable(log.join('\n')));
  }

  void runningBurnRefusesPresses() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    QSignalSpy started(&w, &Durivo2Var::handlerStarted);
    auto* burn = Child<QPushButton>(w, "button1000");
    auto* import = Child<QPushButton>(w, "button1011");

    PressBurn();
    // Nothing below lets the event loop run, so the burn is still under way.
    QVERIFY(w.busy());
    QVERIFY(!burn->isEnabled());
    QVERIFY(!import->isEnabled());
    QTest::mouseClick(burn, Qt::LeftButton);
    QTest::mouseClick(import, Qt::LeftButton);
    burn->click();
    w.OnBurn();
    w.OnImportParameters();
    QTest::keyClick(&w, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(started.count(), 1);

    QVERIFY(WaitIdle(w));
    QCOMPARE(started.count(), 1);
    QVERIFY(m_dialogs.openRequests.empty());
    QCOMPARE(Child<QLineEdit>(w, "edit1002")->text(), QString("100001"));
    QVERIFY(burn->isEnabled());
    QVERIFY(import->isEnabled());
  }

  void enterDoesNothingEscAndCloseBoxClose_data() {
    QTest::addColumn<int>("key");  // Qt::Key_Return, Qt::Key_Escape, or 0 for the close box
    QTest::addColumn<bool>("duringBurn");
    QTest::addColumn<bool>("closes");
    QTest::newRow("Enter") << int(Qt::Key_Return) << false << false;
    QTest::newRow("Enter during a burn") << int(Qt::Key_Enter) << true << false;
    QTest::newRow("Esc") << int(Qt::Key_Escape) << false << true;
    QTest::newRow("close box") << 0 << false << true;
    QTest::newRow("Esc during a burn") << int(Qt::Key_Escape) << true << true;
    QTest::newRow("close box during a burn") << 0 << true << true;
  }

  void enterDoesNothingEscAndCloseBoxClose() {
    QFETCH(int, key);
    QFETCH(bool, duringBurn);
    QFETCH(bool, closes);
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    auto* serial = Child<QLineEdit>(w, "edit1002");
    serial->setFocus();
    QSignalSpy started(&w, &Durivo2Var::handlerStarted);
    if (duringBurn) PressBurn();

    if (key == 0) {
      w.close();
    } else {
      QTest::keyClick(serial, static_cast<Qt::Key>(key));
    }
    if (duringBurn) {
      // A running burn is never cut short: the window says it will close, and does so after.
      QVERIFY(w.isVisible());
      if (closes) QVERIFY(Child<QLabel>(w, "statusLine")->text().startsWith(U("当前操作结束后关闭窗口")));
      QVERIFY(WaitIdle(w));
      QCOMPARE(Child<QLineEdit>(w, "edit1002")->text(), QString("100001"));
    }
    QCOMPARE(w.isVisible(), !closes);
    QCOMPARE(started.count(), duringBurn ? 1 : 0);
    QVERIFY(m_dialogs.boxes.empty());
  }

  void importAsksForTheFileAndLeavesTheControls() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    const QString before = QDir::currentPath();

    // The current folder has gone: "出错了", and no open dialog.
    {
      QTemporaryDir gone;
      QVERIFY(QDir::setCurrent(gone.path()));
      QVERIFY(gone.remove());
      QTest::mouseClick(Child<QPushButton>(w, "button1011"), Qt::LeftButton);
      QVERIFY(QDir::setCurrent(before));
      QCOMPARE(m_dialogs.boxTexts(), QStringList{U("出错了")});
      QCOMPARE(m_dialogs.boxes[0].icon, BoxIcon::None);
      QVERIFY(m_dialogs.openRequests.empty());
      QVERIFY(!w.busy());
    }

    // The open dialog starts in the current folder with the file name and the one filter;
    // cancelling does nothing.
    m_dialogs.boxes.clear();
    QTest::mouseClick(Child<QPushButton>(w, "button1011"), Qt::LeftButton);
    QCOMPARE(m_dialogs.openRequests.size(), std::size_t{1});
    QCOMPARE(QDir(m_dialogs.openRequests[0].folder), QDir(before));
    QCOMPARE(m_dialogs.openRequests[0].fileName, QString("Q57parameters.txt"));
    QCOMPARE(m_dialogs.openRequests[0].filter, U("文件 (*.txt)"));
    QVERIFY(!w.busy());

    // A parameter file: the image is written, and the controls stay as the operator set them.
    const QString image = m_line->stationDir() + "dst_q58_parameters.hex";
    QFile::remove(image);
    Child<QCheckBox>(w, "check1010")->setChecked(true);
    Child<QLineEdit>(w, "edit1002")->setText("123456");
    m_dialogs.openAnswer = QStringLiteral(PELMO_STATION_DIR "/Q57parameters.txt");
    QTest::mouseClick(Child<QPushButton>(w, "button1011"), Qt::LeftButton);
    QVERIFY(w.busy());
    QVERIFY(WaitIdle(w));
    QVERIFY2(m_dialogs.boxes.empty(), qPrintable(m_dialogs.boxTexts().join('|')));
    QVERIFY(QFile::exists(image));
    QVERIFY(Child<QCheckBox>(w, "check1010")->isChecked());
    QCOMPARE(Child<QLineEdit>(w, "edit1002")->text(), QString("123456"));
  }

  void testShortcutAppendsLinesThatTheListFollowsUnlessScrolledUp() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    auto* list = Child<QListWidget>(w, "list1001");
    auto* bar = list->verticalScrollBar();
    const auto runTest = [&] {
      QTest::keyClick(&w, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
      QVERIFY2(w.busy(), "Ctrl+Shift+T starts the test command");
      QVERIFY(WaitIdle(w));
      QCoreApplication::processEvents();
    };
    constexpr int kRuns = 12;
    for (int i = 0; i < kRuns; ++i) runTest();
    const QStringList log = LogLines(w);
    QCOMPARE(log.mid(0, 3), kWelcome);
    QCOMPARE(log.count(U("CHIP ID:07FE0304050607080000")), kRuns);
    QCOMPARE(log.count(U("序列号:010000")), kRuns);
    QVERIFY(log.indexOf(U("CHIP ID:07FE0304050607080000")) < log.indexOf(U("序列号:010000")));
    // Lines are appended at the bottom: nothing gets selected, and the list follows the newest.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(list->selectedItems().isEmpty());

    // Scrolled up by the operator, the list stays where it is; back at the bottom it follows.
    bar->setValue(0);
    runTest();
    QCOMPARE(bar->value(), 0);
    bar->setValue(bar->maximum());
    runTest();
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(m_dialogs.boxes.empty());
  }

  void aboutCommandIsInTheContextMenu() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    QCOMPARE(w.contextMenuPolicy(), Qt::ActionsContextMenu);
    auto* about = w.findChild<QAction*>("actionAbout");
    QVERIFY(about && w.actions().contains(about));
    QCOMPARE(about->text(), U("关于 pelmo_2(&A)..."));
    about->trigger();
    QCOMPARE(m_dialogs.aboutShown, 1);
  }

  void todayCountsFollowTheBurns() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    const auto* counts = Child<QLabel>(w, "todayCounts");
    QVERIFY(counts->isVisible());
    const QString line = U("今日本工位：验证通过 %1，验证未通过 %2，失败 %3");
    // The counts are read off the UI thread.
    QTRY_COMPARE(counts->text(), line.arg(0).arg(0).arg(0));

    PressBurn();
    QVERIFY(WaitIdle(w));
    QTRY_COMPARE(counts->text(), line.arg(1).arg(0).arg(0));

    // Every attempt on the product image fails: the burn ends without a flashed unit.
    QVERIFY(m_line->Sim({"fail-next", m_line->devicePath(), "3"}));
    PressBurn();
    QVERIFY(WaitIdle(w));
    QTRY_COMPARE(counts->text(), line.arg(1).arg(0).arg(1));

    // As installed: the data folder elsewhere than the programs; the counts follow it.
    m_window.reset();
    m_dataDir = QFile::encodeName(m_line->folder() + "/data/").toStdString();
    QVERIFY(QDir().mkpath(m_line->folder() + "/data"));  // as the package makes it
    QVERIFY(OpenWindow());
    QTRY_COMPARE(Child<QLabel>(*m_window, "todayCounts")->text(), line.arg(0).arg(0).arg(0));
    PressBurn();
    QVERIFY(WaitIdle(*m_window));
    QTRY_COMPARE(Child<QLabel>(*m_window, "todayCounts")->text(), line.arg(1).arg(0).arg(0));
    m_dataDir.clear();
  }

  void todayCountsSitBelowTheStatusLine() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    const auto* counts = Child<QLabel>(w, "todayCounts");
    // The counts sit below the status line, inside the window.
    const auto* status = Child<QLabel>(w, "statusLine");
    QVERIFY(counts->geometry().top() >= status->geometry().bottom());
    QVERIFY(w.rect().contains(counts->geometry()));
  }

  void resultPanelShowsEachBurnAndIsClearedAtTheNextPress() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    const auto* panel = Child<ResultPanel>(w, "resultPanel");
    QVERIFY(panel->isVisible());
    QCOMPARE(panel->state(), ResultPanel::State::Empty);
    // Large, under the controls and the status strip, inside the window.
    QVERIFY(panel->geometry().top() >= Child<QLabel>(w, "todayCounts")->geometry().bottom());
    QVERIFY(w.rect().contains(panel->geometry()));
    QVERIFY(panel->findChild<QLabel*>("resultHeadline")->font().pixelSize() >= 40);

    PressBurn();
    QVERIFY(WaitIdle(w));
    QCOMPARE(panel->state(), ResultPanel::State::Verified);
    QCOMPARE(panel->headline(), U("通过"));
    QCOMPARE(panel->lines(), QStringList{U("序列号:100000")});
    // The status line and the bar stay beside it.
    QVERIFY(Child<QLabel>(w, "statusLine")->text().startsWith(U("烧录完成，验证通过")));

    // Every attempt on the product image fails. The last result goes at the press.
    QVERIFY(m_line->Sim({"fail-next", m_line->devicePath(), "3"}));
    std::optional<ResultPanel::State> atPress;
    connect(&w, &Durivo2Var::handlerStarted, this, [&] { atPress = panel->state(); });
    PressBurn();
    QVERIFY(WaitIdle(w));
    QCOMPARE(atPress, std::optional(ResultPanel::State::Empty));
    QCOMPARE(panel->state(), ResultPanel::State::Failed);
    QCOMPARE(panel->headline(), U("失败"));
    QCOMPARE(panel->lines(), QStringList{U("Q58A.hex 烧录三次均失败")});
  }

  void startKeyPressesTheBurnButton_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("key");
    QTest::newRow("none by default: F5") << "" << int(Qt::Key_F5);
    QTest::newRow("none by default: Space") << "" << int(Qt::Key_Space);
    QTest::newRow("none by default: Enter") << "" << int(Qt::Key_Return);
    QTest::newRow("F5") << "F5" << int(Qt::Key_F5);
    QTest::newRow("Space") << "Space" << int(Qt::Key_Space);
  }

  void startKeyPressesTheBurnButton() {
    QFETCH(QString, setting);
    QFETCH(int, key);
    QVERIFY(OpenWindow(setting.toStdString()));
    auto& w = *m_window;
    QSignalSpy started(&w, &Durivo2Var::handlerStarted);
    QCOMPARE(QApplication::focusWidget(), Child<QWidget>(w, "combo1007"));

    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    if (setting.isEmpty()) {
      QVERIFY(!w.busy());
      QCOMPARE(started.count(), 0);
      QCOMPARE(Child<QLineEdit>(w, "edit1002")->text(), QString("100000"));
      return;
    }
    // A press of "一键烧录": the burn runs, and the key is refused like the button meanwhile.
    QVERIFY(w.busy());
    QCOMPARE(started.count(), 1);
    QTest::keyClick(&w, static_cast<Qt::Key>(key));
    QTest::keyClick(Child<QLineEdit>(w, "edit1002"), static_cast<Qt::Key>(key));
    QCOMPARE(started.count(), 1);
    QVERIFY(WaitIdle(w));
    QCOMPARE(started.count(), 1);
    QCOMPARE(Child<QLineEdit>(w, "edit1002")->text(), QString("100001"));
    QCOMPARE(Child<ResultPanel>(w, "resultPanel")->state(), ResultPanel::State::Verified);

    // From the serial edit too: the key starts the next press instead of being typed. The unit
    // on the fixture is the same one, so it keeps its serial and 100001 waits for the next unit.
    auto* serial = Child<QLineEdit>(w, "edit1002");
    serial->setFocus();
    QTest::keyClick(serial, static_cast<Qt::Key>(key));
    QCOMPARE(started.count(), 2);
    QVERIFY(WaitIdle(w));
    QCOMPARE(serial->text(), QString("100001"));
    QCOMPARE(Child<ResultPanel>(w, "resultPanel")->state(), ResultPanel::State::Verified);
    QVERIFY(m_dialogs.boxes.empty());
  }

  void englishWindowShowsNoChineseOfItsOwn() {
    QVERIFY(m_english.load(pelmo::app::TranslationFile("en")));
    QCoreApplication::installTranslator(&m_english);
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    QStringList shown = pelmo::test::ShownTexts(w);
    connect(&w, &Durivo2Var::progressShown, this, [&] { shown << Child<QLabel>(w, "statusLine")->text(); });
    QCOMPARE(Child<QPushButton>(w, "button1000")->text(), QString("Burn"));

    // A verified unit, then one whose product image fails every attempt (with the pauses).
    PressBurn();
    QVERIFY(WaitIdle(w));
    shown << pelmo::test::ShownTexts(w);
    QCOMPARE(Child<ResultPanel>(w, "resultPanel")->headline(), QString("PASS"));
    QVERIFY(m_line->Sim({"fail-next", m_line->devicePath(), "3"}));
    PressBurn();
    QVERIFY(WaitIdle(w));
    shown << pelmo::test::ShownTexts(w);
    QCOMPARE(Child<ResultPanel>(w, "resultPanel")->lines(), QStringList{"Q58A.hex failed all three attempts"});

    // A serial refused by the station: its box.
    Child<QLineEdit>(w, "edit1002")->setText("99999");
    PressBurn();
    QVERIFY(WaitIdle(w));
    QCOMPARE(m_dialogs.boxTexts(), QStringList{"Please enter an integer between 100000 and 999999."});

    // The record dialog with both burns.
    m_dialogs.onRecords = [&](QDialog& dialog) { shown << pelmo::test::ShownTexts(dialog); };
    w.findChild<QAction*>("actionRecords")->trigger();
    QCOMPARE(m_dialogs.recordsShown, 1);

    const QStringList left = pelmo::test::Untranslated(shown << m_dialogs.boxTexts());
    QVERIFY2(left.isEmpty(), qPrintable(left.join(" | ")));
  }

  // A termination signal during a burn ends the station as it ends the CLI: the loader stopped,
  // "烧录被中断" in the log, the burn's row interrupted, 128 + the signal as the exit code.
  void terminationSignalDuringABurnEndsItInterrupted_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
  }

  void terminationSignalDuringABurnEndsItInterrupted() {
    QFETCH(int, signal);
    QProcess station;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("PELMO_SIM_LOADER_HANG", "1");  // the loader runs until it is stopped
    station.setProcessEnvironment(environment);
    station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    station.start(QCoreApplication::applicationDirPath() + "/pelmo-signalled-station",
                  {"--station-dir", m_line->stationDir()});
    QVERIFY(station.waitForStarted(10000));
    QByteArray output;
    while (!output.contains("flashing\n")) {
      QVERIFY2(station.waitForReadyRead(60000), output.constData());
      output += station.readAllStandardOutput();
    }

    QCOMPARE(::kill(static_cast<pid_t>(station.processId()), signal), 0);
    QVERIFY(station.waitForFinished(60000));
    output += station.readAllStandardOutput();
    QCOMPARE(station.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), 128 + signal);
    QVERIFY2(QString::fromUtf8(output).contains(U("log: 烧录被中断")), output.constData());

    // No loader of this line is left running.
    const QByteArray folder = QFile::encodeName(m_line->stationDir());
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
      QFile cmdline("/proc/" + pid + "/cmdline");
      if (!pid.toInt() || !cmdline.open(QIODevice::ReadOnly)) continue;
      const QByteArray command = cmdline.readAll();
      QVERIFY2(!(command.contains("flashloader") && command.contains(folder)), command.constData());
    }
    auto record = pelmo::record::Open(QFile::encodeName(m_line->stationDir() + "pelmo-records.sqlite").toStdString(),
                                      pelmo::record::OpenOptions{.readOnly = true});
    QVERIFY2(record.ok(), record.error.c_str());
    pelmo::record::QueryFilter newest;
    newest.limit = 1;
    const auto rows = record.value->Query(newest);
    QVERIFY(rows.ok() && rows.value.size() == 1);
    QCOMPARE(rows.value[0].row.outcome, pelmo::record::Outcome::Interrupted);
  }

  // Every label, button and check box of the one-lane window and its dialogs fits its text, in
  // both languages at ui.scale 1.0 and 1.25.
  void everyTextFitsInTheWindowAndItsDialogs_data() { LanguageAndScaleRows(); }

  void everyTextFitsInTheWindowAndItsDialogs() {
    QFETCH(bool, english);
    QFETCH(double, scale);
    UseLanguageAndScale(english, scale);
    QStringList cut;
    const auto check = [&](const QWidget& root, const QString& where) {
      for (const QString& text : pelmo::test::CutTexts(root)) cut << where + ": " + text;
    };

    // After a verified and a failed burn, with the start key on the burn button.
    QVERIFY(OpenWindow("F5"));
    QVERIFY(std::abs(Child<QLabel>(*m_window, "statusLine")->font().pointSizeF() - 9 * scale) < 0.01);
    // The welcome lines are read whole, before the first press clears them.
    cut << pelmo::test::CutListLines(*Child<QListWidget>(*m_window, "list1001"), 3);
    PressBurn();
    QVERIFY(WaitIdle(*m_window));
    QCOMPARE(Child<ResultPanel>(*m_window, "resultPanel")->state(), ResultPanel::State::Verified);
    check(*m_window, "window, verified");
    QVERIFY(m_line->Sim({"fail-next", m_line->devicePath(), "3"}));
    PressBurn();
    QVERIFY(WaitIdle(*m_window));
    QCOMPARE(Child<ResultPanel>(*m_window, "resultPanel")->state(), ResultPanel::State::Failed);
    check(*m_window, "window, failed");
    m_dialogs.onRecords = [&](QDialog& dialog) {
      dialog.show();
      QVERIFY(QTest::qWaitForWindowExposed(&dialog));
      check(dialog, "record view");
      dialog.hide();
    };
    m_window->findChild<QAction*>("actionRecords")->trigger();
    QCOMPARE(m_dialogs.recordsShown, 1);
    pelmo::app::CLoginDlg login(m_window.get());
    login.show();
    QVERIFY(QTest::qWaitForWindowExposed(&login));
    check(login, "login");
    pelmo::app::CAboutDlg about(m_window.get());
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    check(about, "about");
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
  }

  void recordCommandListsTheStationsBurns() {
    QVERIFY(OpenWindow());
    auto& w = *m_window;
    auto* records = w.findChild<QAction*>("actionRecords");
    QVERIFY(records);
    QCOMPARE(records->text(), U("生产记录..."));
    // Beside the about command in the context menu.
    const auto actions = w.actions();
    QCOMPARE(actions.indexOf(records) + 1, actions.indexOf(w.findChild<QAction*>("actionAbout")));

    PressBurn();
    QVERIFY(WaitIdle(w));
    QStringList listed;
    m_dialogs.onRecords = [&](QDialog& dialog) {
      const auto* model = dialog.findChild<QTableView*>("recordTable")->model();
      for (int r = 0; r < model->rowCount(); ++r) {
        QStringList cells;
        for (const int c : {pelmo::app::RecordModel::Serial, pelmo::app::RecordModel::ChipId,
                            pelmo::app::RecordModel::Model, pelmo::app::RecordModel::Outcome}) {
          cells << model->index(r, c).data().toString();
        }
        listed << cells.join(' ');
      }
    };
    records->trigger();
    QCOMPARE(m_dialogs.recordsShown, 1);
    QCOMPARE(listed, QStringList{U("100000 07FE0304050607080000 Q58A 验证通过")});
    QVERIFY(m_dialogs.boxes.empty());
  }

  void enlargedWindowGivesItsRoomToTheLogAndTheResult() {
    QVERIFY(OpenWindow("F5"));
    auto& w = *m_window;
    const QStringList names = {"combo1007", "button1000", "edit1002", "check1010", "button1011",
                               "list1001",  "progressBar", "statusLine", "todayCounts", "resultPanel"};
    QMap<QString, QRect> before;
    for (const QString& name : names) before[name] = Child<QWidget>(w, qPrintable(name))->geometry();
    const QSize defaultSize = w.size();
    auto* panel = Child<ResultPanel>(w, "resultPanel");
    const int headlineBefore = panel->findChild<QLabel*>("resultHeadline")->font().pixelSize();

    w.resize(1400, 900);
    QTRY_COMPARE(w.size(), QSize(1400, 900));
    PressBurn();
    QVERIFY(WaitIdle(w));
    QVERIFY2(panel->state() == ResultPanel::State::Verified, qPrintable(LogLines(w).join('\n')));
    const auto at = [&](const char* name) { return Child<QWidget>(w, name)->geometry(); };
    // The controls of the top left stay; the log list and the result panel take the new room.
    QCOMPARE(at("combo1007"), before["combo1007"]);
    QCOMPARE(at("check1010").size(), before["check1010"].size());
    QCOMPARE(at("button1011").size(), before["button1011"].size());
    QVERIFY(at("list1001").height() >= before["list1001"].height() + (900 - defaultSize.height()) / 3);
    QVERIFY(at("resultPanel").height() >= before["resultPanel"].height() + (900 - defaultSize.height()) / 4);
    QVERIFY(at("resultPanel").width() >= 1400 * 8 / 10);
    // The burn button is the largest button, on the right, with the start key on it.
    auto* burn = Child<QPushButton>(w, "button1000");
    const auto area = [](const QRect& r) { return r.width() * r.height(); };
    QVERIFY(area(burn->geometry()) > 2 * area(at("button1011")));
    QVERIFY(burn->geometry().right() > 1400 * 3 / 4);
    QCOMPARE(burn->text(), U("一键烧录"));
    const auto* badge = burn->findChild<QLabel*>("startKeyBadge");
    QVERIFY(badge && badge->isVisible());
    QCOMPARE(badge->text(), QString("F5"));
    QVERIFY(burn->rect().contains(badge->geometry()));
    // The verdict grows with its panel: readable from two metres.
    const int headline = panel->findChild<QLabel*>("resultHeadline")->font().pixelSize();
    QVERIFY2(headline >= 2 * headlineBefore, qPrintable(QString::number(headline)));
    QVERIFY(panel->findChild<QLabel*>("resultLines")->font().pixelSize() >= 2 * headlineBefore * 2 / 5);
    // Top to bottom without overlaps, all inside the window.
    QVERIFY(at("edit1002").bottom() < at("list1001").top());
    QVERIFY(at("list1001").bottom() < at("progressBar").top());
    QVERIFY(at("progressBar").bottom() < at("statusLine").top());
    QVERIFY(at("todayCounts").bottom() < at("resultPanel").top());
    for (const QString& name : names) QVERIFY2(w.rect().contains(at(qPrintable(name))), qPrintable(name));

    // Back at the default size, every control is where it was.
    w.resize(defaultSize);
    QTRY_COMPARE(w.size(), defaultSize);
    for (const QString& name : names) QCOMPARE(at(qPrintable(name)), before[name]);
    // The window is never smaller than its template.
    w.resize(defaultSize / 2);
    QTRY_COMPARE(w.size(), defaultSize);
  }

  void twoLanesBurnSideBySideEachInItsPanel_data() {
    QTest::addColumn<bool>("secondAttached");
    QTest::addColumn<int>("first");  // the serial typed before the press; the trial server keeps
                                     // the serials it issued for the whole run
    QTest::newRow("both probes attached") << true << 300000;
    QTest::newRow("second lane's probe missing") << false << 310000;
  }

  void twoLanesBurnSideBySideEachInItsPanel() {
    QFETCH(bool, secondAttached);
    QFETCH(int, first);
    QVERIFY(OpenLaneWindow(secondAttached ? kSecondProbe : 58000999));
    auto& w = *m_window;
    auto* serial = Child<QLineEdit>(w, "edit1002");
    serial->clear();
    QTest::keyClicks(serial, QString::number(first));
    const auto panels = w.lanePanels();
    QCOMPARE(panels.size(), std::size_t{2});
    QCOMPARE(panels[0]->title(), U("通道 1"));
    QCOMPARE(panels[1]->title(), QString("L2"));
    for (auto* panel : panels) {
      QVERIFY(panel->isVisible());
      QVERIFY(w.rect().contains(panel->mapTo(&w, panel->rect().bottomRight())));
    }
    auto* burn = Child<QPushButton>(w, "button1000");
    auto* import = Child<QPushButton>(w, "button1011");
    QSignalSpy started(&w, &Durivo2Var::laneStarted);
    QSignalSpy finished(&w, &Durivo2Var::laneFinished);

    PressBurn();
    QCOMPARE(started.count(), 2);
    QVERIFY(w.LanesRunning());
    QVERIFY(burn->isEnabled());
    QVERIFY(!import->isEnabled());
    QVERIFY(WaitLanes(finished, 2));
    QVERIFY(!w.LanesRunning());
    QVERIFY(import->isEnabled());

    // Each lane in its own panel: its chip, its serial, its result. Serials are distinct.
    QVERIFY2(panels[0]->result()->state() == ResultPanel::State::Verified, qPrintable(LogLines(w).join('\n')));
    QCOMPARE(panels[0]->findChild<QLabel*>("laneChip")->text(), U("芯片ID：07FE0304050607080000"));
    QStringList serials;
    for (auto* panel : panels) serials << panel->findChild<QLabel*>("laneSerial")->text();
    if (secondAttached) {
      QCOMPARE(panels[1]->result()->state(), ResultPanel::State::Verified);
      QCOMPARE(panels[1]->result()->headline(), U("通过"));
      QCOMPARE(panels[1]->findChild<QLabel*>("laneChip")->text(), U("芯片ID：07FE0304050607AA0000"));
      serials.sort();
      QCOMPARE(serials, (QStringList{U("序列号：%1").arg(first), U("序列号：%1").arg(first + 1)}));
      QCOMPARE(serial->text(), QString::number(first + 2));
    } else {
      QCOMPARE(panels[1]->result()->state(), ResultPanel::State::Failed);
      QCOMPARE(panels[1]->result()->headline(), U("失败"));
      // Which probe is missing, not a general reason.
      QCOMPARE(panels[1]->result()->lines(), QStringList{U("读取芯片ID失败:未找到调试器 58000999")});
      const QString lane2 = LogLines(w).filter("[L2] ").join('\n');
      QVERIFY2(lane2.contains(U("未找到调试器 58000999")), qPrintable(lane2));
      QCOMPARE(serials[1], U("序列号：-"));
      // The lanes take their serials as they start; the one the failed lane held comes back.
      const int used = serials[0].section(U("："), 1).toInt();
      QVERIFY2(used == first || used == first + 1, qPrintable(serials[0]));
      QCOMPARE(serial->text(), QString::number(used == first ? first + 1 : first));
    }
    // One lane never holds another: no modal box.
    QVERIFY(m_dialogs.boxes.empty());

    // The log keeps the welcome lines; every line of a burn says its lane.
    const QStringList lines = LogLines(w);
    QCOMPARE(lines.mid(0, 3), kWelcome);
    for (const QString& line : lines.mid(3)) {
      QVERIFY2(line.startsWith(U("[通道 1] ")) || line.startsWith("[L2] "), qPrintable(line));
    }
    QVERIFY(lines.filter(U("[通道 1] ")).size() > 0);
    QVERIFY(lines.filter("[L2] ").size() > 0);

    // F2 starts lane 2 again on its own, a click on its panel lane 1; a second F2 while lane 2
    // burns is refused, and lane 1's result stays until its own start.
    started.clear();
    finished.clear();
    QTest::keyClick(&w, Qt::Key_F2);
    QTest::keyClick(&w, Qt::Key_F2);
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.at(0).at(0).toInt(), 2);
    QCOMPARE(panels[0]->result()->state(), ResultPanel::State::Verified);
    QTest::mouseClick(panels[0], Qt::LeftButton);
    QCOMPARE(started.count(), 2);
    QCOMPARE(started.at(1).at(0).toInt(), 1);
    QCOMPARE(panels[0]->result()->state(), ResultPanel::State::Empty);
    QVERIFY(WaitLanes(finished, 2));
    QVERIFY2(panels[0]->result()->state() == ResultPanel::State::Verified, qPrintable(LogLines(w).join('\n')));
    QCOMPARE(panels[1]->result()->state(),
             secondAttached ? ResultPanel::State::Verified : ResultPanel::State::Failed);
    QVERIFY(m_dialogs.boxes.empty());
  }

  void laneBoxesShowInTheirPanels() {
    // A refused login leaves no model: each lane's burn asks for its box.
    m_dialogs.login = pelmo::app::Credentials{"guest", "wrong"};
    QVERIFY(OpenLaneWindow(kSecondProbe));
    auto& w = *m_window;
    m_dialogs.boxes.clear();
    QSignalSpy finished(&w, &Durivo2Var::laneFinished);
    PressBurn();
    QVERIFY(WaitLanes(finished, 2));
    QVERIFY(m_dialogs.boxes.empty());
    for (auto* panel : w.lanePanels()) {
      QCOMPARE(panel->messages(), QStringList{U("没有选中HEX文件")});
      QVERIFY(panel->findChild<QLabel*>("laneMessages")->isVisible());
      QCOMPARE(panel->result()->state(), ResultPanel::State::Failed);
    }
    // The next start of a lane clears its messages, and only its own.
    QTest::keyClick(&w, Qt::Key_F1);
    QVERIFY(w.lanePanels()[0]->messages().isEmpty());
    QCOMPARE(w.lanePanels()[1]->messages().size(), 1);
    QVERIFY(WaitLanes(finished, 3));
    QCOMPARE(w.lanePanels()[0]->messages(), QStringList{U("没有选中HEX文件")});
  }

  void lanePanelsShowTheUnitAndTheirStateAsTheBurnGoes() {
    QVERIFY(OpenLaneWindow(kSecondProbe));
    auto& w = *m_window;
    TypeSerial(400000);
    const auto panels = w.lanePanels();
    auto* status = Child<QLabel>(w, "statusLine");
    QSignalSpy finished(&w, &Durivo2Var::laneFinished);
    // Whenever a lane is flashing, its panel already shows the unit's chip and serial.
    int flashingSeen = 0;
    QStringList blanks;
    connect(&w, &Durivo2Var::progressShown, this, [&](int step) {
      if (step != static_cast<int>(BurnStep::Flashing)) return;
      for (auto* panel : panels) {
        if (!panel->findChild<pelmo::app::StepLabel*>("laneStep")->fullText().startsWith(U("烧录镜像"))) continue;
        ++flashingSeen;
        const QString chip = panel->findChild<QLabel*>("laneChip")->text();
        const QString serial = panel->findChild<QLabel*>("laneSerial")->text();
        if (chip.endsWith('-') || serial.endsWith('-')) blanks << chip + " " + serial;
      }
    });

    PressBurn();
    QCOMPARE(status->text(), U("2 个通道烧录中"));
    for (auto* panel : panels) {
      QVERIFY(panel->result()->inProgress());
      QCOMPARE(panel->result()->headline(), U("烧录中"));
    }
    QVERIFY(WaitLanes(finished, 2));
    QVERIFY(flashingSeen > 0);
    QVERIFY2(blanks.isEmpty(), qPrintable(blanks.join(" | ")));
    QCOMPARE(status->text(), U("就绪"));
    for (auto* panel : panels) {
      QVERIFY(!panel->result()->inProgress());
      QCOMPARE(panel->result()->state(), ResultPanel::State::Verified);
    }

    // One lane again: the status counts the lanes that burn.
    QTest::keyClick(&w, Qt::Key_F2);
    QCOMPARE(status->text(), U("1 个通道烧录中"));
    QVERIFY(WaitLanes(finished, 3));
    QCOMPARE(status->text(), U("就绪"));
  }

  void laneLogFollowsItsNewestLineUnlessScrolledUp() {
    QVERIFY(OpenLaneWindow(kSecondProbe));
    auto& w = *m_window;
    TypeSerial(410000);
    auto* list = Child<QListWidget>(w, "list1001");
    auto* bar = list->verticalScrollBar();
    QSignalSpy finished(&w, &Durivo2Var::laneFinished);
    int lanesDone = 0;
    const auto burnBothLanes = [&] {
      PressBurn();
      lanesDone += 2;
      const bool ended = WaitLanes(finished, lanesDone);
      QCoreApplication::processEvents();
      return ended;
    };
    // Burns until the list holds more lines than it shows; it follows them all the while.
    for (int round = 0; round < 4 && bar->maximum() == 0; ++round) QVERIFY(burnBothLanes());
    QVERIFY2(bar->maximum() > 0, qPrintable(QString("%1 lines, list %2 px high").arg(list->count()).arg(list->height())));
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(list->selectedItems().isEmpty());

    // Scrolled up by the operator: the list stays where it is while the lanes go on.
    bar->setValue(bar->maximum() / 2);
    const int kept = bar->value();
    QVERIFY(burnBothLanes());
    QCOMPARE(bar->value(), kept);
    QVERIFY(bar->maximum() > kept);

    // Back at the bottom, it follows again.
    bar->setValue(bar->maximum());
    QVERIFY(burnBothLanes());
    QCOMPARE(bar->value(), bar->maximum());
  }

  void runningLanesRefuseImportLoginTestAndCloseWhenDone() {
    QVERIFY(OpenLaneWindow(kSecondProbe));
    auto& w = *m_window;
    QSignalSpy handlers(&w, &Durivo2Var::handlerStarted);
    QSignalSpy finished(&w, &Durivo2Var::laneFinished);
    m_dialogs.openAnswer = m_line->folder() + "/none.txt";
    // A serial the operator types is where the lanes count from.
    auto* serial = Child<QLineEdit>(w, "edit1002");
    serial->clear();
    QTest::keyClicks(serial, "200000");
    PressBurn();
    // Nothing below lets the event loop run, so both lanes are still burning.
    QVERIFY(w.LanesRunning());
    QTest::mouseClick(Child<QPushButton>(w, "button1011"), Qt::LeftButton);
    w.OnImportParameters();
    w.OnLogin();
    w.OnTest();
    QTest::keyClick(&w, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(m_dialogs.openRequests.empty());
    QCOMPARE(handlers.count(), 0);

    // The close waits for the lanes and says so.
    w.close();
    QVERIFY(w.isVisible());
    QVERIFY(Child<QLabel>(w, "statusLine")->text().startsWith(U("当前操作结束后关闭窗口")));
    QVERIFY(WaitLanes(finished, 2));
    QVERIFY(!w.isVisible());
    QStringList serials;
    for (auto* panel : w.lanePanels()) {
      QCOMPARE(panel->result()->state(), ResultPanel::State::Verified);
      serials << panel->findChild<QLabel*>("laneSerial")->text();
    }
    serials.sort();
    QCOMPARE(serials, (QStringList{U("序列号：200000"), U("序列号：200001")}));
    QCOMPARE(serial->text(), QString("200002"));
    QCOMPARE(handlers.count(), 0);
  }

  // The same for the window of two lanes while they burn and when they have ended. (Last: a
  // station of lanes leaves the probe driver's selection on a lane's probe for the process.)
  void everyTextFitsInTheLaneWindow_data() { LanguageAndScaleRows(); }

  void everyTextFitsInTheLaneWindow() {
    QFETCH(bool, english);
    QFETCH(double, scale);
    UseLanguageAndScale(english, scale);
    QStringList cut;
    const auto check = [&](const QWidget& root, const QString& where) {
      for (const QString& text : pelmo::test::CutTexts(root)) cut << where + ": " + text;
    };
    QVERIFY(OpenLaneWindow(kSecondProbe));
    cut << pelmo::test::CutListLines(*Child<QListWidget>(*m_window, "list1001"), 3);
    TypeSerial(420000 + (english ? 10000 : 0) + (scale > 1 ? 5000 : 0));
    QSignalSpy finished(m_window.get(), &Durivo2Var::laneFinished);
    PressBurn();
    check(*m_window, "lanes, burning");
    QVERIFY(WaitLanes(finished, 2));
    for (auto* panel : m_window->lanePanels()) QCOMPARE(panel->result()->state(), ResultPanel::State::Verified);
    check(*m_window, "lanes, ended");
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
