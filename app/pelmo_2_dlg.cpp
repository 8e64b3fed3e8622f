#include "app/pelmo_2_dlg.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <QApplication>
#include <QThreadPool>
#include <QPointer>
#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>

#include "app/app_icon.h"
#include "app/dialog_units.h"
#include "app/lane_panel.h"
#include "app/log_list.h"
#include "app/progress_bar.h"
#include "app/record_dlg.h"
#include "app/result_panel.h"
#include "app/template_layout.h"
#include "app/translation.h"
#include "app/window_texts.h"
#include "record/identity.h"
#include "record/record.h"

namespace pelmo::app {
namespace {

// Parses the serial edit's text as the data exchange does: an optionally signed decimal
// integer with blanks around it. Values beyond the 32-bit range are clamped, so that the
// station's range check still refuses them.
std::optional<int> ParseInteger(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// How the window's controls take the room of an enlarged window: the burn button grows to the
// right and a little down, the row of the serial moves with it, the log list takes half of the
// new height and the result panel (or the lanes) the rest, so its verdict grows too.
constexpr double kTopRowShare = 0.1;
constexpr double kLogShare = 0.5;
constexpr Growth kFixed{};
constexpr Growth kBurnButton{0.75, 0, 1, kTopRowShare};
constexpr Growth kRightOfSecondRow{1, kTopRowShare, 1, kTopRowShare};
constexpr Growth kLeftOfSecondRow{0, kTopRowShare, 0, kTopRowShare};
constexpr Growth kLog{0, kTopRowShare, 1, kTopRowShare + kLogShare};
constexpr Growth kStatusStrip{0, kTopRowShare + kLogShare, 1, kTopRowShare + kLogShare};
constexpr Growth kResultArea{0, kTopRowShare + kLogShare, 1, 1};

}  // namespace

// A lane's reports, on the UI thread. The station's only lane speaks through the window's own
// controls, as the one-lane window always has: its start clears the log, its boxes are the
// window's (the burn waits for the answer), its progress is the status line's. One of several
// lanes shares the window: log lines with the lane's title before them (no lane's start clears
// the list), boxes inside the lane's panel (the burn goes on at once, so no lane ever holds
// another), progress on the panel, the next free serial in the serial edit.
class Durivo2Var::LaneSink final : public station::StationUi {
 public:
  LaneSink(Durivo2Var& window, LanePanel& panel)
      : m_window(window), m_panel(panel), m_alone(panel.look() == LaneLook::Alone) {}

  void ClearLog() override {
    if (m_alone) m_window.ClearLog();
  }
  void AppendLog(const std::string& line) override { Append(QString::fromStdString(line)); }
  void ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon icon) override {
    if (m_alone) return m_window.ShowMessage(text, caption, icon);
    m_panel.ShowNote(QString::fromStdString(text), icon);
  }
  void ShowAppMessage(const std::string& text) override {
    if (m_alone) return m_window.ShowAppMessage(text);
    m_panel.ShowNote(QString::fromStdString(text), station::BoxIcon::Warning);
  }
  void AppendText(const station::OperatorText& text) override { Append(RenderText(text)); }
  void ShowTextMessage(const station::OperatorText& text, const std::optional<station::OperatorText>& caption,
                       station::BoxIcon icon) override {
    if (m_alone) return m_window.ShowTextMessage(text, caption, icon);
    m_panel.ShowNote(RenderText(text), icon);
  }
  void ShowAppText(const station::OperatorText& text) override {
    if (m_alone) return m_window.ShowAppText(text);
    m_panel.ShowNote(RenderText(text), station::BoxIcon::Warning);
  }
  // A question waits for the operator whichever lane asks it.
  bool Confirm(const station::OperatorText& question) override { return m_window.Confirm(question); }
  void CatalogueChanged(const std::vector<std::string>& items, int selection) override {
    m_window.CatalogueChanged(items, selection);
  }
  void SerialChanged(int serial) override { m_window.SerialChanged(serial); }
  void Progress(const station::ProgressEvent& event) override {
    m_panel.Apply(event);
    if (m_alone) return m_window.Progress(event);
    // The lane has taken its serial by now: the edit shows the next free one.
    if (event.step == station::BurnStep::ReadingChip) SerialChanged(m_window.m_station.serial());
    emit m_window.progressShown(static_cast<int>(event.step));
  }

