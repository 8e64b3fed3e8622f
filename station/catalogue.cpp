// The login step: the server's product list becomes the catalogue, and each product's HEX file
// is fetched into the station folder.
#include <string>
#include <string_view>
#include <vector>

#include "net/server_requests.h"
#include "station/station.h"
#include "station/id_record.h"
#include "text/split_text.h"
#include "text/utf8_text.h"

namespace pelmo::station {
namespace {

// A hexfile that names a file in the station folder and nothing else.
bool IsPlainFileName(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
    if (std::string_view("\\/:*?\"<>|&^%").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> EntryPieces(const std::string& entry) {
  std::vector<std::string> pieces;
  text::SplitText(entry, ",", pieces);
  return pieces;
}

// The address to fetch: a line break or blank the server left at the end is not part of it.
std::string WithoutTrailingBlanks(std::string url) {
  const auto end = url.find_last_not_of(" \t\r\n");
  url.erase(end == std::string::npos ? 0 : end + 1);
  return url;
}

}  // namespace

void Station::OnLogin() {
  std::string answer;
  const net::ServerLink link{m_options.settings.serverBaseUrl, m_options.settings.caFile};
  (void)net::RequestLogin(link, m_userName, m_password, answer);
  if (text::CharacterCount(answer) < kShortestUsableAnswer) {
    m_ui.ShowMessage("返回信息错误", "", BoxIcon::None);
    return;
  }

  std::vector<std::string> entries;
  text::SplitText(answer, "|", entries);
  m_productList.clear();
  for (auto& entry : entries) {
    const auto pieces = EntryPieces(entry);
    if (!pieces.empty() && IsPlainFileName(pieces[0])) m_productList.push_back(std::move(entry));
  }

  std::vector<std::string> items;
  m_selection = -1;
  for (const auto& entry : m_productList) {
    const auto pieces = EntryPieces(entry);
    const std::string& hexfile = pieces[0];
    items.push_back(hexfile);
    if (pieces.size() < 2) {
      m_ui.AppendLog("没有下载地址:" + hexfile);
      continue;
    }
    const std::string result =
        net::DownloadProductHex(link, WithoutTrailingBlanks(pieces[1]), m_exeDir + hexfile + ".hex");
    if (result != "OK") m_ui.AppendLog("下载失败:" + hexfile);
  }
  m_selection = m_productList.empty() ? -1 : 0;
  m_ui.CatalogueChanged(items, m_selection);
}

}  // namespace pelmo::station
