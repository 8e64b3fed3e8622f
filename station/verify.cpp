// After flashing: the ID area read back through the probe, compared with the expected ID bytes.
#include <cstdio>

#include "platform/trace.h"
#include "probe/probe_session.h"
#include "station/station.h"

namespace pelmo::station {

bool Station::VerifyBurn() {
  const probe::ProbeRead area = probe::ReadIdArea(m_options.settings.probeDriver);
  if (!area.bound) return false;

  if (area.open) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "result is :%d\n", area.readResult);
    platform::Trace(buf);
    std::string first;
    for (std::size_t i = 0; i < 32 && i < area.buffer.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%d ", area.buffer[i]);
      first += buf;
    }
    platform::Trace(first);
  }

  // All twelve bytes: the last two serial digits decide between two devices' identities.
  constexpr std::size_t kCompared = 12;
  bool same = area.buffer.size() >= kCompared;
  for (std::size_t i = 0; same && i < kCompared; ++i) same = area.buffer[i] == m_expectedId[i];

  m_ui.AppendLog(same ? "验证烧录的hex:已烧录!!!!"
                      : "验证烧录的hex:疑似未烧录,请重试，或手工执行flashloader.exe");
  return same;
}

}  // namespace pelmo::station