 private:
  void Append(const QString& line) {
    m_window.AddLogLine(m_alone ? line : QStringLiteral("[%1] %2").arg(m_panel.title(), line));
  }

  Durivo2Var& m_window;
  LanePanel& m_panel;
  const bool m_alone;
};

struct Durivo2Var::LaneRun {
  // A lane's reports reach the UI thread once a frame at most, however busy its burn is.
  static constexpr std::chrono::milliseconds kFrame{16};
  // The lane's burn runs below the window, as its loaders do: the window answers however many
  // lanes burn.
  LaneRun(Durivo2Var& window, LanePanel& lanePanel, int niceness)
      : panel(&lanePanel), sink(window, lanePanel), handoff(lanePanel, sink, kFrame), worker(niceness) {}
  LanePanel* panel;
  LaneSink sink;
  ThreadHandoffUi handoff;
  station::BurnReport report;  // written by the lane's worker, read once its burn has ended
  // Declared last: a running burn ends before its sink goes.
  HandlerWorker worker;
};

StartKey ParseStartKey(const std::string& text) {
  StartKey result;
  if (text.empty()) return result;
  const QString typed = QString::fromStdString(text);
  result.key = QKeySequence::fromString(typed, QKeySequence::PortableText);
  // One key, and one Qt knows: "F5", "Space", "Ctrl+B"; not "F5, F6" and not a misspelling.
  if (result.key.count() != 1 || result.key[0].key() == Qt::Key_unknown) {
    result.key = {};
    result.error = QStringLiteral("ui.start_key \"%1\" is not a key (for example \"F5\" or \"Space\")").arg(typed);
    return result;
  }
  // Esc closes the window and Ctrl+Shift+T runs the test command; neither may start a burn.
  if (result.key == QKeySequence(Qt::Key_Escape) || result.key == QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T)) {
    result.key = {};
    result.error = QStringLiteral("ui.start_key \"%1\" is taken by the window (Esc closes it, Ctrl+Shift+T runs "
                                  "the test command)").arg(typed);
  }
  return result;
}

Durivo2Var::Durivo2Var(station::StationOptions options, Dialogs& dialogs, QString programName, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      m_dialogs(dialogs),
      m_programName(std::move(programName)),
      m_handoff(*this, *this),
      m_station(std::move(options), m_handoff) {
  setWindowTitle(Tr(text::kMainCaption));
  setWindowIcon(AppIcon());
  // Every font of the station's windows, and with them every place, follows ui.scale.
  SetFontScale(m_station.settings().uiScale);
  setFont(DialogFont(9));
  CreateControls();

  // The record view and the about command live in the window's context menu.
  auto* records = new QAction(Tr(text::kRecordsCommand), this);
  records->setObjectName("actionRecords");
  connect(records, &QAction::triggered, this, &Durivo2Var::OnRecords);
  addAction(records);
  auto* about = new QAction(Tr(text::kAboutCommand), this);
  about->setObjectName("actionAbout");
  connect(about, &QAction::triggered, this, &Durivo2Var::OnAbout);
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  // The test command has no visible button; engineers reach it from the keyboard.
  auto* test = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T), this);
  test->setObjectName("shortcutTest");
  connect(test, &QShortcut::activated, this, &Durivo2Var::OnTest);

  // A pedal or a barcode scanner's suffix presses "一键烧录"; refused as the button is while a
  // handler runs. A key the settings do not name is none (the start-up has said so).
  const StartKey start = ParseStartKey(m_station.settings().startKey);
  if (!start.key.isEmpty()) {
    m_startKey = new QShortcut(start.key, this);
    m_startKey->setObjectName("shortcutStart");
    m_startKey->setAutoRepeat(false);
    connect(m_startKey, &QShortcut::activated, this, &Durivo2Var::OnBurn);
    ShowStartKeyOnBurnButton(start.key);
    // The serial edit would take Space or a letter as typing; it holds digits only.
    m_serialEdit->installEventFilter(this);
  }

  CreateLanePanels();

  m_ticker.setInterval(250);
  connect(&m_ticker, &QTimer::timeout, this, &Durivo2Var::ShowProgress);
  ShowProgress();
}

