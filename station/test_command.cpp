// The engineers' diagnostic: the encoded-ID request and the record computation with fixed values,
// without the probe and without files.
#include <array>
#include <cstdio>

#include "net/server_requests.h"
#include "params/hex_record.h"
#include "platform/trace.h"
#include "station/id_record.h"
#include "station/station.h"
#include "text/hex_text.h"
#include "text/utf8_text.h"

namespace pelmo::station {

bool Station::OnTest() {
  constexpr std::array<std::uint8_t, 10> kTestChip{0x07, 0xFE, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00};
  constexpr int kTestSerial = 10000;

  const std::string chipIdText = text::HexText(kTestChip);
  platform::Trace(chipIdText);
  m_ui.AppendLog("CHIP ID:" + chipIdText);
  const std::string serialText = SerialText(kTestSerial);
  m_ui.AppendLog("序列号:" + serialText);

  std::string answer;
  net::RequestEncodedId(net::ServerLink{m_options.settings.serverBaseUrl, m_options.settings.caFile},
                        m_options.settings.testUser, chipIdText, serialText, answer);
  if (text::CharacterCount(answer) < kShortestUsableAnswer) {
    m_ui.AppendLog("错误代码:" + answer);
    return false;
  }

  // The test record carries only the six ID bytes: no length, offset, type, serial or fill.
  std::array<std::uint8_t, 20> record{};
  const auto id = EncodedIdBytes(answer);
  for (std::size_t k = 0; k < id.size(); ++k) record[4 + k] = id[k];

  char buf[32];
  std::snprintf(buf, sizeof buf, "CRC is :%X", params::RecordChecksum(record));
  platform::Trace(buf);
  platform::Trace("LINE is " + params::RecordLine(record) + "\n");
  return true;
}

}  // namespace pelmo::station
