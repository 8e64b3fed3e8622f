#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QKeySequence>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/dialogs.h"
#include "app/handler_worker.h"
#include "app/progress_status.h"
#include "app/thread_handoff_ui.h"
#include "station/station.h"
#include "station/station_ui.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QShortcut;

namespace pelmo::app {

class LanePanel;
class LogList;
class TemplateLayout;

/// The key of the setting ui.start_key: nothing for an empty setting, an error text naming the
/// setting when Qt does not know the key, when it is more than one key, or when the window uses
/// it already (Esc, Ctrl+Shift+T).
struct StartKey {
  QKeySequence key;  ///< empty: no start key
  QString error;
};
[[nodiscard]] StartKey ParseStartKey(const std::string& text);

/// The station's main window. It owns the station, shows its state and turns presses into the
/// station's handlers, which run one at a time on a worker thread while the window stays live.
class Durivo2Var : public QDialog, private station::StationUi {
  Q_OBJECT

 public:
  /// `dialogs` shows every modal dialog and box; `programName` is the boxes' default caption.
  Durivo2Var(station::StationOptions options, Dialogs& dialogs, QString programName,
             QWidget* parent = nullptr);
  /// Waits for a running handler before the station goes away.
  ~Durivo2Var() override;

  /// Start-up: welcome lines, the login dialog, the credentials, then the login step (on the
  /// worker; the window is usable as soon as it is shown).
  void OnInitDialog();
  /// Initialises the window, shows it modally and returns when it has closed.
  int DoModal();
  /// A line the log list shows at start, after the welcome lines.
  void AddStartNote(std::string line) { m_startNotes.push_back(std::move(line)); }

  /// True while a handler (login, import, test) runs or a lane burns.
  [[nodiscard]] bool busy() const;
  /// True while any lane burns.
  [[nodiscard]] bool LanesRunning() const;
  /// How many lanes burn now.
  [[nodiscard]] int BurningLanes() const;
  /// The lane panels of a station with several lanes, in lane order (none with one lane: its
  /// result sits among the window's controls).
  [[nodiscard]] std::vector<LanePanel*> lanePanels() const;

 public slots:
  /// "一键烧录": reads the controls and burns the selected model on every idle lane.
  void OnBurn();
  /// The login step with the credentials of the (hidden) login edits.
  void OnLogin();
  /// "导入参数...": asks for a parameter file and imports it.
  void OnImportParameters();
  /// Starts lane `number` again on its own (a click on its panel, F1-F8) once it has finished.
  void StartLane(int number);
  /// The diagnostic test command (hidden TEST button, or Ctrl+Shift+T).
  void OnTest();
  /// The about box.
  void OnAbout();
  /// "生产记录...": the production record's dialog, read-only.
  void OnRecords();

 signals:
  /// A handler (a `Handler` value) has started on the worker.
  void handlerStarted(int handler);
  /// A handler has ended and the window shows its outcome.
  void handlerFinished(int handler);
  /// A burn progress event (its `BurnStep` value) is now shown.
  void progressShown(int step);
  /// Lane `number` has started a burn.
  void laneStarted(int number);
  /// Lane `number` has ended its burn and its panel shows the result.
  void laneFinished(int number);
  /// Today's counts, read off the UI thread after the last burn, are shown.
  void todayCountsShown();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  /// The serial edit leaves the start key to the window.
  bool eventFilter(QObject* watched, QEvent* event) override;
  /// Esc and the close box: closes now, or as soon as a running handler has ended.
  void reject() override;

 private:
  // StationUi, always called on the UI thread (through m_handoff).
  void ClearLog() override;
  void AppendLog(const std::string& line) override;
  void ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon icon) override;
  void ShowAppMessage(const std::string& text) override;
  void CatalogueChanged(const std::vector<std::string>& items, int selection) override;
  void SerialChanged(int serial) override;
  void Progress(const station::ProgressEvent& event) override;
  // The station's texts, rendered in the window's language.
  void AppendText(const station::OperatorText& text) override;
  bool Confirm(const station::OperatorText& question) override;
  void ShowTextMessage(const station::OperatorText& text, const std::optional<station::OperatorText>& caption,
                       station::BoxIcon icon) override;
  void ShowAppText(const station::OperatorText& text) override;