Durivo2Var::~Durivo2Var() {
  m_closePending = false;
  m_worker.WaitUntilIdle();
  for (auto& lane : m_lanes) lane->worker.WaitUntilIdle();
}

void Durivo2Var::CreateLanePanels() {
  const auto& lanes = m_station.lanes();
  connect(m_serialEdit, &QLineEdit::textEdited, this, [this] { m_serialTyped = true; });
  if (lanes.size() == 1) {
    // The only lane: its result under today's counts, where the template puts it.
    auto* panel = new LanePanel(lanes.front(), LaneLook::Alone, this);
    const DialogUnits du(font());
    m_layout->Add(panel->result(), du.Rect(26, 247, 275, 44), kResultArea);
    m_lanes.push_back(std::make_unique<LaneRun>(*this, *panel, m_station.settings().loaderNice));
    return;
  }
  const DialogUnits du(font());
  // Up to four panels a row under today's counts, in place of the single result panel.
  const int columns = std::min<int>(4, static_cast<int>(lanes.size()));
  const int rows = (static_cast<int>(lanes.size()) + columns - 1) / columns;
  constexpr int kPanelWidth = 150;
  constexpr int kPanelHeight = 100;
  auto* area = new QWidget(this);
  area->setObjectName("lanePanels");
  m_layout->Add(area, du.Rect(26, 247, columns * kPanelWidth, rows * kPanelHeight), kResultArea);
  auto* grid = new QGridLayout(area);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(du.X(4));
  // Every panel as wide as the others, whatever its texts: the columns share the row equally.
  for (int column = 0; column < columns; ++column) grid->setColumnStretch(column, 1);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    auto* panel = new LanePanel(lanes[i], LaneLook::OneOfSeveral, area);
    panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    panel->setMinimumWidth(du.X(kPanelWidth) - grid->spacing());
    grid->addWidget(panel, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    connect(panel, &LanePanel::clicked, this, &Durivo2Var::StartLane);
    m_lanes.push_back(std::make_unique<LaneRun>(*this, *panel, m_station.settings().loaderNice));
    // F1-F8 start lanes 1-8 again on their own; a start key among them stays the start key.
    const QKeySequence laneKey(static_cast<int>(Qt::Key_F1) + static_cast<int>(i));
    if (i < 8 && !(m_startKey && m_startKey->key() == laneKey)) {
      auto* key = new QShortcut(laneKey, this);
      key->setObjectName(QStringLiteral("shortcutLane%1").arg(i + 1));
      key->setAutoRepeat(false);
      connect(key, &QShortcut::activated, this, [this, number = lanes[i].number] { StartLane(number); });
    }
  }
  // The log and the status strip span the lanes, so that a lane's long lines are not cut.
  const int spanned = du.X(columns * kPanelWidth);
  for (QWidget* strip : {static_cast<QWidget*>(m_logList), static_cast<QWidget*>(m_progressBar),
                         static_cast<QWidget*>(m_statusLine), static_cast<QWidget*>(m_todayCounts)}) {
    if (spanned > strip->width()) m_layout->SetWidth(strip, spanned);
  }
  const QSize base(std::max(width(), du.X(26 + columns * kPanelWidth + 19)), du.Y(247 + rows * kPanelHeight + 5));
  m_layout->SetBase(base);
  resize(base);
}

