/*
 * Builds a throwaway test line under a temporary folder and runs programs against it. The
 * constructor makes the folder, tries to put a disk under the station folder, fills in the station
 * files and products, and starts the server only if no step has set m_error. Callers therefore
 * check error() first, then start command-line runs with StartCli and collect each one with Wait.
 * The destructor undoes this in reverse: server, disk, folder.
 */
#include "tools/soak/soak_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace pelmo::soak {
namespace {

namespace fs = std::filesystem;

// One Intel-HEX record, written here so that the products do not depend on the station's own
// HEX text.
std::string Record(std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t>& data) {
  // Length, offset high byte, offset low byte and type come before the data, and the checksum
  // covers them all.
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  // The checksum brings the byte sum to 0 modulo 256. For type 4 with data 00 10, the bytes 02 00
  // 00 04 00 10 add up to 22, so it is 234, or EA. The outer modulo turns 256 into 0 when the sum
  // is already a multiple of 256.
  bytes.push_back(static_cast<std::uint8_t>((256 - sum % 256) % 256));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = ":";
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text + "\r\n";
}

// Firmware in the first 64 KiB of main flash, below the ID area and the parameter image.
std::string FirmwareHex(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  // Data records hold only 16 bits of offset, so this one carries the upper half of the address.
  // It is written once, so the bytes must not run past the 64 KiB block the address lies in.
  std::string hex = Record(0x04, 0, {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)});
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::vector<std::uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + 16, bytes.size())));
    hex += Record(0x00, static_cast<std::uint16_t>((address & 0xFFFF) + at), chunk);
  }
  return hex + Record(0x01, 0, {});
}

std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  // Seven times i repeats every 256 bytes, so i / 256 is added to tell the blocks apart: with seed
  // 0x11, byte 0 is 0x11 and byte 256 is 0x12.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 256) & 0xFF);
  return bytes;
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

SoakLine::SoakLine(const fs::path& builtStation, bool keep, const std::string& noOwnDisk)
    : m_cli(builtStation / "pelmo-cli"), m_keep(keep) {
  std::string templ = (fs::temp_directory_path() / "pelmo-soak-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    m_error = "cannot make a temporary folder";
    return;
  }
  // Set only once the folder exists; an empty m_root tells the destructor there is nothing to
  // remove.
  m_root = templ;
  std::error_code ec;
  fs::create_directories(m_root / "station", ec);
  // Having no disk is not an error of the line: the reason goes to m_diskError and the station
  // stays in the temporary folder.
  m_diskError = noOwnDisk;
  if (noOwnDisk.empty()) {
    m_disk = std::make_unique<FillableDisk>(m_root / "station");
    if (!m_disk->error().empty()) {
      m_diskError = m_disk->error();
      m_disk.reset();
    }
  }
  // Comes after the disk, so that the station files are copied onto it.
  Build(builtStation);
  if (m_error.empty()) StartServer(builtStation / "pelmo-trial-server");
}

SoakLine::~SoakLine() {
  StopServer();
  // Its own disk goes with what it holds, kept or not.
  m_disk.reset();
  if (m_root.empty() || m_keep) return;
  std::error_code ec;
  fs::remove_all(m_root, ec);
}

void SoakLine::Build(const fs::path& builtStation) {
  std::error_code ec;
  const fs::path station = m_root / "station";
  fs::create_directories(station, ec);
  for (const char* f : {"pelmo.sh", "foo.hex", "q58_parameters.hex", "Q57parameters.txt"}) {
    if (!fs::copy_file(builtStation / f, station / f, ec)) {
      m_error = "cannot copy " + (builtStation / f).string() + ": " + ec.message();
      return;
    }
  }
  fs::copy(builtStation / "sim", station / "sim", fs::copy_options::recursive, ec);
  if (ec) {
    m_error = "cannot copy the simulated line: " + ec.message();
    return;
  }

  const fs::path products = m_root / "server" / "products";
  fs::create_directories(products, ec);
  m_firmware = Pattern(4096, 0x11);
  if (!WriteText(products / "Q58A.hex", FirmwareHex(kFirmwareAddress, m_firmware)) ||
      !WriteText(products / "Q58B.hex", FirmwareHex(kFirmwareAddress, Pattern(2048, 0x22)))) {
    m_error = "cannot write the products";
  }
}

void SoakLine::StartServer(const fs::path& program) {
  const fs::path out = m_root / "server" / "stdout.txt";
  const std::string root = (m_root / "server").string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    m_error = "cannot start the trial server";
    return;
  }
  if (pid == 0) {
    // Goes with the soak, however the soak ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(null, STDIN_FILENO) < 0) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), "--port", "0", "--root", root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  m_serverPid = pid;
  for (int i = 0; i < 200 && m_serverPort == 0; ++i) {
    std::ifstream in(out);
    std::string first;
    // A line that ends at end of file without a newline may be half written, and its port cut
    // short, so it is read again on the next round.
    if (std::getline(in, first) && !in.eof()) {
      const auto colon = first.rfind(':');
      if (colon != std::string::npos) m_serverPort = std::atoi(first.c_str() + colon + 1);
    }
    int status = 0;
    if (m_serverPort == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped here, so StopServer must not signal or wait for this pid.
      m_serverPid = -1;
      break;
    }
    if (m_serverPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (m_serverPort == 0) m_error = "the trial server did not start (" + program.string() + ")";
}

pid_t SoakLine::StartCli(const std::vector<std::string>& args, const std::string& outName) const {
  const fs::path out = m_root / outName;
  std::vector<std::string> argv = {m_cli.string(), "--station-dir", stationDir()};
  argv.insert(argv.end(), args.begin(), args.end());
  // These point into the strings of argv, which must stay unchanged until execv. Both are built
  // before the fork, leaving the child little more than system calls.
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid < 0 ? -1 : pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || null < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0 ||
      ::dup2(null, STDIN_FILENO) < 0) {
    ::_exit(127);
  }
  ::execv(pointers[0], pointers.data());
  ::_exit(127);
}

int SoakLine::Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // This is the raw status, to be read with WIFEXITED and its kin; -1 means the wait itself
  // failed.
  return status;
}

void SoakLine::StopServer() {
  // Also keeps -1 away from kill, which would take it as every process it may signal.
  if (m_serverPid <= 0) return;
  ::kill(m_serverPid, SIGTERM);
  int status = 0;
  while (::waitpid(m_serverPid, &status, 0) < 0 && errno == EINTR) {
  }
  m_serverPid = -1;
}

}  // namespace pelmo::soak
