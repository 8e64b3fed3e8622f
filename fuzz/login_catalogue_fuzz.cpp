// The login answer on its way to the catalogue: Station::OnLogin() with a server whose login
// answer is the input and whose downloads write nothing, and a window that shows nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "station/station.h"

using pelmo::fuzz::Require;
namespace station = pelmo::station;

namespace {

// No folder is made: downloads only note where they would have written.
constexpr const char* kStationFolder = "no-such-station-folder/";

// Answers each login with status 200 and the fuzz input, and records what the station asks to
// download. Both lists grow by one entry per Download() call, so the same index in each belongs to
// the same download.
class AnswerServer : public station::ServerPort {
 public:
  std::string answer;
  std::vector<std::string> localPaths;
  std::vector<std::string> urls;

  pelmo::net::FormReply Login(const std::string&, const std::string&) override {
    pelmo::net::FormReply reply;
    reply.transfer.result = pelmo::net::HttpResult::Ok;
    reply.transfer.httpStatus = 200;
    reply.answer = answer;
    return reply;
  }
  pelmo::net::FormReply EncodedId(const std::string&, const std::string&, const std::string&) override { return {}; }
  pelmo::net::TransferInfo Download(const std::string& url, const std::string& localPath) override {
    urls.push_back(url);
    localPaths.push_back(localPath);
    pelmo::net::TransferInfo info;
    // The address is already in the list here, so the first call sees a size of 1 and fails, the
    // second succeeds, and so on in turn. Two downloads are enough to exercise both outcomes in
    // one run.
    info.result = (urls.size() % 2 == 0) ? pelmo::net::HttpResult::Ok : pelmo::net::HttpResult::Failed;
    return info;
  }
};

// A probe and a loader the login never reaches; they stop the station from loading real ones.
class NoProbe : public station::ProbePort {
 public:
  pelmo::probe::ProbeSession Session(const pelmo::probe::SessionRequest&) override { return {}; }
};
class NoLoader : public station::LoaderPort {
 public:
  pelmo::loader::LoaderRun Run(const pelmo::loader::LoaderJob&) override { return {}; }
};

// Drops all output, since the checks read the login report, the station's state and the server's
// lists instead.
class SilentUi : public station::StationUi {
 public:
  void ClearLog() override {}
  void AppendLog(const std::string&) override {}
  void ShowMessage(const std::string&, const std::string&, station::BoxIcon) override {}
  void ShowAppMessage(const std::string&) override {}
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Shared with the station through the options, and kept here so that the recorded downloads can
  // be read after the login.
  auto server = std::make_shared<AnswerServer>();
  server->answer = std::string(pelmo::fuzz::AsText(data, size));
  // Declared before the station, so it is destroyed after it.
  SilentUi ui;
  station::StationOptions options;
  options.exeDir = kStationFolder;
  options.server = server;
  options.probe = std::make_shared<NoProbe>();
  options.loader = std::make_shared<NoLoader>();
  station::Station st(std::move(options), ui);

  const station::LoginReport report = st.OnLogin();

  // A refusal must come before any download starts, and none of the per-product checks below apply
  // to it.
  if (report.refused) {
    Require(report.catalogue.empty() && server->urls.empty(), "a refused answer changes nothing");
    return 0;
  }
  Require(report.downloads.size() == report.catalogue.size(), "one download result per product");
  Require(st.productList().size() == report.catalogue.size(), "the catalogue is the product list");
  Require(st.selection() == (report.catalogue.empty() ? -1 : 0), "the first product is selected");

  // `fetched` counts the products that reached the server and so indexes its lists, while `i` also
  // counts those without an address. With results Failed, NoAddress and a success, `fetched` ends
  // at 2 and `stale` at 2.
  std::size_t fetched = 0;
  std::size_t stale = 0;
  for (std::size_t i = 0; i < report.catalogue.size(); ++i) {
    const std::string& name = report.catalogue[i];
    Require(!name.empty(), "a product has a name");
    for (const char c : name) {
      // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, pass the lower limit even where
      // char is signed. Control characters, the space, DEL and both path separators are refused.
      const auto u = static_cast<unsigned char>(c);
      Require(u >= 0x21 && u != 0x7F && c != '/' && c != '\\', "a product name is one plain file name");
    }
    Require(name + ".hex" != "foo.hex" && name + ".hex" != "dst_foo.hex" && name + ".hex" != "q58_parameters.hex" &&
                name + ".hex" != "dst_q58_parameters.hex",
            "a product never overwrites the station's own files");
    const auto& download = report.downloads[i];
    Require(download.product == name, "download results follow the catalogue");
    if (download.result == station::LoginReport::Download::NoAddress) {
      ++stale;
      continue;
    }
    // Must stand before the two lookups below, which would otherwise read past the end when a
    // download is missing.
    Require(fetched < server->localPaths.size(), "every product with an address is downloaded");
    Require(server->localPaths[fetched] == std::string(kStationFolder) + name + ".hex",
            "a product lands in the station folder under its own name");
    const std::string& url = server->urls[fetched];
    Require(url.empty() || !IsBlank(url.back()), "a download address carries no trailing blank");
    if (download.result == station::LoginReport::Download::Failed) ++stale;
    ++fetched;
  }
  // The loop catches a download that is missing; this catches one too many.
  Require(fetched == server->urls.size(), "nothing is downloaded beyond the catalogue");
  // Both ways to miss a file count: no address in the answer, and a failed download.
  Require(st.staleProducts().size() == stale, "products not fetched are remembered as stale");
  return 0;
}