void Durivo2Var::ShowStartKeyOnBurnButton(const QKeySequence& key) {
  // In a corner of the button, so that its own text stays as it is: the operator sees which key
  // (pedal, scanner) presses it.
  auto* badge = new QLabel(key.toString(QKeySequence::NativeText), m_burnButton);
  badge->setObjectName("startKeyBadge");
  QFont small = badge->font();
  small.setPointSizeF(small.pointSizeF() * 0.75);
  small.setBold(true);
  badge->setFont(small);
  badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  badge->adjustSize();
  auto keepInCorner = [this, badge] { badge->move(m_burnButton->width() - badge->width() - 3, 1); };
  keepInCorner();
  m_keepBadgeInCorner = keepInCorner;
}

bool Durivo2Var::busy() const { return m_worker.busy() || LanesRunning(); }

bool Durivo2Var::LanesRunning() const { return BurningLanes() > 0; }

int Durivo2Var::BurningLanes() const {
  return static_cast<int>(
      std::count_if(m_lanes.begin(), m_lanes.end(), [](const auto& lane) { return lane->worker.busy(); }));
}

std::vector<LanePanel*> Durivo2Var::lanePanels() const {
  std::vector<LanePanel*> panels;
  if (m_lanes.size() < 2) return panels;
  for (const auto& lane : m_lanes) panels.push_back(lane->panel);
  return panels;
}


void Durivo2Var::CreateControls() {
  const DialogUnits du(font());
  // The dialog's area, and below the log list a strip for the progress bar, the status line,
  // today's counts and the last burn's result: the template's size, the smallest the window is.
  m_layout = new TemplateLayout(du.Size(320, 296), this);
  resize(du.Size(320, 296));

  auto place = [&](QWidget* widget, int x, int y, int w, int h, Growth growth) {
    m_layout->Add(widget, du.Rect(x, y, w, h), growth);
  };
  auto label = [&](const char* caption, int x, int y, int w, int h, bool shown, Growth growth = kFixed) {
    auto* l = new QLabel(Tr(caption), this);
    place(l, x, y, w, h, growth);
    l->setVisible(shown);
    return l;
  };
  auto button = [&](const char* name, const char* caption, int x, int y, int w, int h, Growth growth = kFixed) {
    auto* b = new QPushButton(Tr(caption), this);
    b->setObjectName(name);
    place(b, x, y, w, h, growth);
    // No button is the default one: Enter presses nothing.
    b->setAutoDefault(false);
    return b;
  };

  m_userEdit = new QLineEdit(this);
  m_userEdit->setObjectName("edit1006");
  place(m_userEdit, 49, 171, 87, 14, kFixed);
  m_userEdit->hide();

  m_passwordEdit = new QLineEdit(this);
  m_passwordEdit->setObjectName("edit1004");
  m_passwordEdit->setEchoMode(QLineEdit::Password);
  place(m_passwordEdit, 167, 171, 61, 14, kFixed);
  m_passwordEdit->hide();

  m_modelCombo = new QComboBox(this);
  m_modelCombo->setObjectName("combo1007");
  m_modelCombo->setEditable(false);
  const int comboHeight = m_modelCombo->sizeHint().height();
  m_layout->Add(m_modelCombo, QRect(du.X(58), du.Y(11), du.X(80), comboHeight));
  // The template's 82 units include the drop-down list.
  m_modelCombo->setMaxVisibleItems(std::max(1, (du.Y(82) - comboHeight) / fontMetrics().height()));

  m_burnButton = button("button1000", text::kBurnButton, 244, 7, 50, 14, kBurnButton);
  m_burnButton->installEventFilter(this);
  m_loginButton = button("button1005", text::kLoginButton, 232, 171, 50, 14);
  m_loginButton->hide();

  m_logList = new LogList(this);
  m_logList->setObjectName("list1001");
  place(m_logList, 26, 49, 247, 162, kLog);

  m_serialEdit = new QLineEdit(this);
  m_serialEdit->setObjectName("edit1002");
  place(m_serialEdit, 253, 27, 48, 14, kRightOfSecondRow);

  label(text::kSerialLabel, 185, 30, 67, 8, true, kRightOfSecondRow);
  m_testButton = button("button1003", text::kTestButton, 180, 7, 50, 14);
  m_testButton->hide();
  label(text::kUserLabel, 23, 175, 25, 8, false);
  label(text::kPasswordLabel, 147, 175, 18, 8, false);
  label(text::kModelLabel, 25, 13, 32, 8, true);

  m_parametersCheck = new QCheckBox(Tr(text::kParametersCheck), this);
  m_parametersCheck->setObjectName("check1010");
  place(m_parametersCheck, 25, 28, 74, 10, kLeftOfSecondRow);

  m_importButton = button("button1011", text::kImportButton, 99, 28, 50, 12, kLeftOfSecondRow);

  m_progressBar = new QProgressBar(this);
  m_progressBar->setObjectName("progressBar");
  place(m_progressBar, 26, 214, 247, 9, kStatusStrip);
  m_progressBar->setTextVisible(false);

  m_statusLine = new QLabel(this);
  m_statusLine->setObjectName("statusLine");
  place(m_statusLine, 26, 225, 247, 9, kStatusStrip);

  m_todayCounts = new QLabel(this);
  m_todayCounts->setObjectName("todayCounts");
  place(m_todayCounts, 26, 236, 247, 9, kStatusStrip);

  QWidget* order[] = {m_userEdit,   m_passwordEdit, m_modelCombo,      m_burnButton,  m_loginButton,
                      m_logList,    m_serialEdit,   m_testButton,      m_parametersCheck, m_importButton};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  connect(m_burnButton, &QPushButton::clicked, this, &Durivo2Var::OnBurn);
  connect(m_loginButton, &QPushButton::clicked, this, &Durivo2Var::OnLogin);
  connect(m_testButton, &QPushButton::clicked, this, &Durivo2Var::OnTest);
  connect(m_importButton, &QPushButton::clicked, this, &Durivo2Var::OnImportParameters);
}

