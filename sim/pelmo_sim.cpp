// pelmo-sim: makes, inspects and patches simulated RSL10 devices.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/device_file.h"
#include "sim/fault_counter.h"
#include "sim/number_arg.h"
#include "text/hex_text.h"

namespace pelmo::sim {
namespace {

using text::HexText;
using text::ParseHexText;

// Gives back exit status 1, so a subcommand can report and stop in one return statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "pelmo-sim: %s\n", message.c_str());
  return 1;
}

int Fail(const std::string& target, DeviceError error) {
  return Fail(target + ": " + std::string(DeviceErrorText(error)));
}

[[nodiscard]] ChipId RandomChipId() {
  std::random_device random;
  ChipId id{};
  for (auto& byte : id) byte = static_cast<std::uint8_t>(random());
  return id;
}

int NewDevice(const std::string& target, const std::string& chipIdText) {
  // The random identity stands unless --chip-id supplies one. A text that does not parse ends the
  // run before CreateDevice is reached, so no device gets an identity other than the one asked
  // for.
  ChipId id = RandomChipId();
  if (!chipIdText.empty()) {
    const auto bytes = ParseHexText(chipIdText);
    // The length must match exactly: the copy below writes as many bytes as were parsed and would
    // otherwise run past the end of id or leave random bytes in it.
    if (!bytes || bytes->size() != id.size()) {
      return Fail("--chip-id needs 16 hex digits, got \"" + chipIdText + "\"");
    }
    std::copy(bytes->begin(), bytes->end(), id.begin());
  }
  if (const DeviceError error = CreateDevice(target, id); error != DeviceError::kNone) {
    return Fail(target, error);
  }
  std::printf("%s: new device, chip id %s\n", target.c_str(), HexText(id).c_str());
  return 0;
}

int Read(const std::string& target, const std::string& addressText, const std::string& lengthText) {
  const auto address = ParseNumber(addressText);
  const auto length = ParseNumber(lengthText);
  if (!address) return Fail("ADDR is not a number: \"" + addressText + "\"");
  if (!length) return Fail("LEN is not a number: \"" + lengthText + "\"");
  // Settles the range before the buffer is sized, since LEN may be anything up to 0xFFFFFFFF and
  // would otherwise be allocated first. At 0x00081FFC, for instance, 4 bytes of NVR remain, so a
  // LEN of 4 passes and 8 is refused.
  if (!RegionOf(*address, *length)) return Fail(target, DeviceError::kOutsideMemory);
  std::vector<std::uint8_t> bytes(*length);
  if (const DeviceError error = ReadMemory(target, *address, bytes); error != DeviceError::kNone) {
    return Fail(target, error);
  }
  std::printf("%s\n", HexText(bytes).c_str());
  return 0;
}

int Write(const std::string& target, const std::string& addressText, const std::string& bytesText) {
  const auto address = ParseNumber(addressText);
  const auto bytes = ParseHexText(bytesText);
  if (!address) return Fail("ADDR is not a number: \"" + addressText + "\"");
  if (!bytes || bytes->empty()) return Fail("HEXBYTES must be pairs of hex digits: \"" + bytesText + "\"");
  // Unlike Read, there is no range check ahead of this call; a refused address shows up as the
  // DeviceError it returns.
  if (const DeviceError error = WriteMemory(target, *address, *bytes); error != DeviceError::kNone) {
    return Fail(target, error);
  }
  return 0;
}

int Info(const std::string& target) {
  ChipId id{};
  std::vector<std::uint8_t> flash(kFlashSize);
  // The first error is kept, and nothing is printed until both reads have succeeded, so a failed
  // info leaves standard output empty.
  DeviceError error = ReadMemory(target, kChipIdAddress, id);
  if (error == DeviceError::kNone) error = ReadMemory(target, kFlashStart, flash);
  if (error != DeviceError::kNone) return Fail(target, error);

  std::string pages;
  unsigned programmed = 0;
  for (std::uint32_t page = 0; page < kPageCount; ++page) {
    const auto first = flash.begin() + page * kPageSize;
    // One byte other than 0xFF makes a page count as programmed; a page written with nothing but
    // 0xFF cannot be told from an erased one.
    if (std::all_of(first, first + kPageSize, [](std::uint8_t b) { return b == kErased; })) continue;
    char address[16];
    // The text takes 11 characters plus the terminator, so it fits in 16. Page 3, for example,
    // starts 3 * 2048 = 0x1800 bytes into flash and is listed as 0x00101800.
    std::snprintf(address, sizeof address, " 0x%08X", kFlashStart + page * kPageSize);
    pages += address;
    ++programmed;
  }
  std::printf("device: simulated RSL10\nfile: %s\nchip id: %s\nprogrammed pages: %u%s\n",
              target.c_str(), HexText(id).c_str(), programmed, pages.c_str());
  const auto counterText = [&target](Fault fault) {
    const auto count = ReadFaultCounter(target, fault);
    // A counter that cannot be read is shown as such and leaves the exit status at 0, so the rest
    // of the report still appears.
    return count ? std::to_string(*count) : std::string("unreadable");
  };
  // The fail counter's own line came first and stays for whoever reads it.
  std::printf("fail-next: %s\n", counterText(Fault::kFail).c_str());
  for (const Fault fault : AllFaults()) {
    std::printf("fault %s: %s\n", FaultName(fault).data(), counterText(fault).c_str());
  }
  return 0;
}

int SetFault(const std::string& target, const std::string& kindText, const std::string& timesText) {
  const auto fault = FaultByName(kindText);
  if (!fault) {
    std::string known;
    for (const Fault f : AllFaults()) known += " " + std::string(FaultName(f));
    return Fail("unknown fault \"" + kindText + "\"; KIND is one of" + known);
  }
  const auto times = ParseNumber(timesText);
  if (!times) return Fail("N is not a number: \"" + timesText + "\"");
  // Comes after both arguments are parsed and before the counter is written, so a mistyped KIND or
  // N or an unusable TARGET leaves the counters as they were.
  if (const DeviceError error = CheckDevice(target); error != DeviceError::kNone) {
    return Fail(target, error);
  }
  if (!SetFaultCounter(target, *fault, *times)) {
    return Fail("cannot write " + FaultCounterPath(target, *fault));
  }
  return 0;
}

}  // namespace
}  // namespace pelmo::sim

