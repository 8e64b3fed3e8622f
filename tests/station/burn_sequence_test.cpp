// The burn sequence with in-process fakes of the probe, the loader and the server: every path
// of the sequence, in milliseconds. The real pieces are proven end to end in tests/burn.
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "station/station.h"
#include "tests/station/fake_station.h"
#include "tests/support/recording_ui.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;
using loader::AttemptResult;
using Lines = std::vector<std::string>;

constexpr const char* kBurned = "验证烧录的hex:已烧录!!!!";
constexpr const char* kNotBurned = "验证烧录的hex:疑似未烧录,请重试，或手工执行flashloader.exe";
// The general box for a failed ID. Rows with a more exact cause, such as a closed probe or a
// server code with a known meaning, expect their own text instead.
constexpr const char* kIdFailedBox = "没有生成正确的ID信息，请重试或联系芯片厂家";
// One path through the burn: what to change on the fakes, and what the operator and the report
// must then show. The fields are filled by position, so a new one belongs at the end with a
// default.
struct Row {
  const char* name;
  std::function<void(FakeLine&)> setup;
  BurnOutcome outcome;
  Lines lines;               ///< appear in the log in this order (others may lie between)
  Lines boxes;               ///< every box's text, in order
  // The waits asked for between attempts at one image: 3000 before the second and 6000 before the
  // third. Empty when each image passes at once or the burn stops before flashing.
  std::vector<int> pauses;
  const char* step = nullptr;  ///< failure step; null when the burn verifies
  // The failure code as FailureCodeWord gives it; set together with step, because the test reads
  // it whenever step is set.
  const char* code = nullptr;
};

