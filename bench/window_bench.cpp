// The window's UI thread and memory during a burn of N lanes, offscreen against the simulated
// line and the trial server: how late a 10 ms timer ticks from the press until every lane has
// ended (the 99th percentile and the longest gap between two ticks), and the process's peak
// memory (VmHWM) before and after the burn. With BUSY, that many other processes keep the
// cores busy meanwhile (plain shell loops at normal priority, as other programs of a line PC).
// The loaders run at loader.nice (default 5). A figure, not a test.
//   pelmo-window-bench LANES [ROUNDS [BUSY]]     (LANES 1: the single-lane window)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <time.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <memory>
#include <vector>

#include "app/pelmo_2_dlg.h"
#include "station/settings.h"
#include "tests/app/demo_line.h"
#include "tests/app/scripted_dialogs.h"

namespace {

using Clock = std::chrono::steady_clock;

// The process's peak resident memory in KiB.
long PeakKib() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').front().toLong();
  }
  return -1;
}

// CPU time of the calling thread.
Clock::duration ThreadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The machine's load averages over 1, 5 and 15 minutes: gaps mean little when other programs
// keep the cores busier than the bench's own processes do.
std::string LoadAverage() {
  QFile file("/proc/loadavg");
  if (!file.open(QIODevice::ReadOnly)) return "unknown";
  const QList<QByteArray> fields = file.readAll().split(' ');
  return fields.size() < 3 ? "unknown" : (fields[0] + " " + fields[1] + " " + fields[2]).toStdString();
}

// Runs the event loop until `done` holds, asleep while no event comes, as the window's own loop
// is. (processEvents with a time limit drops WaitForMoreEvents and turns the loop into a spin
// that would take a core from the lanes and count as the UI thread's work.)
template <typename Done>
void RunUntil(Done done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The loader at a real probe's pace unless the caller chose one.
  if (qgetenv("PELMO_SIM_LOADER_SPEED_KIBS").isEmpty()) qputenv("PELMO_SIM_LOADER_SPEED_KIBS", "100");
  QApplication app(argc, argv);
  const int lanes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int busy = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;

  pelmo::test::DemoLine line;
  if (!line.error().isEmpty()) {
    std::fprintf(stderr, "window bench: %s\n", qPrintable(line.error()));
    return 1;
  }
  QDir::setCurrent(line.folder());
  auto settings = pelmo::station::LoadSettings(QFile::encodeName(line.stationDir() + "pelmo.toml").toStdString());
  if (!settings.ok()) return 1;
  if (lanes > 1) {
    // Lane 1 on the default probe and the line's device, lane N on probe 58000000+N.
    QString probes;
    settings.settings.lanes.push_back({"", 58000001, {}});
    for (int n = 2; n <= lanes; ++n) {
      const QString device = line.folder() + QString("/device-%1.rsl10").arg(n);
      if (!line.Sim({"new-device", device, "--chip-id", QString("07FE0304050607%1").arg(n, 2, 16, QChar('0')).toUpper()})) {
        return 1;
      }
      probes += QString("%1%2=%3").arg(probes.isEmpty() ? "" : ",").arg(58000000 + n).arg(device);
      settings.settings.lanes.push_back({"", static_cast<std::uint32_t>(58000000 + n), {}});
    }
    qputenv("PELMO_SIM_PROBES", probes.toUtf8());
  }

  pelmo::station::StationOptions options;
  options.exeDir = QFile::encodeName(line.stationDir()).toStdString();
  options.settings = settings.settings;
  pelmo::test::ScriptedDialogs dialogs;
  pelmo::app::Durivo2Var window(std::move(options), dialogs, "pelmo-station");
  window.OnInitDialog();
  window.show();
  RunUntil([&] { return !window.busy(); });
  // The window painted and idle a moment, as it is when an operator first presses: its first
  // showing is not a press's answer.
  bool settled = false;
  QTimer::singleShot(500, [&] { settled = true; });
  RunUntil([&] { return settled; });
  const long idlePeak = PeakKib();

  // The longest gap, and the UI thread's own CPU time within it: a gap much longer than that
  // time is the machine's scheduler (every lane's loader and its processes want a core too).
  std::vector<Clock::duration> gaps;
  Clock::duration longestGap{};
  Clock::duration gapCpu{};
  Clock::duration lastCpu{};
  Clock::time_point lastTick{};
  QTimer ticker;
  ticker.setInterval(10);
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    const auto cpu = ThreadCpu();
    gaps.push_back(now - lastTick);
    if (now - lastTick > longestGap) {
      longestGap = now - lastTick;
      gapCpu = cpu - lastCpu;
    }
    lastTick = now;
    lastCpu = cpu;
  });

  int finished = 0;
  // Every burn ends with its lane, the single-lane window's too.
  QObject::connect(&window, &pelmo::app::Durivo2Var::laneFinished, [&] { ++finished; });
  // The other processes that want the cores, started now and ended (by their own id) after.
  std::vector<std::unique_ptr<QProcess>> hogs;
  for (int i = 0; i < busy; ++i) {
    hogs.push_back(std::make_unique<QProcess>());
    hogs.back()->start("/bin/sh", {"-c", "while :; do :; done"});
    hogs.back()->waitForStarted();
  }
  const auto started = Clock::now();
  const auto uiCpuBefore = ThreadCpu();
  for (int round = 0; round < rounds; ++round) {
    finished = 0;
    ticker.start();
    lastTick = Clock::now();
    lastCpu = ThreadCpu();
    window.OnBurn();
    RunUntil([&] { return finished >= lanes; });
    ticker.stop();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto uiCpu = ThreadCpu() - uiCpuBefore;
  for (auto& hog : hogs) {
    hog->kill();
    hog->waitForFinished();
  }
  std::sort(gaps.begin(), gaps.end());
  const Clock::duration p99 = gaps.empty() ? Clock::duration{} : gaps[gaps.size() * 99 / 100];
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("window, %d lane%s, %d round%s, %d busy process%s, loaders at nice +%d: %.1f units/min, "
              "UI gaps of a 10 ms timer: 99 %% within %.1f ms, longest %.1f ms (UI thread busy %.1f ms of it; "
              "%zu ticks), UI thread's own CPU %.1f ms per unit (%.1f %% of the time), peak memory %.1f MiB "
              "(%.1f MiB before the first press); machine load %s\n",
              lanes, lanes == 1 ? "" : "s", rounds, rounds == 1 ? "" : "s", busy, busy == 1 ? "" : "es",
              settings.settings.loaderNice, lanes * rounds * 60.0 / seconds, ms(p99), ms(longestGap), ms(gapCpu),
              gaps.size(), ms(uiCpu) / (lanes * rounds), ms(uiCpu) / (seconds * 10.0),
              static_cast<double>(PeakKib()) / 1024.0, static_cast<double>(idlePeak) / 1024.0,
              LoadAverage().c_str());
  return 0;
}
