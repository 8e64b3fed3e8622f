// The dashboard's pages in a real browser (headless chromium): the line page draws its tiles
// and chart without a console error and shows a burn made meanwhile within 5 s, the unit page
// lists the unit's loader runs, and the English pages carry no Chinese text of their own.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelmo::test