// The helpers capture by value because the setups they return run after this function has ended
// and its locals are gone.
std::vector<Row> Rows() {
  // Queues results for one image, one per attempt. Once the queue is used up the attempts pass, so
  // a single LogError means one failure followed by a good flash.
  auto script = [](std::string image, std::deque<AttemptResult> results) {
    return [image, results](FakeLine& l) { l.loader->script[image] = results; };
  };
  // An empty id leaves the fake's own chip in place, for rows where the probe's status alone
  // matters.
  auto chip = [](probe::ProbeStatus status, std::vector<std::uint8_t> id = {}) {
    return [status, id](FakeLine& l) {
      l.probe->status = status;
      if (!id.empty()) l.device->chipId = id;
    };
  };
  // Gives the same reply to each ID request, whatever chip and serial it asks for.
  auto answer = [](net::FormReply reply) {
    return [reply](FakeLine& l) { l.server->encodedId = [reply](const std::string&, const std::string&) { return reply; }; };
  };
  // After `image` is flashed, the byte at `address` turns into another.
  auto tamper = [](std::string image, std::uint32_t address) {
    // Runs after a pass, so the loader has nothing to report and the read-back must find the
    // change. The complement differs from the old byte whatever that was. The slash in the image
    // name keeps "/foo.hex" from also matching dst_foo.hex.
    return [image, address](FakeLine& l) {
      l.loader->afterPass = [image, address](const std::string& hex, FakeDevice& d) {
        if (hex.ends_with(image)) d.memory[address] = static_cast<std::uint8_t>(~d.At(address));
      };
    };
  };
  // A request that got no answer at all, as opposed to the rows where the server answers with a
  // code or an error page.
  net::FormReply timedOut;
  timedOut.transfer.result = net::HttpResult::TimedOut;
  timedOut.transfer.reason = "Operation timed out";
  const std::string folderSentinel = "@";  // replaced by the station folder in box texts

  // Rows are grouped by the step they stop at; leaving off step and code means the burn verifies.
  // The image rows near the end depend on exact addresses: Firmware(0x00159FF0, 2, 0x11) makes two
  // records of 16 bytes, covering 0x00159FF0 to 0x0015A00F, so its second record lands in the page
  // at 0x0015A000 that the ID image needs. Firmware at 0x00160000 lies outside main flash
  // altogether and is refused for that reason first.
  return {
      {"verified", {}, BurnOutcome::Verified,
       {"CHIP ID:0123456789ABCDEF0000", "序列号:100000", "dst_foo.hex 已经生成", "烧录:Q58A.hex...", "烧录:dst_foo.hex...", kBurned}, {}, {}},
      {"firmware fails once", script("/Q58A.hex", {AttemptResult::LogError}), BurnOutcome::Verified,
       {"烧录:Q58A.hex...", "烧录失败", "重试[1]", "烧录:Q58A.hex...", kBurned}, {}, {3000}},
      {"ID image fails three times", script("/dst_foo.hex", {AttemptResult::LogError, AttemptResult::ExitStatus, AttemptResult::LeftRunning}),
       BurnOutcome::FlashFailed,
       {"烧录:dst_foo.hex...", "烧录失败", "重试[1]", "烧录失败", "重试[2]", "烧录失败", "本次烧录失败，请重试"}, {}, {3000, 6000},
       "flash", "left-running"},
      {"parameters time out, then pass", [](FakeLine& l) {
         // Two queued failures leave the third attempt to pass. A timeout has its own log line,
         // while the other failures share 烧录失败, which is why the two attempts expect different
         // texts.
         l.params = true;
         l.loader->script["/dst_q58_parameters.hex"] = {AttemptResult::TimedOut, AttemptResult::NotStarted};
       }, BurnOutcome::Verified,
       {"烧录:dst_q58_parameters.hex...", "超时,烧录未成功", "重试[1]", "烧录失败", "重试[2]", "烧录:dst_q58_parameters.hex...", kBurned},
       {}, {3000, 6000}},
      {"firmware times out three times", script("/Q58A.hex", {AttemptResult::TimedOut, AttemptResult::TimedOut, AttemptResult::TimedOut}),
       BurnOutcome::FlashFailed, {"超时,烧录未成功", "超时,烧录未成功", "超时,烧录未成功", "本次烧录失败，请重试"}, {}, {3000, 6000},
       "flash", "timed-out"},
      {"last serial digit tampered", [](FakeLine& l) {
         // The ID area starts with six bytes of encoded ID followed by six serial digits in ASCII,
         // so offset 11 is the last digit: 100000 reads back as 100009. This is reported as
         // id-mismatch, whereas the row that changes offset 15, past those twelve bytes, leaves
         // the identity right and ends as image-mismatch.
         l.loader->afterPass = [](const std::string& hex, FakeDevice& d) {
           if (hex.ends_with("/dst_foo.hex")) d.memory[0x0015A000 + 11] = '9';
         };
       }, BurnOutcome::NotVerified, {kNotBurned}, {}, {}, "verify", "id-mismatch"},
      {"firmware byte tampered", [](FakeLine& l) {
         // The firmware is filled with 0x11, so a zero here is a real difference, and the log must
         // name the very address that was changed.
         l.loader->afterPass = [](const std::string& hex, FakeDevice& d) {
           if (hex.ends_with("/Q58A.hex")) d.memory[0x00100005] = 0x00;
         };
       }, BurnOutcome::NotVerified, {"校验不一致:Q58A.hex 0x00100005", kNotBurned}, {}, {}, "verify", "image-mismatch"},
      // The read-back covers each flashed region to its last byte, and the last region too.
      {"firmware's last byte tampered", tamper("/Q58A.hex", 0x001000FF), BurnOutcome::NotVerified,
       {"校验不一致:Q58A.hex 0x001000FF", kNotBurned}, {}, {}, "verify", "image-mismatch"},
      {"ID image's last byte tampered: the last region flashed", tamper("/dst_foo.hex", 0x0015A00F),
       BurnOutcome::NotVerified, {"校验不一致:dst_foo.hex 0x0015A00F", kNotBurned}, {}, {}, "verify", "image-mismatch"},
      {"parameters' last byte tampered: the last region flashed", [tamper](FakeLine& l) {
         // The parameter image is flashed last, after the ID image, when parameters are on. The
         // helper's closure is called on the spot because this row also has to switch them on.
         l.params = true;
         tamper("/dst_q58_parameters.hex", 0x0015D85F)(l);
       }, BurnOutcome::NotVerified, {"校验不一致:dst_q58_parameters.hex 0x0015D85F", kNotBurned}, {}, {}, "verify",
       "image-mismatch"},
      {"chip identity all zero", chip(probe::ProbeStatus::Read, std::vector<std::uint8_t>(8, 0x00)), BurnOutcome::IdFailed,
       {"读取芯片ID失败:芯片ID无效"}, {kIdFailedBox}, {}, "chip", "invalid-identity"},
      {"chip identity all 0xFF", chip(probe::ProbeStatus::Read, std::vector<std::uint8_t>(8, 0xFF)), BurnOutcome::IdFailed,
       {"读取芯片ID失败:芯片ID无效"}, {kIdFailedBox}, {}, "chip", "invalid-identity"},
      // Not the box that sends the operator to the chip maker: what the driver said, or that it did not open.
      {"probe not open", chip(probe::ProbeStatus::NotOpen), BurnOutcome::IdFailed,
       {"读取芯片ID失败:调试器未打开"}, {"调试器未连接:the probe did not open"}, {}, "chip", "not-open"},
      {"driver not loadable", chip(probe::ProbeStatus::DriverNotLoadable), BurnOutcome::IdFailed,
       {"读取芯片ID失败:无法加载驱动"}, {"无法加载调试器驱动:libjlinkarm.so fake driver missing"}, {}, "chip",
       "driver-not-loadable"},
      {"chip read fails", chip(probe::ProbeStatus::ReadFailed), BurnOutcome::IdFailed,
       {"读取芯片ID失败:读取错误 -1"}, {kIdFailedBox}, {}, "chip", "read-failed"},
      // The server's codes in words: a refusal that pressing again cannot mend says what it is.
      {"ID refused: session", answer(FakeServer::Ok("E10")), BurnOutcome::IdFailed,
       {"序列号:100000", "错误代码:E10", "服务器拒绝:用户guest无效，请重新登录"},
       {"错误代码:E10\n服务器拒绝:用户guest无效，请重新登录"}, {}, "id", "refused"},
      {"ID refused: chip ID", answer(FakeServer::Ok("E11")), BurnOutcome::IdFailed,
       {"错误代码:E11", "服务器拒绝:芯片ID无效(0123456789ABCDEF0000)，请检查调试器与芯片的连接"},
       {"错误代码:E11\n服务器拒绝:芯片ID无效(0123456789ABCDEF0000)，请检查调试器与芯片的连接"}, {}, "id", "refused"},
      {"ID refused: serial", answer(FakeServer::Ok("E12")), BurnOutcome::IdFailed,
       {"序列号:100000", "错误代码:E12", "服务器拒绝:序列号100000格式无效"},
       {"错误代码:E12\n服务器拒绝:序列号100000格式无效"}, {}, "id", "refused"},
      {"ID refused with a code the server does not document", answer(FakeServer::Ok("E99")), BurnOutcome::IdFailed,
       {"序列号:100000", "错误代码:E99"}, {kIdFailedBox}, {}, "id", "refused"},
      {"ID error page", answer(FakeServer::Ok("<html>500 Internal Server Error</html>")), BurnOutcome::IdFailed,
       {"错误代码:<html>500 Internal Server Error</html>"}, {kIdFailedBox}, {}, "id", "refused"},
      {"ID request timed out", answer(timedOut), BurnOutcome::IdFailed, {"无法连接服务器:http://127.0.0.1:8058/ 连接超时"},
       {"无法连接服务器:http://127.0.0.1:8058/ 连接超时"}, {}, "id", "timed-out"},
      {"ID template without marker", [](FakeLine& l) {
         // The records are well-formed HEX with correct checksums, so what fails is the search for
         // the marker line and not the parsing. Two boxes follow: one naming the template file,
         // then the general one.
         WriteFile(l.folder.path() / "foo.hex", ":020000040015E5\r\n:10A0100031323334353637383930414243444546" "9E\r\n:00000001FF\r\n");
       }, BurnOutcome::IdFailed, {"序列号:100000"}, {"ID模板缺少标记行:@foo.hex", kIdFailedBox}, {}, "id", "template-without-marker"},
      {"parameters ticked without an image", [](FakeLine& l) { l.params = true; }, BurnOutcome::NotStarted, {},
       {"验配参数无效，请重新导入参数文件"}, {}, "image", "no-parameter-image"},
      {"firmware with a bad checksum", [](FakeLine& l) { l.server->files[kUrl] = ":020000040010EB\r\n:00000001FF\r\n"; },
       BurnOutcome::NotStarted, {}, {"HEX文件无效:Q58A.hex bad checksum in line 1: checksum 0xEB, expected 0xEA"}, {}, "image", "invalid-image"},
      {"firmware without data", [](FakeLine& l) { l.server->files[kUrl] = ":00000001FF\r\n"; },
       BurnOutcome::NotStarted, {}, {"HEX文件无效:Q58A.hex holds no data"}, {}, "image", "invalid-image"},
      {"firmware outside main flash", [](FakeLine& l) { l.server->files[kUrl] = Firmware(0x00160000, 1, 0x11); },
       BurnOutcome::NotStarted, {}, {"HEX文件无效:Q58A.hex holds data at 0x00160000 outside main flash (line 2)"}, {}, "image",
       "invalid-image"},
      {"firmware reaching into the ID page", [](FakeLine& l) { l.server->files[kUrl] = Firmware(0x00159FF0, 2, 0x11); },
       BurnOutcome::NotStarted, {}, {"HEX文件无效:dst_foo.hex shares flash page 0x0015A000 with Q58A.hex"}, {}, "image",
       "invalid-image"},
      {"product still not downloadable", [](FakeLine& l) { l.server->files.clear(); },
       BurnOutcome::NotStarted, {}, {"产品HEX文件下载失败:Q58A"}, {}, "image", "download-failed"},
  };
}

