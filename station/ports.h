#pragma once

#include <memory>
#include <string>

#include "loader/loader_run.h"
#include "net/server_requests.h"
#include "probe/probe_session.h"
#include "station/settings.h"

namespace pelmo::station {

// The three things outside the station that a burn reaches, each behind one narrow interface.
// The station holds them in its options; tests hand in fakes, the front ends the real ones.

/// The debug probe: one session (open, reads, close) per call.
class ProbePort {
 public:
  virtual ~ProbePort() = default;
  /// Runs one probe session with the given reads.
  [[nodiscard]] virtual probe::ProbeSession Session(const probe::SessionRequest& request) = 0;
};

/// The flash loader: one attempt per call.
class LoaderPort {
 public:
  virtual ~LoaderPort() = default;
  /// Runs the batch file once and judges how it ended.
  [[nodiscard]] virtual loader::LoaderRun Run(const loader::LoaderJob& job) = 0;
};

/// The production server.
class ServerPort {
 public:
  virtual ~ServerPort() = default;
  /// The login form: the product list, or a refusal code.
  [[nodiscard]] virtual net::FormReply Login(const std::string& user, const std::string& password) = 0;
  /// The encoded-ID form for a chip-ID text and a serial text.
  [[nodiscard]] virtual net::FormReply EncodedId(const std::string& clientId, const std::string& mac,
                                                 const std::string& serial) = 0;
  /// One product download into `localPath`, replaced only by a whole file.
  [[nodiscard]] virtual net::TransferInfo Download(const std::string& url, const std::string& localPath) = 0;
};

/// The probe through the driver library named in the settings; the driver's log is rotated
/// as `driverLog` says.
[[nodiscard]] std::shared_ptr<ProbePort> DriverProbe(std::string driver, platform::SizeRotation driverLog = {});
/// The probe through a GDB server: each session connects to the request's server (or
/// `defaultServer` when it names none), with `deadline` for each exchange.
[[nodiscard]] std::shared_ptr<ProbePort> GdbProbe(std::string defaultServer, std::chrono::milliseconds deadline);
/// The probe the settings choose (probe.kind): the driver library or a GDB server.
[[nodiscard]] std::shared_ptr<ProbePort> ProbeOf(const Settings& settings);
/// The flash loader through the batch file, as a separate process per attempt.
[[nodiscard]] std::shared_ptr<LoaderPort> BatchFileLoader();
/// The production server over HTTP(S) with the settings' address, CA file and limits.
[[nodiscard]] std::shared_ptr<ServerPort> HttpServer(const Settings& settings);

/// The rotation of the settings' [logs] limits.
[[nodiscard]] platform::SizeRotation RotationOf(const LogLimits& limits);

/// The transfer limits the settings give.
[[nodiscard]] net::HttpLimits LimitsOf(const Timing& timing);

}  // namespace pelmo::station
