/*
 * Sets up a production line for tests inside one temporary folder: a trial server process, a
 * station folder and a simulated device. The constructor runs the steps in order and stops at the
 * first that fails. The server has to come first, because its port is known only from its output
 * and the settings written into the station folder carry that address. The destructor stops the
 * process before the folder member is destroyed, so the server does not lose its root while
 * running.
 */
#include "tests/app/demo_line.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include "tests/support/leftovers.h"

namespace pelmo::test {
namespace {

const QString kStationDir = QStringLiteral(PELMO_STATION_DIR);

// A small product image inside the simulated chip's main flash.
const char* const kProductHex =
    ":020000040010EA\r\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
    ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
    ":00000001FF\r\n";

bool WriteText(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace

DemoLine::DemoLine() {
  if (!m_root.isValid()) {
    Fail("no temporary folder");
    return;
  }
  // A killed test runs no destructor, so the temporary folder would stay behind; the destructor
  // takes this back with ForgetFolder.
  RemoveFolderIfKilled(QFile::encodeName(m_root.path()).toStdString());
  if (!StartServer() || !MakeStationFolder()) return;
  if (!Sim({"new-device", devicePath(), "--chip-id", "07FE030405060708"})) return;
  qputenv("PELMO_SIM_TARGET", QFile::encodeName(devicePath()));
}

DemoLine::~DemoLine() {
  if (m_server) {
    m_server->terminate();
    // Five seconds to end by itself, then a kill; the second wait lets the killed process be
    // reaped before the QProcess is deleted.
    if (!m_server->waitForFinished(5000)) m_server->kill();
    m_server->waitForFinished(5000);
    delete m_server;
  }
  if (m_root.isValid()) ForgetFolder(QFile::encodeName(m_root.path()).toStdString());
}

// Keeps the first reason when called again, and returns false so that a step can fail and report
// in one statement.
bool DemoLine::Fail(const QString& what) {
  if (m_error.isEmpty()) m_error = what;
  return false;
}

QString DemoLine::stationDir() const { return m_root.filePath("station") + "/"; }

QString DemoLine::devicePath() const { return m_root.filePath("device.rsl10"); }

bool DemoLine::Sim(const QStringList& arguments) const {
  QProcess sim;
  sim.start(kStationDir + "/sim/pelmo-sim", arguments);
  return sim.waitForFinished(10000) && sim.exitStatus() == QProcess::NormalExit && sim.exitCode() == 0;
}

bool DemoLine::StartServer() {
  const QString products = m_root.filePath("server/products");
  if (!QDir().mkpath(products)) return Fail("cannot make " + products);
  for (const QString& name : Products()) {
    if (!WriteText(products + "/" + name + ".hex", kProductHex)) return Fail("cannot write the products");
  }
  m_server = new QProcess;
  m_server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Port 0 lets the system choose a free port, so test runs side by side do not collide.
  m_server->start(kStationDir + "/pelmo-trial-server",
                  {"--port", "0", "--root", m_root.filePath("server")});
  if (!m_server->waitForStarted(10000)) return Fail("pelmo-trial-server does not start");
  // The server prints "base url http://127.0.0.1:PORT/" once it listens.
  QElapsedTimer clock;
  clock.start();
  QByteArray output;
  while (clock.elapsed() < 10000) {
    // A second without output is no failure while the server still runs; a server that has ended
    // leaves the loop instead of using up the ten seconds.
    if (!m_server->waitForReadyRead(1000) && m_server->state() != QProcess::Running) break;
    output += m_server->readAllStandardOutput();
    for (const QByteArray& line : output.split('\n')) {
      if (line.startsWith("base url ")) {
        m_baseUrl = QString::fromUtf8(line.mid(9).trimmed());
        return true;
      }
    }
  }
  return Fail("pelmo-trial-server printed no base url: " + QString::fromUtf8(output));
}

bool DemoLine::MakeStationFolder() {
  const QString dir = stationDir();
  if (!QDir().mkpath(dir + "logs")) return Fail("cannot make " + dir);
  for (const char* name : {"foo.hex", "q58_parameters.hex", "pelmo.sh"}) {
    if (!QFile::copy(kStationDir + "/" + name, dir + name)) return Fail(QString("no %1 in the build's station folder").arg(name));
  }
  // pelmo.sh finds the simulated loader in sim/ beside itself.
  if (!QFile::link(kStationDir + "/sim", dir + "sim")) return Fail("cannot link sim/");
  const QByteArray settings = "[server]\nbase_url = \"" + m_baseUrl.toUtf8() +
                              "\"\n[probe]\ndriver = \"" + QFile::encodeName(kStationDir) +
                              "/sim/libjlinkarm.so\"\n";
  if (!WriteText(dir + "pelmo.toml", settings)) return Fail("cannot write pelmo.toml");
  return true;
}

}  // namespace pelmo::test