// Runs each row on a line of its own. The log is searched for the expected lines in order, while
// boxes and pauses must match exactly.
TEST(BurnSequence, EveryPathEndsAsItShould) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    FakeLine line;
    // The setup runs before the login because the login already downloads the product; a firmware
    // file swapped in later would not be the one the station holds. The "verified" row has no
    // setup, and calling an empty std::function would throw.
    if (row.setup) row.setup(line);
    auto station = line.Station();
    (void)station->OnLogin();
    station->SelectModel(0);
    if (line.params) {
      station->SetBurnParameters(true);
      // A row that expects no box gets its parameters imported here. The row that expects the "no
      // valid parameters" box must go without, so a new row with both params and expected boxes
      // would also find nothing imported.
      if (row.boxes.empty()) {
        ASSERT_TRUE(station->ImportParameters(line.folder.dir() + "Q57parameters.txt").written());
      }
    }
    // Boxes raised by the login or the import are not part of what the row describes.
    line.ui.boxes.clear();

    const station::BurnReport report = station->OnBurn();

    EXPECT_EQ(report.outcome, row.outcome);
    // Each search starts just past the previous hit, so a line listed three times must appear
    // three times, as with the three timeouts.
    auto next = line.ui.log.begin();
    for (const std::string& expected : row.lines) {
      next = std::find(next, line.ui.log.end(), expected);
      if (next == line.ui.log.end()) {
        ADD_FAILURE() << "missing or out of order: " << expected;  // and on with the next row
        break;
      }
      ++next;
    }
    Lines boxes;
    for (const auto& box : line.ui.boxes) boxes.push_back(box.text);
    Lines expectedBoxes;
    for (std::string box : row.boxes) {
      // The temporary folder differs from run to run, so box texts write "@" where the station's
      // folder belongs. The first "@" of a text is replaced.
      if (const auto at = box.find('@'); at != std::string::npos) box.replace(at, 1, line.folder.dir());
      expectedBoxes.push_back(box);
    }
    EXPECT_EQ(boxes, expectedBoxes);
    EXPECT_EQ(line.pauses, row.pauses);

    // The serial counts as used once all images are flashed, even if the check afterwards fails,
    // because the chip may already carry it. A burn that stops earlier leaves 100000 for the next
    // press.
    const bool flashedAll = row.outcome == BurnOutcome::Verified || row.outcome == BurnOutcome::NotVerified;
    EXPECT_EQ(station->serial(), flashedAll ? 100001 : 100000);
    EXPECT_EQ(report.nextSerial, station->serial());
    if (row.step) {
      // ASSERT ends the test here, because the lines below read through the optional.
      ASSERT_TRUE(report.failure.has_value());
      EXPECT_EQ(station::FailureStepCode(report.failure->step), std::string(row.step));
      EXPECT_STREQ(FailureCodeWord(report.failure->code), row.code);
      EXPECT_FALSE(report.failure->reason.empty());
    } else {
      // The streamed text is evaluated when the expectation fails, which is when there is a
      // failure to read, so the access does not touch an empty optional.
      EXPECT_FALSE(report.failure.has_value()) << FailureCodeWord(report.failure->code);
    }
    // Nothing reaches the probe before the images are known good, nor the loader before the ID.
    if (row.outcome == BurnOutcome::NotStarted) {
      EXPECT_EQ(line.probe->sessions, 0);
    }
    if (row.outcome == BurnOutcome::NotStarted || row.outcome == BurnOutcome::IdFailed) {
      EXPECT_TRUE(line.loader->jobs.empty());
    }
    if (row.step && std::string(row.step) == "chip") {
      // Without a chip identity there is nothing to ask an ID for, so no encode request goes out
      // and no serial is announced in the log.
      EXPECT_EQ(std::count_if(line.server->requests.begin(), line.server->requests.end(),
                              [](const std::string& r) { return r.starts_with("encode"); }),
                0);
      EXPECT_EQ(std::count(line.ui.log.begin(), line.ui.log.end(), "序列号:100000"), 0);
    }
  }
}

