// One-click burn end to end: the station core against the trial server and the simulated line.
#include <openssl/hmac.h>

#include <optional>

#include <gtest/gtest.h>

#include "platform/trace.h"
#include "tests/burn/burn_line.h"
#include "tests/support/canned_http_server.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;
using Lines = std::vector<std::string>;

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
  HMAC(EVP_sha256(), "e2e-secret", 10, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       digest, &length);
  return {digest, digest + 6};
}

std::vector<std::uint8_t> ExpectedIdArea(const std::string& serial) {
  auto bytes = ServerId("0123456789ABCDEF0000", serial);
  for (char c : serial) bytes.push_back(static_cast<std::uint8_t>(c));
  bytes.insert(bytes.end(), 4, 0xFF);
  return bytes;
}

TEST_F(BurnLine, FullBurnFlashesEveryImageAndAdvancesTheSerial) {
  for (const bool withParameters : {false, true}) {
    SCOPED_TRACE(withParameters ? "with parameters" : "without parameters");
    auto station = LoggedInStation();
    if (withParameters) {
      ASSERT_TRUE(station->ImportParameters(stationDir + "Q57parameters.txt"));
    }
    station->SetBurnParameters(withParameters);
    const int serial = station->serial();
    const std::string serialText = std::to_string(serial);

    const auto report = station->OnBurn();

    Lines expected{"CHIP ID:0123456789ABCDEF0000", "序列号:" + serialText, "dst_foo.hex 已经生成",
                   "烧录:Q58A.hex...", "烧录:dst_foo.hex..."};
    if (withParameters) expected.push_back("烧录:dst_q58_parameters.hex...");
    expected.push_back(kBurned);
    EXPECT_EQ(ui.log, expected);
    EXPECT_EQ(report.outcome, BurnOutcome::Verified);
    EXPECT_EQ(station->serial(), serial + 1);
    EXPECT_EQ(ui.serials.back(), serial + 1);
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_TRUE(pauses.empty());

    EXPECT_EQ(ReadDevice(kIdArea, 16), ExpectedIdArea(serialText));
    EXPECT_EQ(ReadDevice(0x00100000, 4), (std::vector<std::uint8_t>(4, 0x11)));
    if (withParameters) {
      // Block 0 starts at 0x0015B000 and block 5 at 0x0015D800; both hold written values, not
      // the template's erased fill.
      EXPECT_NE(ReadDevice(0x0015B000, 16), std::vector<std::uint8_t>(16, 0xFF));
      EXPECT_NE(ReadDevice(0x0015D850, 16), std::vector<std::uint8_t>(16, 0xFF));
    }
  }
}

