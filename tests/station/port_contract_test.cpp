// One contract per port of the station, run against every implementation of it: the in-process
// fakes the sequence tests use must behave like the real probe, loader and server.
#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "params/hex_record.h"
#include "station/ports.h"
#include "station/id_record.h"
#include "station/station.h"
#include "tests/support/background_program.h"
#include "tests/support/fake_line.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_line.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- probe

// A probe implementation with a device on it whose identity the contract knows.
struct ProbeSubject {
  std::shared_ptr<station::ProbePort> port;
  std::vector<std::uint8_t> identity;   // the 8 bytes at 0x00081A20
  std::function<void(bool)> setOpen;    // takes the probe away (false) or puts it back
  std::shared_ptr<void> keep;           // whatever must live as long as the subject
};

// The factory runs inside the test loop, not while the list is built, so environment variables and
// driver state are set only when a case's turn comes.
struct ProbeCase {
  const char* name;
  std::function<ProbeSubject()> make;
};

std::vector<ProbeCase> ProbeCases() {
  return {
      {"in-process fake", [] {
         // The device is held both by the fake probe and by keep, and the expected identity is
         // taken from it instead of being written out.
         auto device = std::make_shared<FakeDevice>();
         auto probe = std::make_shared<FakeProbe>(device);
         return ProbeSubject{probe, device->chipId, [probe](bool open) {
                               probe->status = open ? probe::ProbeStatus::Read : probe::ProbeStatus::NotOpen;
                             }, device};
       }},
      {"recording driver", [] {
         // The binding loads the same library; this handle reaches its test controls.
         void* lib = dlopen(FAKE_JLINK, RTLD_NOW | RTLD_LOCAL);
         // dlsym returns an untyped pointer, so the compiler cannot check this signature against
         // the library. The pointer is valid only while the library stays loaded, and setOpen
         // still calls it after this function returns.
         auto reset = reinterpret_cast<void (*)(int, int)>(dlsym(lib, "fake_jlink_reset"));
         // The first argument is the open state: setOpen below passes 1 for open and 0 for closed.
         // It is set before the port exists so that the first session finds an open probe.
         reset(1, 0);
         return ProbeSubject{station::DriverProbe(FAKE_JLINK), {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7},
                             [reset](bool open) { reset(open ? 1 : 0, 0); }, nullptr};
       }},
      {"simulated driver", [] {
         // The device file lies in this folder, so the folder is handed to keep. With only this
         // local pointer it would be destroyed on return, before the first session.
         auto folder = std::make_shared<TempDir>("pelmo-contract");
         const fs::path device = folder->path() / "device.rsl10";
         // The 16 hex digits are the same 8 bytes as the identity below: "01" is 0x01, "23" is
         // 0x23, up to "EF" for 0xEF. Change both together.
         EXPECT_TRUE(NewSimDevice(device, "0123456789ABCDEF"));
         ::setenv("PELMO_SIM_TARGET", device.c_str(), 1);
         ::unsetenv("PELMO_SIM_PROBE_ABSENT");
         return ProbeSubject{station::DriverProbe((BuildStationDir() / "sim" / "libjlinkarm.so").string()),
                             {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
                             [](bool open) {
                               // Here the probe is open when the variable is unset, so opening
                               // removes it instead of storing another value.
                               if (open) {
                                 ::unsetenv("PELMO_SIM_PROBE_ABSENT");
                               } else {
                                 ::setenv("PELMO_SIM_PROBE_ABSENT", "1", 1);
                               }
                             },
                             folder};
       }},
  };
}

// The steps run in a fixed order for each implementation: read while open, close, read again,
// reopen. Status and buffer counts are checked with ASSERT because the lines after them index into
// the buffers.
TEST(ProbeContract, SessionsReadWhatIsAskedOrSayWhyNot) {
  for (const ProbeCase& c : ProbeCases()) {
    SCOPED_TRACE(c.name);
    ProbeSubject subject = c.make();

    const probe::ProbeSession chip = subject.port->Session(probe::ChipIdentityRequest());
    ASSERT_EQ(chip.status, probe::ProbeStatus::Read);
    ASSERT_EQ(chip.buffers.size(), 1u);
    ASSERT_EQ(chip.buffers[0].size(), 10u);  // 8 bytes read, 2 that stay zero
    EXPECT_EQ(std::vector<std::uint8_t>(chip.buffers[0].begin(), chip.buffers[0].begin() + 8), subject.identity);
    EXPECT_EQ(chip.buffers[0][8], 0);
    EXPECT_EQ(chip.buffers[0][9], 0);

    // Several reads in one session: one buffer each, each as large as asked.
    probe::SessionRequest two = probe::IdAreaRequest();
    // Address, bytes to read, buffer size: 64 bytes are read into a buffer of 80, so indexes 64 to
    // 79 are padding. The check of index 79 below looks at the last padding byte.
    two.reads.push_back({0x00100000, 64, 80});
    const probe::ProbeSession both = subject.port->Session(two);
    ASSERT_EQ(both.status, probe::ProbeStatus::Read);
    ASSERT_EQ(both.buffers.size(), 2u);
    EXPECT_EQ(both.buffers[0].size(), 2048u);  // the whole ID area
    EXPECT_EQ(both.buffers[1].size(), 80u);
    EXPECT_EQ(both.buffers[1][79], 0);

    // A session that cannot open still returns one buffer per read, in full size and zeroed. Here
    // that is a single buffer of 10 zeros, so callers find the same shape as after a good read.
    subject.setOpen(false);
    const probe::ProbeSession closed = subject.port->Session(probe::ChipIdentityRequest());
    EXPECT_EQ(closed.status, probe::ProbeStatus::NotOpen);
    ASSERT_EQ(closed.buffers.size(), 1u);
    EXPECT_EQ(closed.buffers[0], std::vector<std::uint8_t>(10, 0));
    // Puts back state that outlives the subject: for the simulated driver this clears a
    // process-wide environment variable.
    subject.setOpen(true);
  }
  ::unsetenv("PELMO_SIM_TARGET");
}

// ---------------------------------------------------------------- loader

std::string SmallImage(std::uint8_t fill) {
  std::array<std::uint8_t, 16> data{};
  data.fill(fill);
  // The first Intel HEX record sets the upper address half to 0x0010, so the data record at 0x0100
  // lands at 0x00100100. Its checksum is the two's complement of the byte sum: 02 + 04 + 10 = 16
  // hex, which gives EA.
  return ":020000040010EA\r\n" + params::DataRecordLine(0x0100, data) + "\r\n:00000001FF\r\n";
}

struct LoaderSubject {
  std::shared_ptr<station::LoaderPort> port;
  std::function<void()> failNext;                       // the next attempt fails
  std::function<std::uint8_t(std::uint32_t)> deviceAt;  // a byte of the device
  std::shared_ptr<void> keep;
};

TEST(LoaderContract, AttemptsProgramOrFailWithAReason) {
  struct Case {
    const char* name;
    // The folder is passed in because the simulated loader has to be installed where the job will
    // later run; the fake ignores it.
    std::function<LoaderSubject(const fs::path& folder)> make;
  };
  const Case cases[] = {
      {"in-process fake", [](const fs::path&) {
         auto device = std::make_shared<FakeDevice>();
         auto loader = std::make_shared<FakeLoader>(device);
         // The script holds a single result, so one attempt fails and the second Run of the test
         // can pass.
         return LoaderSubject{loader, [loader] { loader->script["/image.hex"] = {loader::AttemptResult::LogError}; },
                              [device](std::uint32_t a) { return device->At(a); }, device};
       }},
      {"batch file on the simulated line", [](const fs::path& folder) {
         InstallSimLoader(folder);
         const fs::path device = folder / "device.rsl10";
         EXPECT_TRUE(NewSimDevice(device, "0123456789ABCDEF"));
         ::setenv("PELMO_SIM_TARGET", device.c_str(), 1);
         return LoaderSubject{station::BatchFileLoader(),
                              [device] {
                                // The exit code is checked here because an order that was not
                                // taken would otherwise show only later, as a first attempt that
                                // unexpectedly passes.
                                EXPECT_EQ(RunProgram(BuildStationDir() / "sim" / "pelmo-sim",
                                                     {"fail-next", device.string(), "1"})
                                              .exitCode,
                                          0);
                              },
                              [device](std::uint32_t a) {
                                // The device content comes back as hex text, so one byte such as
                                // "5A" is parsed in base 16 to 0x5A.
                                return static_cast<std::uint8_t>(std::stoul(ReadSimDevice(device, a, 1), nullptr, 16));
                              },
                              nullptr};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder("pelmo-contract");
    LoaderSubject subject = c.make(folder.path());
    WriteFile(folder.path() / "image.hex", SmallImage(0x5A));
    const loader::LoaderJob job = station::LoaderJobFor(folder.dir(), "image.hex", std::chrono::seconds(20));

    // The failing attempt has to come first, while the device is still blank. 0xFF at the image's
    // address then shows that nothing was programmed; after a good run the old 0x5A would hide
    // that.
    subject.failNext();
    const loader::LoaderRun failed = subject.port->Run(job);
    EXPECT_FALSE(failed.passed());
    EXPECT_FALSE(failed.reason.empty());
    EXPECT_EQ(subject.deviceAt(0x00100100), 0xFF);

    const loader::LoaderRun passed = subject.port->Run(job);
    EXPECT_TRUE(passed.passed()) << passed.reason;
    EXPECT_TRUE(passed.reason.empty());
    // The 16 image bytes cover 0x00100100 to 0x0010010F. The first and last must be written, and
    // the byte right after them must still read 0xFF.
    EXPECT_EQ(subject.deviceAt(0x00100100), 0x5A);
    EXPECT_EQ(subject.deviceAt(0x0010010F), 0x5A);
    EXPECT_EQ(subject.deviceAt(0x00100110), 0xFF);
  }
  ::unsetenv("PELMO_SIM_TARGET");
}

// ---------------------------------------------------------------- server

TEST(ServerContract, LoginIdAndDownloadBehaveAlike) {
  TempDir root("pelmo-contract");
  fs::create_directories(root.path() / "products");
  const std::string firmware = SmallImage(0x11);
  WriteFile(root.path() / "products" / "Q58A.hex", firmware);
  // Port 0 lets the system pick a free port, so the real one is known only from the program's
  // first line. The text after its last colon is taken as the port number.
  BackgroundProgram trial({(BuildStationDir() / "pelmo-trial-server").string(), "--port", "0", "--root",
                           root.path().string()});
  const std::string first = trial.FirstLine();
  const std::string base = "http://127.0.0.1:" + first.substr(first.rfind(':') + 1) + "/";

  auto fake = std::make_shared<FakeServer>();
  // The fake gets the trial server's base address and the same file content, so one set of
  // expectations fits both.
  fake->loginAnswer = "Q58A," + base + "products/Q58A.hex";
  fake->files[base + "products/Q58A.hex"] = firmware;
  fake->encodedId = [](const std::string& mac, const std::string& serial) {
    // For the values used below this gives "012345" + "100000" = "012345100000", which is all hex
    // digits, as the HoldsHexId check needs.
    return FakeServer::Ok(mac.substr(0, 6) + serial);
  };
  station::Settings settings;
  settings.serverBaseUrl = base;

  const struct {
    const char* name;
    std::shared_ptr<station::ServerPort> port;
  } cases[] = {{"in-process fake", fake}, {"trial server", station::HttpServer(settings)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each implementation downloads into its own folder, so a file left by the first cannot
    // satisfy the checks of the second.
    TempDir station("pelmo-contract");

    const net::FormReply login = c.port->Login("guest", "guest");
    ASSERT_TRUE(login.ok()) << login.transfer.reason;
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test:
    // the answer may go on after the address.
    EXPECT_EQ(login.answer.rfind("Q58A," + base + "products/Q58A.hex", 0), 0u) << login.answer;

    const net::FormReply id = c.port->EncodedId("guest", "0123456789ABCDEF0000", "100000");
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(station::HoldsHexId(id.answer)) << id.answer;
    // Asking again for the same device and serial must give the same answer, so a repeated request
    // does not change the ID.
    EXPECT_EQ(c.port->EncodedId("guest", "0123456789ABCDEF0000", "100000").answer, id.answer);

    const net::TransferInfo got = c.port->Download(base + "products/Q58A.hex", station.dir() + "Q58A.hex");
    EXPECT_EQ(got.result, net::HttpResult::Ok);
    EXPECT_EQ(ReadFile(station.path() / "Q58A.hex"), firmware);
    // A failed download must give a reason and leave no file under the target name, where it could
    // be taken for firmware.
    const net::TransferInfo missing = c.port->Download(base + "products/Q58Z.hex", station.dir() + "Q58Z.hex");
    EXPECT_NE(missing.result, net::HttpResult::Ok);
    EXPECT_FALSE(missing.reason.empty());
    EXPECT_FALSE(fs::exists(station.path() / "Q58Z.hex"));
  }
}

}  // namespace
}  // namespace pelmo::test
