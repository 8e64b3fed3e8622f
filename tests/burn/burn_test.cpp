// One-click burn end to end: the station core against the trial server and the simulated line.
#include <openssl/hmac.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/trace.h"
#include "tests/burn/burn_line.h"
#include "tests/support/canned_http_server.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;
using Lines = std::vector<std::string>;

// The 16 bytes compared here are the six ID bytes, the serial as six ASCII digits and four 0xFF
// bytes, so offset 11 is the last serial digit.
constexpr std::uint32_t kIdArea = 0x0015A000;
constexpr const char* kBurned = "验证烧录的hex:已烧录!!!!";
constexpr const char* kNotBurned = "验证烧录的hex:疑似未烧录,请重试，或手工执行flashloader.exe";
constexpr const char* kIdFailedBox = "没有生成正确的ID信息，请重试或联系芯片厂家";

// What the trial server answers for this chip and serial: HMAC-SHA-256(secret, mac ":" serial),
// first six bytes.
std::vector<std::uint8_t> ServerId(const std::string& mac, const std::string& serial) {
  const std::string message = mac + ":" + serial;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The key must equal BurnLine::kSecret, which SetUp hands to the server with --secret, and 10 is
  // its length. If only one of them changes, every expected ID is wrong.
  HMAC(EVP_sha256(), "e2e-secret", 10, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       digest, &length);
  return {digest, digest + 6};
}

// Builds the whole ID area for comparison with a 16-byte read: 6 ID bytes, 6 serial digits, 4
// bytes of 0xFF. A serial of another length would no longer add up to 16. The chip ID carries the
// four zeros that the log shows after kChipId.
std::vector<std::uint8_t> ExpectedIdArea(const std::string& serial) {
  auto bytes = ServerId("0123456789ABCDEF0000", serial);
  for (char c : serial) bytes.push_back(static_cast<std::uint8_t>(c));
  bytes.insert(bytes.end(), 4, 0xFF);
  return bytes;
}