// A serial the server issued to another chip (E13) stays with that chip: the station says so,
// names the serial it takes next, and the next press takes it.
TEST(BurnSequence, ASerialTheServerGaveAnotherChipIsSkippedAndTheNextOneNamed) {
  // The station must skip the serial whether it proposed the number itself or the operator typed
  // it.
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed serial" : "proposed serial");
    FakeLine line;
    // The refusal hangs on the serial and not on the request count, so the second press succeeds
    // only if the station really sends another number.
    line.server->encodedId = [](const std::string&, const std::string& serial) {
      return serial == "100000" ? FakeServer::Ok("E13") : FakeServer::Ok("8DAA888AAA6B");
    };
    auto station = line.Station();
    (void)station->OnLogin();
    station->SelectModel(0);
    if (typed) station->SetSerial(100000);
    line.ui.boxes.clear();

    const station::BurnReport refused = station->OnBurn();
    EXPECT_EQ(refused.outcome, BurnOutcome::IdFailed);
    EXPECT_TRUE(refused.serialTakenElsewhere);
    // Unlike the other ID refusals, which keep 100000 for another try, E13 moves the serial on
    // although nothing was flashed; otherwise each further press would meet the same answer.
    EXPECT_EQ(refused.nextSerial, 100001);
    EXPECT_EQ(station->serial(), 100001);
    // Takes the last three log lines. The min() keeps the start inside the log when it holds
    // fewer, so a short log fails the comparison below instead of reading before its beginning.
    const Lines tail(line.ui.log.end() - std::min<std::ptrdiff_t>(3, std::ssize(line.ui.log)), line.ui.log.end());
    EXPECT_EQ(tail, (Lines{"错误代码:E13", "服务器拒绝:序列号100000已分配给另一芯片", "下次将使用序列号100001"}));
    ASSERT_EQ(line.ui.boxes.size(), 1u);
    EXPECT_EQ(line.ui.boxes[0].text, "错误代码:E13\n服务器拒绝:序列号100000已分配给另一芯片\n下次将使用序列号100001");

    // Nothing is typed between the two presses: 100001 has to come from the station itself.
    const station::BurnReport next = station->OnBurn();
    EXPECT_EQ(next.outcome, BurnOutcome::Verified);
    EXPECT_EQ(next.serial, 100001);
  }
}