  void CreateControls();
  /// The start key's name in a corner of the burn button.
  void ShowStartKeyOnBurnButton(const QKeySequence& key);
  /// One line at the bottom of the log list, followed unless the operator has scrolled up.
  void AddLogLine(const QString& line);
  /// A lane run per lane: the only lane's result among the controls, or with several lanes a
  /// panel per lane under today's counts, and F1-F8.
  void CreateLanePanels();
  /// Starts lane `index` (0-based) unless it burns; after `ReadControls`.
  void RunLane(std::size_t index);
  /// Shows the lane's verdict once its burn has ended.
  void FinishLane(std::size_t index);
  /// Burn and import buttons as handlers and lanes allow; the focus back where it was.
  void EnableButtons();
  /// A pending close happens once neither a handler nor a lane runs.
  void CloseIfPending();
  /// Reads the controls into the station for a press; false (after the box) when the serial is
  /// no integer.
  [[nodiscard]] bool ReadControls();
  /// Hands the login edits' credentials to the station.
  void ReadCredentials();
  /// The serial edit's number; nothing (after telling the operator) when it holds none.
  [[nodiscard]] std::optional<int> ReadSerialEdit();
  /// Writes the station's serial and parameter choice into the controls.
  void WriteControls();
  void FocusSerial();
  void ShowBox(const QString& text, station::BoxIcon icon);

  /// Starts a handler on the worker unless one runs; `after` runs on the UI thread when it ends.
  bool RunHandler(Handler handler, std::function<void()> job, std::function<void()> after = {});
  void FinishHandler(Handler handler, const std::function<void()>& after);
  void ShowProgress();
  /// Reads this station's burns of today from the record into the line under the status line.
  void ShowTodayCounts();

  Dialogs& m_dialogs;
  QString m_programName;
  ThreadHandoffUi m_handoff;
  station::Station m_station;
  ProgressStatus m_progress;
  QTimer m_ticker;                 // refreshes the countdown and elapsed time while busy
  bool m_closePending = false;
  bool m_serialTyped = false;      // the operator typed into the serial edit since the last press
  int m_shownSerial = 0;           // the serial the window last wrote into the serial edit
  int m_countsRequested = 0;       // reads of today's counts asked for; the last one is shown
  QPointer<QWidget> m_focusBeforeRun;

  QLineEdit* m_userEdit = nullptr;      // 1006, hidden
  QLineEdit* m_passwordEdit = nullptr;  // 1004, hidden
  QComboBox* m_modelCombo = nullptr;    // 1007
  QPushButton* m_burnButton = nullptr;  // 1000
  QPushButton* m_loginButton = nullptr; // 1005, hidden
  LogList* m_logList = nullptr;         // 1001
  QLineEdit* m_serialEdit = nullptr;    // 1002
  QPushButton* m_testButton = nullptr;  // 1003, hidden
  QCheckBox* m_parametersCheck = nullptr;  // 1010
  QPushButton* m_importButton = nullptr;   // 1011
  QProgressBar* m_progressBar = nullptr;
  QLabel* m_statusLine = nullptr;
  QLabel* m_todayCounts = nullptr;
  QShortcut* m_startKey = nullptr;      // ui.start_key; none by default
  TemplateLayout* m_layout = nullptr;   // the template's places, grown with the window
  std::function<void()> m_keepBadgeInCorner;

  // One per lane, the station's only one too: the lane's sink, its hand-off to the UI thread and
  // its own worker thread, so that one lane's burn never waits for another's.
  struct LaneRun;
  class LaneSink;
  std::vector<std::unique_ptr<LaneRun>> m_lanes;

  // Declared last: destroyed first, so a running handler ends while everything it reports to
  // still exists.
  HandlerWorker m_worker;
  std::vector<std::string> m_startNotes;
};

}  // namespace pelmo::app
