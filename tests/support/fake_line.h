#pragma once

// In-process stand-ins for the probe, the flash loader and the production server, behind the
// station's three ports: a burn runs its whole sequence in milliseconds. The fake device is a
// byte array that the fake loader programs from the real HEX file and the fake probe reads.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "station/ports.h"
#include "text/intel_hex.h"

namespace pelmo::test {

/// A device: NVR with the chip identity and main flash, erased to 0xFF.
struct FakeDevice {
  std::map<std::uint32_t, std::uint8_t> memory;  ///< bytes written; anything else reads 0xFF
  std::vector<std::uint8_t> chipId{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

  [[nodiscard]] std::uint8_t At(std::uint32_t address) const {
    if (address >= 0x00081A20 && address < 0x00081A20 + chipId.size()) return chipId[address - 0x00081A20];
    const auto it = memory.find(address);
    return it == memory.end() ? std::uint8_t{0xFF} : it->second;
  }
};

/// The probe: reads the fake device, or fails as told.
class FakeProbe : public station::ProbePort {
 public:
  explicit FakeProbe(std::shared_ptr<FakeDevice> device) : m_device(std::move(device)) {}

  probe::ProbeStatus status = probe::ProbeStatus::Read;  ///< how every session ends
  int readResult = -1;                                   ///< ReadFailed: the read's result
  int sessions = 0;
  /// Called at the start of every session (to change the world between a burn's steps).
  std::function<void()> onSession;

  probe::ProbeSession Session(const probe::SessionRequest& request) override {
    ++sessions;
    if (onSession) onSession();
    probe::ProbeSession s;
    s.status = status;
    for (const auto& read : request.reads) s.buffers.emplace_back(std::max<std::size_t>(read.bufferSize, read.length), 0);
    if (status == probe::ProbeStatus::DriverNotLoadable) s.driverError = "fake driver missing";
    if (status == probe::ProbeStatus::ReadFailed) s.readResult = readResult;
    if (status != probe::ProbeStatus::Read) return s;
    for (std::size_t r = 0; r < request.reads.size(); ++r) {
      for (std::uint32_t i = 0; i < request.reads[r].length; ++i) s.buffers[r][i] = m_device->At(request.reads[r].address + i);
    }
    return s;
  }

 private:
  std::shared_ptr<FakeDevice> m_device;
};

/// The loader: programs the HEX file into the fake device, or ends each attempt of an image as
/// its queue of results says (a failing attempt programs nothing).
class FakeLoader : public station::LoaderPort {
 public:
  explicit FakeLoader(std::shared_ptr<FakeDevice> device) : m_device(std::move(device)) {}

  /// Results for the next attempts on images whose path ends with the key; then passes.
  std::map<std::string, std::deque<loader::AttemptResult>> script;
  /// Called after a passing attempt programmed the device (for tampering).
  std::function<void(const std::string& hexPath, FakeDevice&)> afterPass;
  std::vector<loader::LoaderJob> jobs;

  loader::LoaderRun Run(const loader::LoaderJob& job) override {
    jobs.push_back(job);
    loader::LoaderRun run;
    run.elapsed = std::chrono::milliseconds(1);
    for (auto& [suffix, results] : script) {
      const bool matches = job.hexPath.size() >= suffix.size() &&
                           job.hexPath.compare(job.hexPath.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (matches && !results.empty()) {
        run.result = results.front();
        results.pop_front();
        run.reason = std::string("scripted ") + loader::AttemptResultCode(run.result);
        return run;
      }
    }
    const text::HexContent content = text::ReadHexFile(job.hexPath);
    if (content.error.kind != text::HexErrorKind::kNone) {
      run.result = loader::AttemptResult::LogError;
      run.reason = text::DescribeHexError(content.error);
      return run;
    }
    for (const auto& chunk : content.chunks) {
      for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
        m_device->memory[chunk.address + static_cast<std::uint32_t>(i)] = chunk.bytes[i];
      }
    }
    if (afterPass) afterPass(job.hexPath, *m_device);
    run.result = loader::AttemptResult::Passed;
    return run;
  }

 private:
  std::shared_ptr<FakeDevice> m_device;
};

/// The production server: a fixed login answer, an encoded-ID answer per request (or a
/// transfer result), and downloads from a table of contents.
class FakeServer : public station::ServerPort {
 public:
  std::string loginAnswer;
  std::function<net::FormReply(const std::string& mac, const std::string& serial)> encodedId =
      [](const std::string&, const std::string&) { return Ok("A1B2C3D4E5F6"); };
  std::map<std::string, std::string> files;  ///< url -> content; a missing url fails
  std::vector<std::string> requests;         ///< "login", "encode <mac> <serial>", "get <url>"

  static net::FormReply Ok(std::string answer) {
    net::FormReply r;
    r.transfer.result = net::HttpResult::Ok;
    r.transfer.httpStatus = 200;
    r.answer = std::move(answer);
    return r;
  }

  net::FormReply Login(const std::string&, const std::string&) override {
    requests.push_back("login");
    return Ok(loginAnswer);
  }
  net::FormReply EncodedId(const std::string&, const std::string& mac, const std::string& serial) override {
    requests.push_back("encode " + mac + " " + serial);
    return encodedId(mac, serial);
  }
  net::TransferInfo Download(const std::string& url, const std::string& localPath) override {
    requests.push_back("get " + url);
    net::TransferInfo info;
    const auto it = files.find(url);
    if (it == files.end()) {
      info.httpStatus = 404;
      info.reason = "the server answered with status 404";
      return info;
    }
    if (!platform::WriteFileAtomically(localPath, it->second)) {
      info.reason = "cannot write " + localPath;
      return info;
    }
    info.result = net::HttpResult::Ok;
    info.httpStatus = 200;
    return info;
  }
};

}  // namespace pelmo::test