TEST(BurnSequence, ReportCarriesAttemptsDigestAndReadBack) {
  FakeLine line;
  // One failed attempt gives the firmware two runs in the report, so failed attempts are shown to
  // be kept and not overwritten by the pass.
  line.loader->script["/Q58A.hex"] = {AttemptResult::LogEmpty};
  auto station = line.Station();
  (void)station->OnLogin();
  station->SelectModel(0);

  const station::BurnReport report = station->OnBurn();

  ASSERT_EQ(report.outcome, BurnOutcome::Verified);
  EXPECT_EQ(report.model, "Q58A");
  EXPECT_EQ(report.firmwareName, "Q58A.hex");
  // The size is that of the HEX text as downloaded, not of the 256 bytes it describes.
  EXPECT_EQ(report.firmwareSize, Firmware(0x00100000, 16, 0x11).size());
  EXPECT_EQ(report.firmwareSha256.size(), 64u);
  // The images are listed in flashing order, the firmware first and the ID image second.
  ASSERT_EQ(report.images.size(), 2u);
  ASSERT_EQ(report.images[0].runs.size(), 2u);
  EXPECT_EQ(report.images[0].runs[0].result, AttemptResult::LogEmpty);
  EXPECT_EQ(report.images[0].runs[1].result, AttemptResult::Passed);
  // Six bytes of encoded ID and then the six digits of the serial, 12 in all.
  EXPECT_EQ(report.readBack.size(), 12u);
  EXPECT_EQ(std::string(report.readBack.begin() + 6, report.readBack.end()), "100000");
  // The chip read, read again between the two images, and the whole flashed firmware read back
  // in the verification's one session.
  EXPECT_EQ(line.probe->sessions, 3);
}

