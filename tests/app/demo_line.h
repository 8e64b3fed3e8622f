#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QProcess;

namespace pelmo::test {

/// A small production line for window tests: the trial server on a free loopback port offering
/// two products, a station folder whose settings point at it and at the simulated probe driver,
/// and a fresh simulated device (PELMO_SIM_TARGET). Everything goes away with the object.
class DemoLine {
 public:
  /// Products the server offers, in its order.
  static QStringList Products() { return {"Q58A", "Q58B"}; }

  DemoLine();
  ~DemoLine();
  DemoLine(const DemoLine&) = delete;
  DemoLine& operator=(const DemoLine&) = delete;

  /// Empty when the line is up; otherwise what went wrong.
  [[nodiscard]] const QString& error() const { return m_error; }
  /// The line's own folder, which holds everything else.
  [[nodiscard]] QString folder() const { return m_root.path(); }
  /// The station folder, ending with "/".
  [[nodiscard]] QString stationDir() const;
  /// The simulated device's file.
  [[nodiscard]] QString devicePath() const;
  /// Runs pelmo-sim with the arguments; false when it fails.
  [[nodiscard]] bool Sim(const QStringList& arguments) const;

 private:
  bool Fail(const QString& what);
  bool StartServer();
  bool MakeStationFolder();

  QTemporaryDir m_root;
  QProcess* m_server = nullptr;
  QString m_baseUrl;
  QString m_error;
};

}  // namespace pelmo::test
