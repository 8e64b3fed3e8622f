/*
 * Connects the station's probe, loader and server ports to the functions that do the work. Each
 * factory returns a shared pointer to a port whose class stays private here, so callers see just
 * the interface. The probe and server classes hold the configuration given at creation and pass it
 * along with each request. ProbeOf and HttpServer build their ports from Settings, converting log
 * limits and timings on the way.
 */
#include "station/ports.h"

#include <utility>

#include "probe/gdb_session.h"

namespace pelmo::station {
namespace {

class DriverProbeImpl final : public ProbePort {
 public:
  DriverProbeImpl(std::string driver, platform::SizeRotation driverLog)
      : m_driver(std::move(driver)), m_driverLog(driverLog) {}
  probe::ProbeSession Session(const probe::SessionRequest& request) override {
    return probe::RunProbeSequence(m_driver, request, m_driverLog);
  }

 private:
  std::string m_driver;
  platform::SizeRotation m_driverLog;
};

class GdbProbeImpl final : public ProbePort {
 public:
  GdbProbeImpl(std::string defaultServer, std::chrono::milliseconds deadline)
      : m_defaultServer(std::move(defaultServer)), m_deadline(deadline) {}
  probe::ProbeSession Session(const probe::SessionRequest& request) override {
    // The request's own server wins, which lets lanes with different GDB servers share one port;
    // an empty one falls back to the default.
    return probe::RunGdbSession(request.gdbServer.empty() ? m_defaultServer : request.gdbServer, request, m_deadline);
  }

 private:
  std::string m_defaultServer;
  std::chrono::milliseconds m_deadline;
};

class BatchFileLoaderImpl final : public LoaderPort {
 public:
  loader::LoaderRun Run(const loader::LoaderJob& job) override { return loader::RunLoader(job); }
};

class HttpServerImpl final : public ServerPort {
 public:
  explicit HttpServerImpl(net::ServerLink link) : m_link(std::move(link)) {}
  net::FormReply Login(const std::string& user, const std::string& password) override {
    return net::RequestLogin(m_link, user, password);
  }
  net::FormReply EncodedId(const std::string& clientId, const std::string& mac, const std::string& serial) override {
    return net::RequestEncodedId(m_link, clientId, mac, serial);
  }
  net::TransferInfo Download(const std::string& url, const std::string& localPath) override {
    return net::DownloadProductHex(m_link, url, localPath);
  }

 private:
  net::ServerLink m_link;
};

}  // namespace

std::shared_ptr<ProbePort> DriverProbe(std::string driver, platform::SizeRotation driverLog) {
  return std::make_shared<DriverProbeImpl>(std::move(driver), driverLog);
}

std::shared_ptr<ProbePort> GdbProbe(std::string defaultServer, std::chrono::milliseconds deadline) {
  return std::make_shared<GdbProbeImpl>(std::move(defaultServer), deadline);
}

// Any kind but "gdb" gets the driver, an empty or unknown one included.
std::shared_ptr<ProbePort> ProbeOf(const Settings& settings) {
  if (settings.probeKind == "gdb") return GdbProbe(settings.gdbServer, settings.gdbDeadline);
  return DriverProbe(settings.probeDriver, RotationOf(settings.logs));
}

// Mebibytes to bytes: 5 becomes 5 << 20 = 5242880. The cast comes before the shift so that it is
// done in the wide type; 2048 << 20 would not fit a 32-bit int.
platform::SizeRotation RotationOf(const LogLimits& limits) {
  return {static_cast<std::uintmax_t>(limits.maxMib) << 20, limits.keep};
}

std::shared_ptr<LoaderPort> BatchFileLoader() { return std::make_shared<BatchFileLoaderImpl>(); }

std::shared_ptr<ServerPort> HttpServer(const Settings& settings) {
  return std::make_shared<HttpServerImpl>(net::ServerLink{settings.serverBaseUrl, settings.caFile,
                                                          LimitsOf(settings.timing)});
}

// Copied by name, so the order of fields in either struct does not matter; a limit not assigned
// here keeps the value HttpLimits starts with.
net::HttpLimits LimitsOf(const Timing& timing) {
  net::HttpLimits limits;
  limits.formConnect = timing.formConnect;
  limits.downloadConnect = timing.downloadConnect;
  limits.receiveStall = timing.receiveStall;
  limits.formTotal = timing.formTotal;
  limits.downloadTotal = timing.downloadTotal;
  return limits;
}

}  // namespace pelmo::station