void Durivo2Var::OnInitDialog() {
  ClearLog();
  for (const char* line : {text::kWelcome1, text::kWelcome2, text::kWelcome3}) m_logList->addItem(Tr(line));
  for (const auto& note : m_startNotes) AppendLog(note);
  m_station.OnStart();
  ShowTodayCounts();

  if (const auto typed = m_dialogs.AskLogin(this)) {
    m_userEdit->setText(typed->user);
    m_passwordEdit->setText(typed->password);
  } else {
    m_userEdit->setText(QString::fromStdString(m_station.settings().guestUser));
    m_passwordEdit->setText(QString::fromStdString(m_station.settings().guestPassword));
  }
  WriteControls();
  m_modelCombo->setFocus();
  OnLogin();
}

int Durivo2Var::DoModal() {
  OnInitDialog();
  return exec();
}

// --- data exchange ---

void Durivo2Var::ReadCredentials() {
  m_station.SetCredentials(m_userEdit->text().toStdString(), m_passwordEdit->text().toStdString());
}

std::optional<int> Durivo2Var::ReadSerialEdit() {
  const auto serial = ParseInteger(m_serialEdit->text());
  if (!serial) {
    ShowBox(Tr(text::kNotAnInteger), station::BoxIcon::Warning);
    FocusSerial();
  }
  return serial;
}

bool Durivo2Var::ReadControls() {
  const int selected = m_modelCombo->currentIndex();
  m_station.SelectModel(selected);
  ReadCredentials();
  // Without a model the station refuses before it needs the serial.
  if (selected >= 0) {
    const auto serial = ReadSerialEdit();
    if (!serial) return false;
    // The edit shows the station's next free serial, which moves as lanes take and give back
    // theirs; a number typed into it, or other than the one shown, is the operator's and the
    // count starts anew from it.
    if (m_serialTyped || *serial != m_shownSerial) m_station.SetSerial(*serial);
    m_serialTyped = false;
  }
  m_station.SetBurnParameters(m_parametersCheck->isChecked());
  return true;
}

void Durivo2Var::WriteControls() {
  SerialChanged(m_station.serial());
  m_parametersCheck->setChecked(m_station.burnParameters());
}

