// The first step of a burn: the chip's identity, its encoded ID and the ID image "dst_foo.hex".
#include <cstdio>

#include "net/server_requests.h"
#include "params/hex_record.h"
#include "params/template_copy.h"
#include "platform/trace.h"
#include "probe/probe_session.h"
#include "station/id_record.h"
#include "station/station.h"
#include "text/utf8_text.h"

namespace pelmo::station {
namespace {

std::string Formatted(const char* format, long value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

bool Station::PrepareIdImage() {
  ReportProgress(BurnStep::ReadingChip);
  const probe::ProbeRead chip = probe::ReadChipIdentity(m_options.settings.probeDriver);
  if (!chip.bound) return false;

  std::string chipIdText;
  if (chip.open) {
    chipIdText = probe::ChipIdText(chip);
    platform::Trace(Formatted("result is :%d\n", chip.readResult));
    platform::Trace(chipIdText);
    m_ui.AppendLog("CHIP ID:" + chipIdText);
  }
  if (m_report) m_report->chipId = chipIdText;

  const std::string serialText = SerialText(m_serial);
  m_ui.AppendLog("序列号:" + serialText);

  ReportProgress(BurnStep::RequestingId);
  std::string answer;
  net::RequestEncodedId(net::ServerLink{m_options.settings.serverBaseUrl, m_options.settings.caFile},
                        m_userName, chipIdText, serialText, answer);
  // An answer that cannot carry an ID (an error code, or an error page of any length) must
  // never reach a device as its identity.
  if (text::CharacterCount(answer) < kShortestUsableAnswer || !HoldsHexId(answer)) {
    m_ui.AppendLog("错误代码:" + answer);
    return false;
  }
  if (m_report) m_report->encodedId = answer.substr(0, 12);

  const auto id = EncodedIdBytes(answer);
  const auto record = IdRecordBytes(id, serialText);
  for (std::size_t i = 0; i < 12; ++i) m_expectedId[i] = record[4 + i];

  platform::Trace(Formatted("CRC is :%X", params::RecordChecksum(record)));
  const std::string recordLine = params::RecordLine(record);
  platform::Trace("LINE is " + recordLine + "\n");

  ReportProgress(BurnStep::WritingImage);
  const auto copied = params::CopyHexTemplate(
      m_exeDir + "foo.hex", m_exeDir + "dst_foo.hex",
      [&](const std::string& line) { return line == kIdMarkerLine ? recordLine : line; }, m_ui);
  if (copied != params::CopyResult::Written) return false;

  m_ui.AppendLog("dst_foo.hex 已经生成");
  return true;
}

}  // namespace pelmo::station
