// The login step: the server's product list becomes the catalogue, and each product's HEX file
// is fetched into the station folder.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace.h"
#include "station/station.h"
#include "station/station_files.h"
#include "station/id_record.h"
#include "station/link_texts.h"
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

// A product named like one of the station's own files would overwrite it when downloaded.
bool IsStationFileName(std::string_view name) {
  for (const char* own : {kIdTemplateName, kIdImageName, kParameterTemplateName, kParameterImageName}) {
    if (std::string(name) + kHexExtension == own) return true;
  }
  return false;
}

}  // namespace

std::string ProductUrl(const std::vector<std::string>& pieces) {
  if (pieces.size() < 2) return {};
  // A line break or blank the server left at the end is not part of the address.
  std::string url = pieces[1];
  const auto end = url.find_last_not_of(" \t\r\n");
  url.erase(end == std::string::npos ? 0 : end + 1);
  return url;
}

std::optional<int> ModelIndex(const std::vector<std::string>& catalogue, std::string_view name) {
  const auto exact = std::find(catalogue.begin(), catalogue.end(), name);
  if (exact != catalogue.end()) return static_cast<int>(exact - catalogue.begin());
  const auto sameLetters = [name](const std::string& entry) {
    return entry.size() == name.size() && std::equal(entry.begin(), entry.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  std::optional<int> found;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    if (!sameLetters(catalogue[i])) continue;
    // Two entries that differ only in case: the name does not say which one.
    if (found) return std::nullopt;
    found = static_cast<int>(i);
  }
  return found;
}

LoginReport Station::OnLogin() {
  LoginReport report;
  // The catalogue and the product files are what every lane's burn reads.
  if (AnyLaneBusy()) {
    report.lanesBusy = true;
    platform::Trace("login refused: a lane is burning\n");
    return report;
  }
  const net::FormReply reply = m_options.server->Login(m_userName, m_password);
  report.transfer = reply.transfer;
  if (!reply.ok()) {
    platform::Trace(std::string("login request ") + net::HttpResultCode(reply.transfer.result) + ": " +
                    reply.transfer.reason + "\n");
  }
  const std::string& answer = reply.answer;
  // A server that could not be reached, or answered with an error status, is named with the
  // reason: an error page is no catalogue, however it reads.
  if (const auto unreachable = ServerUnreachableText(m_options.settings.serverBaseUrl, reply.transfer)) {
    report.refused = true;
    m_ui.AppendText(*unreachable);
    m_ui.ShowTextMessage(*unreachable, std::nullopt, BoxIcon::None);
    return report;
  }
  if (text::CharacterCount(answer) < kShortestUsableAnswer) {
    report.refused = true;
    // The server's own answer says why; a reply the station's rules refused has none to show.
    const bool answered = reply.transfer.result == net::HttpResult::Ok;
    m_ui.ShowTextMessage(answered ? LoginRefusalText(answer) : OperatorText{TextId::ReplyError, {}}, std::nullopt,
                         BoxIcon::None);
    return report;
  }

  std::vector<std::string> entries;
  text::SplitText(answer, "|", entries);
  // Built aside and put in place under the lock: a lane reads them at its press.
  std::vector<std::string> productList;
  std::vector<std::string> staleProducts;
  for (auto& entry : entries) {
    const auto pieces = EntryPieces(entry);
    // A line break or blank after the last bar is no entry at all.
    if (pieces.empty() || pieces[0].find_first_not_of(" \t\r\n") == std::string::npos) continue;
    if (IsPlainFileName(pieces[0]) && !IsStationFileName(pieces[0])) {
      productList.push_back(std::move(entry));
    } else {
      report.refusedNames.push_back(pieces[0]);
      m_ui.AppendText({TextId::BadProductName, {pieces[0]}});
    }
  }

  for (const auto& entry : productList) {
    const auto pieces = EntryPieces(entry);
    const std::string& hexfile = pieces[0];
    report.catalogue.push_back(hexfile);
    LoginReport::ProductDownload& download = report.downloads.emplace_back();
    download.product = hexfile;
    if (pieces.size() < 2) {
      download.result = LoginReport::Download::NoAddress;
      staleProducts.push_back(hexfile);
      m_ui.AppendText({TextId::NoDownloadAddress, {hexfile}});
      continue;
    }
    download.transfer = m_options.server->Download(ProductUrl(pieces), DataPath(m_options, hexfile + kHexExtension));
    download.result = download.transfer.result == net::HttpResult::Ok ? LoginReport::Download::Ok
                                                                       : LoginReport::Download::Failed;
    if (download.result != LoginReport::Download::Ok) {
      // An older file of that name may still lie in the folder: it must not be flashed.
      staleProducts.push_back(hexfile);
      platform::Trace("download of " + hexfile + " " + net::HttpResultCode(download.transfer.result) + ": " +
                      download.transfer.reason + "\n");
      m_ui.AppendText({TextId::DownloadFailed, {hexfile}});
      // The server is fine; this station cannot replace its copy (another operator's file, say).
      if (download.transfer.localFile) {
        m_ui.ShowAppText({TextId::FileNotWritten, {DataPath(m_options, hexfile + kHexExtension), download.transfer.reason}});
      }
    }
  }
  int selection = -1;
  {
    const std::lock_guard lock(m_mutex);
    m_productList = std::move(productList);
    m_staleProducts = std::move(staleProducts);
    m_selection = selection = m_productList.empty() ? -1 : 0;
  }
  m_ui.CatalogueChanged(report.catalogue, selection);
  return report;
}

}  // namespace pelmo::station
