// After flashing: the ID area read back through the probe, compared with the expected ID bytes.
#include <algorithm>
#include <string>

#include "platform/trace.h"
#include "station/burn_run.h"
#include "station/station_files.h"
#include "text/hex_text.h"

namespace pelmo::station {

// One probe session does all the reading, and the order of its reads is the contract with
// ReadBackMatches and SameChipAtEnd: the ID area comes back in the first buffer, the flashed runs
// follow in the order of Runs(), the chip identity is last. With two runs that is buffer 0 for the
// ID, 1 and 2 for the runs, 3 for the chip.
bool BurnRun::VerifyBurn() {
  probe::SessionRequest request = probe::IdAreaRequest();
  request.probeSerial = m_inputs.lane.probe;
  request.gdbServer = m_inputs.lane.gdbServer;
  // In the same session: every byte this burn flashed.
  if (m_options.settings.verifyImages) {
    for (const FlashMap::Run& run : m_flashMap.Runs()) request.reads.push_back({run.address, run.length, run.length});
  }
  // Last: the chip identity again, so a unit swapped during the burn is not taken for this one.
  request.reads.push_back(probe::ChipIdentityRequest().reads.front());
  const probe::ProbeSession area = m_options.probe->Session(request);
  const std::vector<std::uint8_t>& idArea = area.buffers.front();

  if (area.open()) {
    platform::Trace(platform::TraceFormat("result is :%d\n", area.readResult));
    std::string first;
    for (std::size_t i = 0; i < 32 && i < idArea.size(); ++i) first += platform::TraceFormat("%d ", idArea[i]);
    platform::Trace(first);
  }
  if (!area.bound()) {
    Fail(FailureStep::Verify, FailureOf(area.status), "the probe driver cannot be loaded: " + area.driverError);
    return false;
  }

  // All twelve bytes: the last two serial digits decide between two devices' identities.
  const std::size_t compared = m_expectedId.size();
  // Kept before the comparison, so the report shows what was read even when it is wrong; std::min
  // keeps a short buffer from being read past its end.
  m_report.readBack.assign(idArea.begin(), idArea.begin() + static_cast<std::ptrdiff_t>(std::min(compared, idArea.size())));
  // The length test must come before the loop, which indexes idArea up to `compared` without
  // checking it again.
  bool same = area.status == probe::ProbeStatus::Read && idArea.size() >= compared;
  for (std::size_t i = 0; same && i < compared; ++i) same = idArea[i] == m_expectedId[i];

  if (!same) {
    if (area.status != probe::ProbeStatus::Read) {
      Fail(FailureStep::Verify, FailureOf(area.status),
           area.status == probe::ProbeStatus::NotOpen       ? "the probe is not open"
           : area.status == probe::ProbeStatus::NotSelected ? area.driverError
                                                            : "reading the ID area returned " + std::to_string(area.readResult) +
                                                                  (area.driverError.empty() ? "" : " (" + area.driverError + ")"));
    } else {
      Fail(FailureStep::Verify, FailureCode::IdMismatch, "the ID area does not hold this unit's ID", kIdImageName);
    }
  }
  // The images are compared only once the ID matched, so a wrong ID is not followed by an image
  // mismatch.
  if (same && m_options.settings.verifyImages) same = ReadBackMatches(area);
  // Runs even when the ID or an image already differs, since a swapped unit would differ too and
  // ChipChangedTo then names both chips. Without a completed read the last buffer proves nothing
  // about the chip.
  if (area.status == probe::ProbeStatus::Read && !SameChipAtEnd(area)) same = false;
  Log(same ? TextId::Verified : TextId::NotVerified);
  return same;
}

bool BurnRun::SameChipAtEnd(const probe::ProbeSession& session) {
  const std::string endChip = text::HexText(session.buffers.back());
  if (endChip == m_chipIdText) return true;
  ChipChangedTo(endChip, "at the end");
  return false;
}

bool BurnRun::SameChipBetweenImages(const std::string& nextImage) {
  probe::SessionRequest request = probe::ChipIdentityRequest();
  request.probeSerial = m_inputs.lane.probe;
  request.gdbServer = m_inputs.lane.gdbServer;
  const probe::ProbeSession chip = m_options.probe->Session(request);
  // A chip that cannot be read here is not taken for a swapped one; only an identity that was read
  // and differs gives false.
  if (chip.status != probe::ProbeStatus::Read) return true;
  const std::string now = probe::ChipIdText(chip);
  if (now == m_chipIdText) return true;
  ChipChangedTo(now, "before " + nextImage);
  m_chipChanged = true;
  return false;
}

void BurnRun::ChipChangedTo(const std::string& chip, const std::string& when) {
  // The serial stays bound to the chip it was issued for; the record names both.
  m_report.chipIdAtEnd = chip;
  Fail(FailureStep::Verify, FailureCode::ChipChanged, "the chip reads " + chip + " " + when + ", " + m_chipIdText + " at the start");
  Log(TextId::ChipChanged, {m_chipIdText, chip});
}

bool BurnRun::IdImageFlashed() const {
  for (const auto& image : m_report.images) {
    if (image.name == kIdImageName && image.flashed) return true;
  }
  return false;
}

// Walks the runs byte by byte and stops at the first difference, so one address and one image are
// reported. Each buffer must hold its run's full length, as VerifyBurn requested it.
bool BurnRun::ReadBackMatches(const probe::ProbeSession& session) {
  const std::vector<FlashMap::Run> runs = m_flashMap.Runs();
  for (std::size_t r = 0; r < runs.size() && r + 1 < session.buffers.size(); ++r) {
    const std::vector<std::uint8_t>& read = session.buffers[r + 1];
    for (std::uint32_t i = 0; i < runs[r].length; ++i) {
      const std::uint32_t address = runs[r].address + i;
      if (read[i] == m_flashMap.Expected(address)) continue;
      const int owner = m_flashMap.Owner(address);
      // An address without an owner (a negative index) gives an empty image name instead of an
      // index into m_images.
      const std::string image = owner >= 0 ? m_images[static_cast<std::size_t>(owner)] : std::string();
      const std::string where = platform::TraceFormat("0x%08X", address);
      Fail(FailureStep::Verify, FailureCode::ImageMismatch, image + " differs from the device at " + where, image);
      Log(TextId::Mismatch, {image, where});
      return false;
    }
  }
  return true;
}

}  // namespace pelmo::station