// The front ends show the unit from the progress events: its chip once read, its serial once the
// chip is admitted with it, on every event from then on, the last (Done or Failed) included.
TEST(BurnSequence, ProgressCarriesTheUnitOnceItIsKnown) {
  struct Case {
    const char* name;
    std::function<void(FakeLine&)> setup;
    BurnOutcome outcome;
    // False when the probe gives no identity; the events must then stay without chip and serial to
    // the end.
    bool chipKnown;
  };
  const std::vector<Case> cases{
      {"verified", [](FakeLine&) {}, BurnOutcome::Verified, true},
      {"chip not read", [](FakeLine& l) { l.probe->status = probe::ProbeStatus::NotOpen; }, BurnOutcome::IdFailed, false},
      {"ID refused",
       [](FakeLine& l) { l.server->encodedId = [](const std::string&, const std::string&) { return FakeServer::Ok("E05"); }; },
       BurnOutcome::IdFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    c.setup(line);
    auto station = line.Station();
    (void)station->OnLogin();
    station->SelectModel(0);
    // A serial other than the starting 100000, so an event that carried the default instead of the
    // admitted number would show.
    station->SetSerial(123456);
    const station::BurnReport report = station->OnBurn();
    ASSERT_EQ(report.outcome, c.outcome);
    // At least two events, so that front() exists and the loop below has something to check.
    ASSERT_GE(line.ui.progress.size(), 2u);
    EXPECT_EQ(line.ui.progress.front().step, station::BurnStep::ReadingChip);
    EXPECT_EQ(line.ui.progress.front().chipId, "");
    EXPECT_EQ(line.ui.progress.front().serial, 0);
    // The first event is sent before the chip is read and has been checked above; from index 1 on
    // the chip is known or will not be. In the "ID refused" case the chip was admitted before the
    // server said no, so its events carry the serial as well.
    for (std::size_t i = 1; i < line.ui.progress.size(); ++i) {
      const station::ProgressEvent& e = line.ui.progress[i];
      SCOPED_TRACE(static_cast<int>(e.step));
      EXPECT_EQ(e.chipId, c.chipKnown ? report.chipId : "");
      EXPECT_EQ(e.serial, c.chipKnown ? 123456 : 0);
    }
    EXPECT_EQ(report.chipId.empty(), !c.chipKnown);
  }
}

TEST(BurnSequence, FailedDownloadIsFetchedAgainBeforeTheBurn) {
  FakeLine line;
  // Kept aside, since clearing the server's files would lose it and it is offered again further
  // down.
  const std::string firmware = line.server->files[kUrl];
  line.server->files.clear();
  // The old file holds 0x99 at the address where the real firmware has 0x11, so the byte on the
  // chip tells which of the two was burned.
  WriteFile(line.folder.path() / "Q58A.hex", Firmware(0x00100000, 1, 0x99));  // an older file
  auto station = line.Station();
  const station::LoginReport login = station->OnLogin();
  EXPECT_FALSE(login.complete());
  EXPECT_EQ(line.ui.log, Lines{"下载失败:Q58A"});
  station->SelectModel(0);
  // The download works again by the time of the burn, which must fetch the product anew and not
  // fall back on the file already in the folder.
  line.server->files[kUrl] = firmware;

  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  EXPECT_EQ(line.device->At(0x00100000), 0x11);
  // A successful fetch takes the product off the list of those whose download failed.
  EXPECT_TRUE(station->staleProducts().empty());
}

TEST(BurnSequence, TwoStationsBurnSideBySideInOneProcess) {
  // Each run keeps its state to itself: two stations on two threads share nothing mutable.
  constexpr int kUnits = 15;
  // Both arrays have their full size before a thread starts, and each thread touches its own index
  // alone, so no lock is needed.
  std::array<FakeLine, 2> lines;
  std::array<std::vector<BurnOutcome>, 2> outcomes;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < lines.size(); ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      auto station = lines[t].Station();
      (void)station->OnLogin();
      station->SelectModel(0);
      for (int u = 0; u < kUnits; ++u) {
        // A new chip for each unit; with the same one, the burn would count as a rework and keep
        // its serial.
        lines[t].device->chipId[7] = static_cast<std::uint8_t>(u + 1);
        lines[t].device->memory.clear();
        outcomes[t].push_back(station->OnBurn().outcome);
      }
    });
  }
  // Joined before the outcomes are read, so the checks run when both threads have finished
  // writing.
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < lines.size(); ++t) {
    EXPECT_EQ(outcomes[t], std::vector<BurnOutcome>(kUnits, BurnOutcome::Verified)) << "station " << t;
    // The 15 units take the serials 100000 to 100014, and the last chip still holds its digits:
    // offset 11 is '0' + 14 % 10, that is '4'.
    EXPECT_EQ(lines[t].device->At(0x0015A000 + 11), '0' + (kUnits - 1) % 10);
  }
}