void Durivo2Var::FocusSerial() {
  m_serialEdit->setFocus(Qt::OtherFocusReason);
  m_serialEdit->selectAll();
}

void Durivo2Var::ShowBox(const QString& text, station::BoxIcon icon) {
  m_dialogs.ShowBox(this, {text, m_programName, icon, false});
}

// --- handlers ---

void Durivo2Var::OnBurn() {
  // One press, one path: every idle lane starts, the station's only lane as well as eight; a
  // lane still burning goes on as it is.
  if (m_worker.busy() || BurningLanes() == static_cast<int>(m_lanes.size())) return;
  if (!ReadControls()) return;
  for (std::size_t i = 0; i < m_lanes.size(); ++i) RunLane(i);
}

void Durivo2Var::StartLane(int number) {
  if (m_worker.busy() || number < 1 || static_cast<std::size_t>(number) > m_lanes.size()) return;
  const auto index = static_cast<std::size_t>(number) - 1;
  if (m_lanes[index]->worker.busy()) return;
  if (!ReadControls()) return;
  RunLane(index);
}

void Durivo2Var::RunLane(std::size_t index) {
  LaneRun& lane = *m_lanes[index];
  const int number = lane.panel->number();
  const bool started = lane.worker.Start([this, &lane, number] { lane.report = m_station.BurnLane(number, lane.handoff); },
                                         [this, index] {
                                           // Every report of the burn is shown before its end.
                                           m_lanes[index]->handoff.Flush();
                                           FinishLane(index);
                                         });
  if (!started) return;
  const bool alone = m_lanes.size() == 1;
  lane.panel->Start();
  if (alone) {
    // The status line tells the only lane's burn step by step.
    m_progress.Start(Handler::Burn, ProgressStatus::Clock::now());
    m_ticker.start();
  }
  EnableButtons();
  ShowProgress();
  emit laneStarted(number);
  if (alone) emit handlerStarted(static_cast<int>(Handler::Burn));
}

void Durivo2Var::FinishLane(std::size_t index) {
  LaneRun& lane = *m_lanes[index];
  const bool alone = m_lanes.size() == 1;
  if (alone) {
    m_ticker.stop();
    m_progress.Finish(ProgressStatus::Clock::now());
  }
  lane.panel->Finish(lane.report);
  EnableButtons();
  const station::BurnReport& report = lane.report;
  const int serial = m_station.serial();
  const bool outOfRange = serial < record::kFirstSerial || serial > record::kLastSerial;
  // The station has shown the range message, or refused a serial already on another chip: the
  // operator corrects the number next.
  if ((report.outcome == station::BurnOutcome::NotStarted && m_station.selection() >= 0 && outOfRange) ||
      report.outcome == station::BurnOutcome::Refused) {
    FocusSerial();
  }
  ShowTodayCounts();
  ShowProgress();
  emit laneFinished(lane.panel->number());
  if (alone) emit handlerFinished(static_cast<int>(Handler::Burn));
  CloseIfPending();
}

void Durivo2Var::EnableButtons() {
  // The burn button takes presses while a lane can start: with several lanes it stays for the
  // idle ones. The parameter image and the catalogue are shared: no import (and no login) while
  // anything runs.
  const bool burn = !m_worker.busy() && (m_lanes.size() > 1 || !LanesRunning());
  if (!burn && m_burnButton->isEnabled()) m_focusBeforeRun = focusWidget();
  m_burnButton->setEnabled(burn);
  m_importButton->setEnabled(!busy());
  // The control the operator used before the press has the focus again.
  if (burn && m_focusBeforeRun) m_focusBeforeRun->setFocus(Qt::OtherFocusReason);
  if (burn) m_focusBeforeRun = nullptr;
}

void Durivo2Var::CloseIfPending() {
  if (!m_closePending || busy()) return;
  m_closePending = false;
  QDialog::reject();
}

void Durivo2Var::OnLogin() {
  if (busy()) return;
  ReadCredentials();
  RunHandler(Handler::Login, [this] { m_station.OnLogin(); });
}