// The numbers of one block of the shipped sample parameter file, read without the station's code.
std::vector<std::uint8_t> SampleValues(const std::string& label) {
  std::ifstream in(std::string(PELMO_STATION_DIR) + "/Q57parameters.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto begin = text.find(label);
  if (begin == std::string::npos) return {};
  // Takes the text from behind the label up to the next double quote. Extraction stops at the
  // first thing that is not a whitespace-separated integer, so callers check for 100 values before
  // they index into the result.
  std::istringstream numbers(text.substr(begin + label.size(), text.find('"', begin) - begin - label.size()));
  std::vector<std::uint8_t> values;
  for (int v = 0; numbers >> v;) values.push_back(static_cast<std::uint8_t>(v));
  return values;
}

TEST_F(BurnLine, FullBurnFlashesEveryImageAndAdvancesTheSerial) {
  // Both passes share one device, folder and record, so the second meets a chip that is already
  // recorded. Each pass builds a new station, which starts again at the same serial; that is why
  // the earlier record is expected to name this pass's serial.
  for (const bool withParameters : {false, true}) {
    SCOPED_TRACE(withParameters ? "with parameters" : "without parameters");
    auto station = LoggedInStation();
    if (withParameters) {
      ASSERT_TRUE(station->ImportParameters(stationDir + "Q57parameters.txt").written());
    }
    station->SetBurnParameters(withParameters);
    // Read before the burn, because a verified burn moves the station on to the next serial.
    const int serial = station->serial();
    const std::string serialText = std::to_string(serial);

    const auto report = station->OnBurn();

    // The second burn reworks the first one's chip: the record says so in one line.
    Lines expected{"CHIP ID:0123456789ABCDEF0000"};
    if (withParameters) {
      // Only the start of the rework line and its serial are checked. The actual line is then
      // copied into the expected list, so the comparison of the whole log still fixes its
      // position.
      ASSERT_GE(ui.log.size(), 2u);
      EXPECT_EQ(ui.log[1].rfind("该芯片已于", 0), 0u) << ui.log[1];
      EXPECT_NE(ui.log[1].find("烧录，序列号" + serialText), std::string::npos) << ui.log[1];
      expected.push_back(ui.log[1]);
    }
    expected.insert(expected.end(),
                    {"序列号:" + serialText, "dst_foo.hex 已经生成", "烧录:Q58A.hex...", "烧录:dst_foo.hex..."});
    if (withParameters) expected.push_back("烧录:dst_q58_parameters.hex...");
    expected.push_back(kBurned);
    EXPECT_EQ(ui.log, expected);
    EXPECT_EQ(report.outcome, BurnOutcome::Verified);
    EXPECT_EQ(station->serial(), serial + 1);
    EXPECT_EQ(ui.serials.back(), serial + 1);
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_TRUE(pauses.empty());

    // Reads the simulated memory directly, so the result does not rest on the station's own
    // verdict. The value 0x11 is the fill byte of Q58A.hex, the first model.
    EXPECT_EQ(ReadDevice(kIdArea, 16), ExpectedIdArea(serialText));
    EXPECT_EQ(ReadDevice(0x00100000, 4), (std::vector<std::uint8_t>(4, 0x11)));
    if (withParameters) {
      // Block 0 starts at 0x0015B000 and block 5 at 0x0015D800: the device holds the sample
      // file's values, read here from the file itself.
      const auto block0 = SampleValues("mem0:");
      const auto block5 = SampleValues("mem5:");
      ASSERT_EQ(block0.size(), 100u);
      ASSERT_EQ(block5.size(), 100u);
      EXPECT_EQ(ReadDevice(0x0015B000, 16), std::vector<std::uint8_t>(block0.begin(), block0.begin() + 16));
      // Offset 0x50 is 80, so 0x0015D850 must hold values 80 to 95 of block 5. Reading inside the
      // block also catches data that was shifted or cut short.
      EXPECT_EQ(ReadDevice(0x0015D850, 16), std::vector<std::uint8_t>(block5.begin() + 80, block5.begin() + 96));
    }
  }
}

TEST_F(BurnLine, ProgressEventsComeInTheDocumentedOrder) {
  auto station = LoggedInStation();
  // The first run for dst_foo.hex leaves a marker beside the log, writes "Error" to the log and
  // exits with 0 without flashing. The second run finds the marker and goes on to the simulated
  // batch file, so exactly one retry is needed.
  WrapBatchFile("case \"$1\" in *dst_foo.hex) [ -e \"$2.once\" ] || { touch \"$2.once\"; echo Error > \"$2\"; exit 0; } ;; esac");
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);

  using station::BurnStep;
  struct Seen {
    BurnStep step;
    int image;
    int attempt;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Two images are expected, the firmware and the ID image, since parameters are not switched on
  // here.
  for (const auto& e : ui.progress) {
    seen.push_back({e.step, e.image, e.attempt});
    EXPECT_EQ(e.imageCount, 2);
  }
  // Image and attempt count from 1 and are 0 outside flashing and pausing. The pause carries the
  // number of the attempt it leads to, so after attempt 1 fails it reports 2.
  const std::vector<Seen> expected{
      {BurnStep::ReadingChip, 0, 0}, {BurnStep::RequestingId, 0, 0}, {BurnStep::WritingImage, 0, 0},
      {BurnStep::Flashing, 1, 1},    {BurnStep::Flashing, 2, 1},     {BurnStep::Pausing, 2, 2},
      {BurnStep::Flashing, 2, 2},    {BurnStep::Verifying, 0, 0},    {BurnStep::Done, 0, 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(ui.progress.back().verified);
  // Entry 5 is the pause, and 3000 ms is the first delay in the RetryPolicy of MakeStation. The
  // test does not wait for it, because the pause callback only records.
  EXPECT_EQ(ui.progress[5].pauseMs, 3000);
}

TEST_F(BurnLine, UnknownSessionIsRefusedByTheServer) {
  auto station = LoggedInStation();
  // Replaced after the login, so the catalogue and the selected model stay and the refusal comes
  // during the burn.
  station->SetCredentials("nobody", "x");
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::IdFailed);
  // The trial server's code for an unknown session, then what it means and what to do.
  ASSERT_GE(ui.log.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(ui.log.end() - 2, ui.log.end()),
            (std::vector<std::string>{"错误代码:E10", "服务器拒绝:用户nobody无效，请重新登录"}));
}

TEST_F(BurnLine, NoProbeStopsBeforeTheServerIsAsked) {
  auto station = LoggedInStation();
  setenv("PELMO_SIM_PROBE_ABSENT", "1", 1);
  const auto report = station->OnBurn();
  EXPECT_EQ(report.outcome, BurnOutcome::IdFailed);
  // The whole log is compared: a serial line after the failed chip read would fail the test.
  EXPECT_EQ(ui.log, Lines{"读取芯片ID失败:调试器未打开"});
  // The driver's own words, not the box that sends the operator to the chip maker.
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "调试器未连接:No probe connected (PELMO_SIM_PROBE_ABSENT=1)");
}

TEST_F(BurnLine, MissingIdTemplateIsReportedAndNothingFlashed) {
  auto station = LoggedInStation();
  std::filesystem::remove(stationDir + "foo.hex");
  const auto report = station->OnBurn();
  EXPECT_EQ(report.outcome, BurnOutcome::IdFailed);
  // The order matters: first the box naming the file that could not be opened, then the general ID
  // failure.
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_TRUE(ui.boxes[0].applicationWide);
  EXPECT_EQ(ui.boxes[0].text, "打开文件失败:" + stationDir + "foo.hex");
  EXPECT_EQ(ui.boxes[1].text, kIdFailedBox);
  EXPECT_FALSE(std::filesystem::exists(stationDir + "dst_foo.hex"));
  // Q58A.hex would be flashed first, so the absence of its loader log shows that flashing had not
  // begun.
  EXPECT_FALSE(std::filesystem::exists(stationDir + "logs/Q58A.log"));
}

TEST_F(BurnLine, TamperedIdAreaIsReportedNotBurnedAndTheSerialStillAdvances) {
  // Byte 11 is the last serial digit: a device carrying another device's serial must not pass.
  for (const int tampered : {0, 9, 11}) {
    SCOPED_TRACE("tampered byte " + std::to_string(tampered));
    // Moves the simulated batch file aside and makes the new pelmo.sh executable. The text is
    // replaced next, because the wrapper runs its extra commands before flashing and the tampering
    // has to come after it.
    WrapBatchFile("");
    WriteFile(stationDir + "pelmo.sh",
              "#!/bin/sh\n\"$(dirname \"$0\")/pelmo-sim.sh\" \"$1\" \"$2\"\n"
              "case \"$1\" in *dst_foo.hex) \"$(dirname \"$0\")/sim/pelmo-sim\" write \"$PELMO_SIM_TARGET\" " +
                  std::to_string(kIdArea + tampered) + " 2A ;; esac\n");
    auto station = LoggedInStation();
    const auto report = station->OnBurn();
    EXPECT_EQ(report.outcome, BurnOutcome::NotVerified);
    EXPECT_EQ(ui.log.back(), kNotBurned);
    EXPECT_EQ(station->serial(), 100001);
    // Puts the simulated batch file back for the next pass. Without this, WrapBatchFile would
    // rename the tampering script to pelmo-sim.sh, which would then call itself.
    std::filesystem::rename(stationDir + "pelmo-sim.sh", stationDir + "pelmo.sh");
  }
}

TEST_F(BurnLine, SerialOutOfRangeStopsBeforeAnything) {
  // One below the lowest serial, one above the highest, and a negative number.
  for (const int serial : {99999, 1000000, -5}) {
    SCOPED_TRACE(serial);
    auto station = LoggedInStation();
    // Seeded to show that a refused serial still clears the log, unlike a missing model in the
    // next test. The boxes are emptied because the passes share one ui.
    ui.log = {"earlier line"};
    ui.boxes.clear();
    station->SetSerial(serial);
    const auto report = station->OnBurn();
    EXPECT_EQ(report.outcome, BurnOutcome::NotStarted);
    EXPECT_TRUE(ui.log.empty());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "请输入一个 100000 至 999999 之间的整数。");
    EXPECT_EQ(ui.boxes[0].icon, station::BoxIcon::Warning);
    EXPECT_FALSE(std::filesystem::exists(stationDir + "dst_foo.hex"));
    // A refused serial is neither corrected nor advanced.
    EXPECT_EQ(station->serial(), serial);
  }
}

