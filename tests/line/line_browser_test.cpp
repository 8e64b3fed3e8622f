// The dashboard's pages in a real browser (headless chromium): the line page draws its tiles
// and chart without a console error and shows a burn made meanwhile within 5 s, the unit page
// lists the unit's loader runs, and the English pages carry no Chinese text of their own. On a
// supervisor's 1920-wide screen the strip says what the record holds, an idle lane and a stopped
// station differ, names come from the stations' heartbeats and the tiles fill the width.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include "record/identity.h"
#include "tests/line/line_fixture.h"
#include "tests/support/web_driver.h"

namespace pelmo::test {
namespace {

class LineBrowser : public LineDashboard<StationFileRecord> {};

// Console entries of level SEVERE (errors, failed loads) in chromedriver's log answer.
bool HasConsoleError(const std::string& log) { return log.find("\"SEVERE\"") != std::string::npos; }

TEST_F(LineBrowser, PagesRenderUpdateAndSpeakEnglish) {
  ASSERT_EQ(BurnUnit("00000000000000A1", 100001), 0);
  StartDashboard();
  ASSERT_NE(port, 0) << address;
  WebDriver browser;
  ASSERT_TRUE(browser.ok()) << browser.error();

  ASSERT_TRUE(browser.Go(address));
  EXPECT_TRUE(browser.WaitFor("return document.querySelectorAll('.tile').length === 1 && "
                              "typeof Chart !== 'undefined' && Chart.getChart('today') !== undefined;",
                              std::chrono::seconds(10)))
      << browser.Run("return document.body.innerHTML;");
  EXPECT_NE(browser.Text("return document.querySelector('.tile').innerText;").value_or("").find("100001"), std::string::npos);

  // A burn made now shows on the open page within 5 s of its end.
  ASSERT_EQ(BurnUnit("00000000000000C3", 100002), 0);
  const auto burned = std::chrono::steady_clock::now();
  EXPECT_TRUE(browser.WaitFor("return document.querySelector('.tile').innerText.includes('100002');", std::chrono::seconds(5)));
  EXPECT_LE(std::chrono::steady_clock::now() - burned, std::chrono::seconds(5));
  const std::string log = browser.ConsoleLog();
  EXPECT_FALSE(HasConsoleError(log)) << log;

  // The unit page: one row per loader run of the record.
  ASSERT_TRUE(browser.Go(address + "units/100001"));
  const std::string runs = backend.Sql("SELECT count(*) FROM attempts WHERE burn_uuid IN (SELECT uuid FROM burns WHERE serial = 100001)");
  EXPECT_EQ(browser.Text("return String(document.querySelectorAll('tr.attempt').length);").value_or("") + "\n", runs);

  // English pages: no CJK character in what they show (the record's own data here is ASCII).
  for (const char* page : {"", "production", "failures", "serials", "units/100001"}) {
    ASSERT_TRUE(browser.Go(address + page + "?lang=en"));
    EXPECT_EQ(browser.Run("return /[\\u3000-\\u9fff\\uff00-\\uffef]/.test(document.title + document.body.innerText + "
                          "Array.from(document.querySelectorAll('input,button')).map(e => e.placeholder + e.value).join(''));"),
              "{\"value\":false}")
        << page << ": " << browser.Text("return document.body.innerText;").value_or("");
    EXPECT_TRUE(browser.WaitFor("return document.readyState === 'complete';", std::chrono::seconds(5)));
    const std::string pageLog = browser.ConsoleLog();
    EXPECT_FALSE(HasConsoleError(pageLog)) << page << ": " << pageLog;
  }
}


TEST_F(LineBrowser, StripAndIdleLanesOnASupervisorsScreen) {
  // The station's own name; its heartbeat (written by the burn of the command line) carries it.
  std::ofstream(stationDir + "pelmo.toml", std::ios::app) << "[station]\nname = \"东线 1\"\n";
  ASSERT_EQ(BurnUnit("00000000000000A1", 100001), 0);
  const std::string station = backend.Sql("SELECT station FROM burns");
  EXPECT_EQ(backend.Sql("SELECT station FROM station_heartbeats"), station);
  EXPECT_EQ(backend.Sql("SELECT name FROM station_heartbeats"), "东线 1\n");

  // Its lane finished its unit 5 minutes ago while the station still runs: idle. A second
  // station verified chip B, then had an ID failure without a chip, and stopped 10 minutes ago.
  const auto now = std::chrono::system_clock::now();
  const auto at = [&](std::chrono::seconds ago) { return record::FormatLocalTime(now - ago); };
  (void)backend.Sql("UPDATE burns SET started_at = '" + at(std::chrono::seconds(330)) + "', ended_at = '" + at(std::chrono::seconds(300)) +
              "'; UPDATE station_heartbeats SET beat_at = '" + at(std::chrono::seconds(0)) + "'");
  {
    auto opened = record::Open(backend.location());
    ASSERT_TRUE(opened.ok()) << opened.error;
    auto& rec = *opened.value;
    for (const auto& [chip, outcome, ago] : {std::tuple{"0000000000000000000B", record::Outcome::Verified, 700},
                                             std::tuple{"", record::Outcome::IdFailed, 660}}) {
      auto row = NewBurn("other:/var/lib/pelmo-station/", 100100 + ago, at(std::chrono::seconds(ago)));
      ASSERT_TRUE(rec.BeginBurn(row).ok());
      auto done = Finished(row, outcome, chip, "", outcome == record::Outcome::Verified);
      done.endedAt = at(std::chrono::seconds(ago - 20));
      ASSERT_TRUE(rec.FinishBurn(done).ok());
    }
    ASSERT_TRUE(rec.Beat({"other:/var/lib/pelmo-station/", "西线", {""}, at(std::chrono::seconds(630)), "1"}).ok());
  }
  // What the strip must say, from the record: units verified today and in the last hour, and the
  // first presses of today (A1 and B verified, the chipless ID failure a unit that did not pass).
  const std::string today = record::LocalDate(now);
  const std::string verifiedToday =
      backend.Sql("SELECT count(*) FROM burns WHERE outcome = 'verified' AND started_at >= '" + today + "'");
  long units = 0;
  long passed = 0;
  for (const auto& [ago, pass] : {std::pair{330, true}, std::pair{700, true}, std::pair{660, false}}) {
    if (record::LocalDate(now - std::chrono::seconds(ago)) != today) continue;
    ++units;
    passed += pass ? 1 : 0;
  }

  StartDashboard({"--target-per-hour", "10"});
  ASSERT_NE(port, 0) << address;
  WebDriver browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.Resize(1920, 1080));
  ASSERT_TRUE(browser.Go(address + "?lang=zh"));
  ASSERT_TRUE(browser.WaitFor("return document.querySelectorAll('.tile').length === 2;", std::chrono::seconds(10)))
      << browser.Run("return document.body.innerHTML;");
  if (const char* shot = std::getenv("PELMO_LINE_SCREENSHOT")) std::ofstream(shot) << browser.Screenshot();