// A product is stored as its name plus .hex, so one called foo or dst_foo would overwrite the ID
// template or the generated ID image, and a/b would leave the folder. Such entries are logged and
// left out, while their neighbours stay.
TEST(BurnSequence, ProductsNamedLikeStationFilesAreRefused) {
  FakeLine line;
  line.server->loginAnswer = "foo,http://x/a.hex|Q58A,http://x/b.hex|dst_foo,http://x/c.hex|q58_parameters,u|"
                             "dst_q58_parameters,u|a/b,u|Q58B,http://x/d.hex";
  auto station = line.Station();
  const station::LoginReport login = station->OnLogin();
  EXPECT_EQ(login.catalogue, (Lines{"Q58A", "Q58B"}));
  EXPECT_EQ(login.refusedNames, (Lines{"foo", "dst_foo", "q58_parameters", "dst_q58_parameters", "a/b"}));
  for (const char* name : {"foo", "dst_foo", "q58_parameters", "dst_q58_parameters", "a/b"}) {
    EXPECT_NE(std::find(line.ui.log.begin(), line.ui.log.end(), std::string("产品名无效:") + name), line.ui.log.end());
  }
  // Refusing a name has to come before fetching: the address given for foo must not show up among
  // the requests.
  EXPECT_EQ(std::count_if(line.server->requests.begin(), line.server->requests.end(),
                          [](const std::string& r) { return r.find("/a.hex") != std::string::npos; }),
            0);
}

}  // namespace
}  // namespace pelmo::test