int main(int argc, char** argv) {
  using namespace pelmo::sim;
  CLI::App app{"Makes, inspects and patches simulated RSL10 devices (device files)."};
  app.require_subcommand(1);
  // The subcommands share these strings, which works because require_subcommand(1) admits exactly
  // one of them per run. They stay text so that the handlers parse the numbers and hex and word
  // the errors.
  std::string target, chipId, address, length, bytes, runs, kind;
  int result = 0;

  auto* create = app.add_subcommand("new-device", "Make a fresh erased device");
  create->add_option("TARGET", target, "Device file")->required();
  create->add_option("--chip-id", chipId, "Chip identity: 16 hex digits, first pair at 0x00081A20");
  create->callback([&] { result = NewDevice(target, chipId); });

  auto* read = app.add_subcommand("read", "Print LEN bytes at ADDR as upper-case hex");
  read->add_option("TARGET", target, "Device file")->required();
  read->add_option("ADDR", address, "Address, decimal or 0x-hex")->required();
  read->add_option("LEN", length, "Length, decimal or 0x-hex")->required();
  read->callback([&] { result = Read(target, address, length); });

  auto* write = app.add_subcommand("write", "Patch bytes at ADDR");
  write->add_option("TARGET", target, "Device file")->required();
  write->add_option("ADDR", address, "Address, decimal or 0x-hex")->required();
  write->add_option("HEXBYTES", bytes, "Bytes as hex pairs without separators")->required();
  write->callback([&] { result = Write(target, address, bytes); });

  auto* info = app.add_subcommand("info", "Describe a device");
  info->add_option("TARGET", target, "Device file")->required();
  info->callback([&] { result = Info(target); });

  auto* failNext = app.add_subcommand("fail-next", "Make the next N loader runs on TARGET fail");
  failNext->add_option("TARGET", target, "Device file")->required();
  failNext->add_option("N", runs, "Number of runs")->required();
  // Same effect as the fault subcommand with KIND fail: both end in the same SetFault call.
  failNext->callback([&] { result = SetFault(target, "fail", runs); });

  auto* fault = app.add_subcommand("fault", "Make the next N uses of TARGET act out a fault");
  fault->add_option("TARGET", target, "Device file")->required();
  fault->add_option("KIND", kind,
                    "fail, die-halfway, exit-nonzero, leave-child, background, hang, crash, "
                    "empty-log (loader); readmem-fail (driver); probe-absent (both)")
      ->required();
  fault->add_option("N", runs, "Number of uses")->required();
  fault->callback([&] { result = SetFault(target, kind, runs); });

  // On a usage error or --help this macro returns from main with CLI11's own exit code, so the
  // last line is reached only after a successful parse, when the chosen callback has set result.
  CLI11_PARSE(app, argc, argv);
  return result;
}
