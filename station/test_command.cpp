// The engineers' diagnostic: the encoded-ID request and the record computation with fixed values,
// without the probe and without files.
#include <array>

#include "params/hex_record.h"
#include "platform/trace.h"
#include "station/id_record.h"
#include "station/station.h"
#include "text/hex_text.h"
#include "text/utf8_text.h"

namespace pelmo::station {

TestReport Station::OnTest() {
  TestReport report;
  // The test command speaks through the station's own log, which the lanes' burns share.
  if (AnyLaneBusy()) {
    report.lanesBusy = true;
    platform::Trace("test command refused: a lane is burning\n");
    return report;
  }
  constexpr std::array<std::uint8_t, 10> kTestChip{0x07, 0xFE, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00};
  constexpr int kTestSerial = 10000;

  const std::string chipIdText = text::HexText(kTestChip);
  platform::Trace(chipIdText);
  m_ui.AppendText({TextId::ChipIdLine, {chipIdText}});
  const std::string serialText = SerialText(kTestSerial);
  m_ui.AppendText({TextId::SerialLine, {serialText}});

  const net::FormReply reply = m_options.server->EncodedId(m_options.settings.testUser, chipIdText, serialText);
  const std::string& answer = reply.answer;
  report.transfer = reply.transfer;
  if (!reply.ok()) {
    platform::Trace(std::string("encoded ID request ") + net::HttpResultCode(reply.transfer.result) + ": " +
                    reply.transfer.reason + "\n");
  }
  if (text::CharacterCount(answer) < kShortestUsableAnswer) {
    m_ui.AppendText({TextId::ErrorCode, {answer}});
    return report;
  }
  report.converted = true;
  report.holdsId = HoldsHexId(answer);

  // The test record carries only the six ID bytes: no length, offset, type, serial or fill.
  std::array<std::uint8_t, 20> record{};
  const auto id = EncodedIdBytes(answer);
  for (std::size_t k = 0; k < id.size(); ++k) record[4 + k] = id[k];

  platform::Trace(platform::TraceFormat("CRC is :%X", params::RecordChecksum(record)));
  platform::Trace("LINE is " + params::RecordLine(record) + "\n");
  return report;
}

}  // namespace pelmo::station