  // The strip.
  EXPECT_EQ(browser.Text("return document.getElementById('units-today').innerText;").value_or("") + "\n", verifiedToday);
  EXPECT_EQ(browser.Text("return document.getElementById('units-hour').innerText;"), "2");
  char fpy[16];
  std::snprintf(fpy, sizeof fpy, "%.1f%%", units ? 100.0 * static_cast<double>(passed) / static_cast<double>(units) : 0.0);
  EXPECT_EQ(browser.Text("return document.getElementById('fpy').innerText;"), units ? std::string(fpy) : "–");
  EXPECT_NE(browser.Text("return document.getElementById('target').innerText;").value_or("").find("10 与目标相差 -8"), std::string::npos)
      << browser.Text("return document.getElementById('target').innerText;").value_or("");
  EXPECT_NE(browser.Text("return document.getElementById('definition').innerText;").value_or("").find("直通率 = 首次烧录即验证通过的产品数"),
            std::string::npos);

  // The idle lane in grey with its minutes, the stopped station without data, both by name.
  const auto tile = [&](const std::string& state, const std::string& what) {
    return browser.Text("const t = document.querySelector('.tile[data-state=\"" + state + "\"]'); return t ? " + what + " : '';")
        .value_or("");
  };
  EXPECT_EQ(tile("idle", "t.querySelector('.state').innerText"), "空闲 5 分钟");
  EXPECT_EQ(tile("idle", "getComputedStyle(t).borderLeftColor"), "rgb(158, 158, 158)");
  EXPECT_EQ(tile("idle", "t.querySelector('h3').innerText"), "东线 1 · 通道 1");
  EXPECT_EQ(tile("no-data", "t.querySelector('.state').innerText"), "无数据");
  EXPECT_EQ(tile("no-data", "t.querySelector('h3').innerText"), "西线 · 通道 1");

  // Chip IDs on one line; the tiles take the width of the screen, not a column of it.
  EXPECT_EQ(browser.Run("return Array.from(document.querySelectorAll('.tile dd.chip')).filter(d => d.textContent).every(d => { "
                        "const r = document.createRange(); r.selectNodeContents(d); return r.getClientRects().length === 1; });"),
            "{\"value\":true}");
  EXPECT_EQ(browser.Run("const box = document.getElementById('tiles').getBoundingClientRect(); "
                        "const used = Array.from(document.querySelectorAll('.tile')).reduce((s, t) => s + t.getBoundingClientRect().width, 0); "
                        "return box.width > 1800 && used > 0.9 * box.width;"),
            "{\"value\":true}")
      << browser.Run("return [document.getElementById('tiles').getBoundingClientRect().width, "
                     "Array.from(document.querySelectorAll('.tile')).map(t => t.getBoundingClientRect().width)];");
  const std::string log = browser.ConsoleLog();
  EXPECT_FALSE(HasConsoleError(log)) << log;
}

}  // namespace
}  // namespace pelmo::test