TEST_F(BurnLine, NoModelSelectedLeavesTheLogAlone) {
  auto station = MakeStation();  // no login: an empty catalogue
  ui.log = {"earlier line"};
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::NotStarted);
  EXPECT_EQ(ui.log, Lines{"earlier line"});
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "没有选中HEX文件");
}

TEST(TestCommand, ConvertsTheAnswerIntoTheTestRecord) {
  struct Case {
    std::string answer;
    bool converted;
    bool holdsId;
    std::string line;  // expected "LINE is" trace; empty when none
  };
  // In "12345" the odd last digit becomes a byte of its own, giving 12 34 05, padded with zeros to
  // six bytes. Their sum is 0x4B, and the checksum is its two's complement, 0xB5. Twelve zeros sum
  // to 0, so that record is 42 zeros throughout. An answer starting with E is logged as an error
  // code and not converted.
  const Case cases[] = {
      {"000000000000", true, true, "LINE is :" + std::string(42, '0') + "\n"},
      {"12345", true, false, "LINE is :00000000123405000000" + std::string(20, '0') + "B5\n"},
      {"E012", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CannedHttpServer server({{"/webq57_encodeid.php", c.answer}});
    std::vector<std::string> trace;
    platform::SetTraceSink([&](std::string_view s) { trace.emplace_back(s); });
    RecordingUi ui;
    station::StationOptions options;
    options.settings.serverBaseUrl = server.baseUrl();
    station::Station station(options, ui);

    const station::TestReport report = station.OnTest();
    EXPECT_EQ(report.converted, c.converted);
    EXPECT_EQ(report.holdsId, c.holdsId);
    // The sink refers to this pass's local trace, so it must be removed before the pass ends.
    platform::SetTraceSink({});

    Lines expected{"CHIP ID:07FE0304050607080000", "序列号:010000"};
    if (!c.converted) expected.push_back("错误代码:" + c.answer);
    EXPECT_EQ(ui.log, expected);
    const bool traced = std::find(trace.begin(), trace.end(), c.line) != trace.end();
    EXPECT_EQ(traced, c.converted);
  }
}

}  // namespace
}  // namespace pelmo::test