void Durivo2Var::OnImportParameters() {
  if (busy()) return;
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  if (error) {
    ShowBox(Tr(text::kNoWorkingDir), station::BoxIcon::None);
    return;
  }
  const QString path = m_dialogs.AskOpenFile(
      this, {QFile::decodeName(folder.c_str()), Tr(text::kParameterFileName), Tr(text::kParameterFilter)});
  if (path.isEmpty()) return;
  // The import leaves the controls as the operator set them.
  RunHandler(Handler::Import, [this, file = QFile::encodeName(path).toStdString()] {
    (void)m_station.ImportParameters(file);
  });
}

void Durivo2Var::OnTest() {
  if (busy()) return;
  RunHandler(Handler::Test, [this] { m_station.OnTest(); });
}

void Durivo2Var::OnAbout() { m_dialogs.ShowAbout(this); }

void Durivo2Var::OnRecords() {
  // Reading needs no handler: the dialog has a connection of its own, opened off the UI thread,
  // and a running burn keeps writing beside it.
  CRecordDlg records(m_dialogs, m_programName, this);
  if (m_station.settings().label.enabled) {
    records.SetLabelPrinter([this](int serial) { return m_station.record().ReprintLabel(serial); });
  }
  records.SetChartStation(m_station.stationName());
  // The day's chart follows the burns that end while the view is open.
  connect(this, &Durivo2Var::laneFinished, &records, &CRecordDlg::RefreshDay);
  // A database server slow to answer must not hold the window: the table fills once it has.
  records.OpenInBackground(m_station.record().location());
  m_dialogs.ShowRecords(records);
}

namespace {

// This station's burns of today from its record, read on a pool thread: a database server that
// does not answer must not hold the window. Empty `problem`: the counts.
struct TodayCountsRead {
  record::DayCounts counts;
  QString problem;
};

TodayCountsRead ReadTodayCounts(const std::string& location, const std::string& station) {
  TodayCountsRead read;
  auto opened = record::OpenDatabase(location);
  if (opened.absent) return read;  // no record yet: nothing burnt
  if (!opened.ok()) {
    read.problem = QString::fromStdString(opened.error);
    return read;
  }
  const auto today = opened.record->TodayCounts(station);
  if (today.ok()) {
    read.counts = today.value;
  } else {
    read.problem = QString::fromStdString(today.error);
  }
  return read;
}

}  // namespace

void Durivo2Var::ShowTodayCounts() {
  // The rows carry the station's own name (its data folder), whatever folder the program is in.
  const std::string location = m_station.record().location();
  const std::string station = m_station.stationName();
  const QPointer<Durivo2Var> window(this);
  // Reads may end out of order (lanes end together): only the last one asked for is shown.
  const int request = ++m_countsRequested;
  QThreadPool::globalInstance()->start([window, location, station, request] {
    const TodayCountsRead read = ReadTodayCounts(location, station);
    QMetaObject::invokeMethod(
        qApp,
        [window, read, request] {
          if (!window || request != window->m_countsRequested) return;
          const record::DayCounts& c = read.counts;
          window->m_todayCounts->setText(read.problem.isEmpty()
                                             ? Tr(text::kTodayCounts).arg(c.verified).arg(c.notVerified).arg(c.failed)
                                             : Tr(text::kTodayCountsUnreadable));
          window->m_todayCounts->setToolTip(read.problem);
          emit window->todayCountsShown();
        },
        Qt::QueuedConnection);
  });
}

bool Durivo2Var::RunHandler(Handler handler, std::function<void()> job, std::function<void()> after) {
  const bool started = m_worker.Start(std::move(job), [this, handler, after = std::move(after)] {
    FinishHandler(handler, after);
  });
  if (!started) return false;
  // While a handler runs the burn and import buttons take no presses.
  EnableButtons();
  m_progress.Start(handler, ProgressStatus::Clock::now());
  m_ticker.start();
  ShowProgress();
  emit handlerStarted(static_cast<int>(handler));
  return true;
}

