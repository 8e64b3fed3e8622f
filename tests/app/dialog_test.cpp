// The window's parts that need no line: the login dialog, the progress display, the start-up.
#include <chrono>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/about_dlg.h"
#include "app/login_dlg.h"
#include "app/pelmo_2.h"
#include "app/progress_status.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

using pelmo::app::Handler;
using pelmo::app::ProgressStatus;
using pelmo::station::BurnStep;
using pelmo::station::ProgressEvent;
using namespace std::chrono_literals;

namespace {

enum class LoginAction { EnterInUser, EnterInPassword, ClickLogin, ClickGuest, Escape, CloseBox };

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

}  // namespace

Q_DECLARE_METATYPE(LoginAction)

class DialogTest : public QObject {
  Q_OBJECT

 private slots:
  void loginDialogGivesTypedCredentialsOrGuest_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<LoginAction>("action");
    QTest::addColumn<int>("result");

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

QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