TEST_F(BurnLine, ProgressEventsComeInTheDocumentedOrder) {
  auto station = LoggedInStation();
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
  for (const auto& e : ui.progress) {
    seen.push_back({e.step, e.image, e.attempt});
    EXPECT_EQ(e.imageCount, 2);
  }
  const std::vector<Seen> expected{
      {BurnStep::ReadingChip, 0, 0}, {BurnStep::RequestingId, 0, 0}, {BurnStep::WritingImage, 0, 0},
      {BurnStep::Flashing, 1, 1},    {BurnStep::Flashing, 2, 1},     {BurnStep::Pausing, 2, 2},
      {BurnStep::Flashing, 2, 2},    {BurnStep::Verifying, 0, 0},    {BurnStep::Done, 0, 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(ui.progress.back().verified);
  EXPECT_EQ(ui.progress[5].pauseMs, 3000);
}

TEST_F(BurnLine, AnImageFailingIsRetriedTwiceThenTheBurnStops) {
  const char* images[] = {"Q58A.hex", "dst_foo.hex", "dst_q58_parameters.hex"};
  WrapBatchFile(
      "n=$(cat \"$(dirname \"$0\")/fail-count\" 2>/dev/null || echo 0)\n"
      "case \"$1\" in *\"$(cat \"$(dirname \"$0\")/fail-image\")\") if [ \"$n\" -gt 0 ]; then\n"
      "  echo $((n-1)) > \"$(dirname \"$0\")/fail-count\"; mkdir -p \"$(dirname \"$2\")\"; echo 'Error: injected' > \"$2\"; exit 0\n"
      "fi ;; esac");
  for (int image = 0; image < 3; ++image) {
    for (int failures = 1; failures <= 3; ++failures) {
      SCOPED_TRACE(std::string(images[image]) + " failing " + std::to_string(failures) + " times");
      WriteFile(stationDir + "fail-image", std::string("/") + images[image]);
      WriteFile(stationDir + "fail-count", std::to_string(failures));
      auto station = LoggedInStation();
      ASSERT_TRUE(station->ImportParameters(stationDir + "Q57parameters.txt"));
      station->SetBurnParameters(true);
      pauses.clear();

      const auto report = station->OnBurn();

      const std::string start = std::string("烧录:") + images[image] + "...";
      Lines attempts;
      for (const auto& line : ui.log) {
        if (line == start || line.rfind("重试[", 0) == 0 || line == "烧录失败") attempts.push_back(line);
      }
      Lines expected{start};
      for (int f = 1; f <= std::min(failures, 2); ++f) {
        expected.insert(expected.end(), {"烧录失败", "重试[" + std::to_string(f) + "]", start});
      }
      if (failures == 3) expected.push_back("烧录失败");
      EXPECT_EQ(attempts, expected);
      const std::vector<int> expectedPauses =
          failures == 1 ? std::vector<int>{3000} : std::vector<int>{3000, 6000};
      EXPECT_EQ(pauses, expectedPauses);

      if (failures == 3) {
        EXPECT_EQ(report.outcome, BurnOutcome::FlashFailed);
        EXPECT_EQ(ui.log.back(), "本次烧录失败，请重试");
        EXPECT_EQ(station->serial(), 100000);
        for (int later = image + 1; later < 3; ++later) {
          EXPECT_EQ(std::count(ui.log.begin(), ui.log.end(), std::string("烧录:") + images[later] + "..."), 0);
        }
      } else {
        EXPECT_EQ(report.outcome, BurnOutcome::Verified);
        EXPECT_EQ(ui.log.back(), kBurned);
        EXPECT_EQ(station->serial(), 100001);
      }
    }
  }
}

TEST_F(BurnLine, AnUnusableEncodedIdFlashesNothing) {
  const std::string errorPage = "<html><body>500 Internal Server Error</body></html>";
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // nullopt: the server drops the request
    std::string user = "guest";
  };
  const Case cases[] = {
      {"no reply", std::nullopt},
      {"short error code", "E03"},
      {"error page", errorPage},
      {"hex digits too few", "0123456789A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttpServer::Answers answers{{"/webq57_checkburn_form.php", "Q58A," + settings.serverBaseUrl + "products/Q58A.hex"}};
    if (c.answer) answers["/webq57_encodeid.php"] = *c.answer;
    CannedHttpServer server(answers);
    const std::string trialServer = settings.serverBaseUrl;
    settings.serverBaseUrl = server.baseUrl();
    auto station = LoggedInStation();
    settings.serverBaseUrl = trialServer;
    ASSERT_EQ(station->productList().size(), 1u);
    ui.boxes.clear();
    const auto before = ReadDevice(kIdArea, 16);

    const auto report = station->OnBurn();

    EXPECT_EQ(report.outcome, BurnOutcome::IdFailed);
    ASSERT_FALSE(ui.log.empty());
    EXPECT_EQ(ui.log.back(), "错误代码:" + c.answer.value_or(""));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, kIdFailedBox);
    EXPECT_EQ(ReadDevice(kIdArea, 16), before);
    EXPECT_FALSE(std::filesystem::exists(stationDir + "logs/Q58A.log"));
    EXPECT_EQ(station->serial(), 100000);
  }
}

TEST_F(BurnLine, UnknownSessionIsRefusedByTheServer) {
  auto station = LoggedInStation();
  station->SetCredentials("nobody", "x");
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::IdFailed);
  ASSERT_FALSE(ui.log.empty());
  EXPECT_EQ(ui.log.back().rfind("错误代码:", 0), 0u);
  EXPECT_LT(ui.log.back().size(), std::string("错误代码:").size() + 5);
}

TEST_F(BurnLine, NoProbeGivesNoChipIdAndNoBurn) {
  auto station = LoggedInStation();
  setenv("PELMO_SIM_PROBE_ABSENT", "1", 1);
  const auto report = station->OnBurn();
  EXPECT_EQ(report.outcome, BurnOutcome::IdFailed);
  ASSERT_FALSE(ui.log.empty());
  EXPECT_EQ(ui.log.front(), "序列号:100000");
  EXPECT_EQ(ui.log.back().rfind("错误代码:", 0), 0u);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, kIdFailedBox);
}

TEST_F(BurnLine, MissingIdTemplateIsReportedAndNothingFlashed) {
  auto station = LoggedInStation();
  std::filesystem::remove(stationDir + "foo.hex");
  const auto report = station->OnBurn();
  EXPECT_EQ(report.outcome, BurnOutcome::IdFailed);
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_TRUE(ui.boxes[0].applicationWide);
  EXPECT_EQ(ui.boxes[0].text, "打开文件失败:" + stationDir + "foo.hex");
  EXPECT_EQ(ui.boxes[1].text, kIdFailedBox);
  EXPECT_FALSE(std::filesystem::exists(stationDir + "dst_foo.hex"));
  EXPECT_FALSE(std::filesystem::exists(stationDir + "logs/Q58A.log"));
}

TEST_F(BurnLine, TamperedIdAreaIsReportedNotBurnedAndTheSerialStillAdvances) {
  // Byte 11 is the last serial digit: a device carrying another device's serial must not pass.
  for (const int tampered : {0, 9, 11}) {
    SCOPED_TRACE("tampered byte " + std::to_string(tampered));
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
    std::filesystem::rename(stationDir + "pelmo-sim.sh", stationDir + "pelmo.sh");
  }
}

TEST_F(BurnLine, SerialOutOfRangeStopsBeforeAnything) {
  for (const int serial : {99999, 1000000, -5}) {
    SCOPED_TRACE(serial);
    auto station = LoggedInStation();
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
    std::string line;  // expected "LINE is" trace; empty when none
  };
  const Case cases[] = {
      {"000000000000", true, "LINE is :" + std::string(42, '0') + "\n"},
      {"12345", true, "LINE is :00000000123405000000" + std::string(20, '0') + "B5\n"},
      {"E012", false, ""},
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

    EXPECT_EQ(station.OnTest(), c.converted);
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