void Durivo2Var::FinishHandler(Handler handler, const std::function<void()>& after) {
  m_ticker.stop();
  m_progress.Finish(ProgressStatus::Clock::now());
  EnableButtons();
  if (after) after();
  ShowProgress();
  emit handlerFinished(static_cast<int>(handler));
  CloseIfPending();
}

void Durivo2Var::ShowProgress() {
  const auto now = ProgressStatus::Clock::now();
  ShowOnBar(*m_progressBar, m_progress.maximum(), m_progress.value());
  // Several lanes burn on their own: the main line says how many while no handler runs.
  const int lanes = m_lanes.size() < 2 || m_worker.busy() ? 0 : BurningLanes();
  const QString status = lanes > 0 ? Tr(text::kStatusLanesBurning).arg(lanes) : m_progress.Text(now);
  m_statusLine->setText(m_closePending ? Tr(text::kStatusClosing).arg(status) : status);
}

// --- keys and closing ---

void Durivo2Var::keyPressEvent(QKeyEvent* event) {
  // Enter has an empty handler: the window stays as it is.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool Durivo2Var::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_burnButton && event->type() == QEvent::Resize) {
    // Its words grow with the button: the one control the operator must find at a glance.
    QFont words = font();
    const int grown = m_burnButton->height() * 2 / 5;
    if (grown > QFontMetrics(words).height()) words.setPixelSize(grown);
    m_burnButton->setFont(words);
    if (m_keepBadgeInCorner) m_keepBadgeInCorner();
  }
  if (m_startKey && watched == m_serialEdit && event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (QKeySequence(key->keyCombination()) == m_startKey->key()) {
      // Not claimed by the edit: the start key's shortcut takes it.
      event->ignore();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void Durivo2Var::reject() {
  if (busy()) {
    m_closePending = true;
    ShowProgress();
    return;
  }
  QDialog::reject();
}

// --- StationUi, on the UI thread ---

void Durivo2Var::ClearLog() { m_logList->clear(); }

void Durivo2Var::AppendLog(const std::string& line) { AddLogLine(QString::fromStdString(line)); }

void Durivo2Var::AddLogLine(const QString& line) { m_logList->Append(line); }

void Durivo2Var::ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon icon) {
  m_dialogs.ShowBox(this, {QString::fromStdString(text),
                           caption.empty() ? m_programName : QString::fromStdString(caption), icon, false});
}

void Durivo2Var::ShowAppMessage(const std::string& text) {
  m_dialogs.ShowBox(this, {QString::fromStdString(text), m_programName, station::BoxIcon::Warning, true});
}

void Durivo2Var::AppendText(const station::OperatorText& text) { AddLogLine(RenderText(text)); }

void Durivo2Var::ShowTextMessage(const station::OperatorText& text, const std::optional<station::OperatorText>& caption,
                                 station::BoxIcon icon) {
  m_dialogs.ShowBox(this, {RenderText(text), caption ? RenderText(*caption) : m_programName, icon, false});
}

bool Durivo2Var::Confirm(const station::OperatorText& question) {
  return m_dialogs.AskYesNo(this, {RenderText(question), m_programName, station::BoxIcon::None, false});
}

void Durivo2Var::ShowAppText(const station::OperatorText& text) {
  m_dialogs.ShowBox(this, {RenderText(text), m_programName, station::BoxIcon::Warning, true});
}

void Durivo2Var::CatalogueChanged(const std::vector<std::string>& items, int selection) {
  m_modelCombo->clear();
  for (const auto& item : items) m_modelCombo->addItem(QString::fromStdString(item));
  m_modelCombo->setCurrentIndex(selection);
}

void Durivo2Var::SerialChanged(int serial) {
  m_shownSerial = serial;
  m_serialEdit->setText(QString::number(serial));
}

void Durivo2Var::Progress(const station::ProgressEvent& event) {
  m_progress.Apply(event, ProgressStatus::Clock::now());
  ShowProgress();
  emit progressShown(static_cast<int>(event.step));
}

}  // namespace pelmo::app
