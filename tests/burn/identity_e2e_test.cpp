// A unit's identity end to end on the simulated line, with the trial server as the judge: it
// refuses a serial already issued to another chip ("E13"), so a station that hands one serial to
// two chips fails here.
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record/record.h"
#include "tests/burn/burn_line.h"
#include "tests/record/record_fixture.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;

class IdentityLine : public BurnLine {
 protected:
  /// The batch file: the simulated one, with `after` (shell text, $1 = HEX path, $2 = log path)
  /// run when it passed.
  void BatchFileThen(const std::string& after) {
    if (!std::filesystem::exists(stationDir + "pelmo-sim.sh")) WrapBatchFile("");
    WriteFile(stationDir + "pelmo.sh",
              "#!/bin/sh\n\"$(dirname \"$0\")/pelmo-sim.sh\" \"$1\" \"$2\" || exit 1\n" + after + "\n");
  }
  /// A fresh unit with its own chip on the probe.
  void NextUnit(const std::string& chip) {
    device = stationDir + "../unit-" + chip + ".bin";
    ASSERT_TRUE(NewSimDevice(device, chip));
    m_env.Set("PELMO_SIM_TARGET", device);
  }
  std::string RecordFile() const { return stationDir + "pelmo-records.sqlite"; }

  ScopedEnv m_env;
};

// The loader programs the ID image and then fails (a reset step after programming), three times:
// the unit holds its ID, the serial is bound to it, and the next unit gets the next free serial
// without the server ever refusing one.
TEST_F(IdentityLine, ABatchFileFailingAfterProgrammingNeverLeavesItsSerialToTheNextUnit) {
  BatchFileThen("case \"$1\" in *dst_foo.hex) echo \"Error: reset after programming failed\" >> \"$2\"; exit 1;; esac");
  auto station = LoggedInStation();
  station->SetSerial(100000);
  const auto first = station->OnBurn();
  ASSERT_EQ(first.outcome, BurnOutcome::FlashFailed);
  EXPECT_EQ(station->serial(), 100000);  // stays for that unit

  BatchFileThen("");
  NextUnit("1111222233334444");
  ui.log.clear();
  const auto second = station->OnBurn();
  EXPECT_EQ(second.outcome, BurnOutcome::Verified) << (second.failure ? second.failure->reason : "");
  EXPECT_EQ(second.serial, 100001);
  EXPECT_NE(std::find(ui.log.begin(), ui.log.end(), "序列号100000已分配给芯片" + first.chipId + "，改用100001"),
            ui.log.end());
  const auto opened = record::Open(RecordFile());
  ASSERT_TRUE(opened.ok()) << opened.error;
  const auto check = opened.value->Check();
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check.value.noDuplicates());
}

// The end of the range on the real line: 999998 verified, 999999 issued to a unit whose loader
// fails after programming, and the next chip, moved on from 999999, finds no serial left: the box
// says the range is used up, the server was asked for 999998 and 999999 alone, and the chip's unit
// is left as it came.
TEST_F(IdentityLine, TheNextChipAfterTheLastSerialIsToldTheRangeIsUsedUp) {
  auto station = LoggedInStation();
  station->SetSerial(999998);
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  NextUnit("1111222233334444");
  BatchFileThen("case \"$1\" in *dst_foo.hex) echo \"Error: reset after programming failed\" >> \"$2\"; exit 1;; esac");
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::FlashFailed);  // 999999 issued to that chip

  BatchFileThen("");
  NextUnit("5555666677778888");
  ui.boxes.clear();
  const auto third = station->OnBurn();
  EXPECT_NE(third.outcome, BurnOutcome::Verified);
  ASSERT_TRUE(third.failure);
  EXPECT_EQ(third.failure->code, pelmo::station::FailureCode::SerialsUsedUp);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "序列号已用完(999999)");

  // The server's own log: every serial it was asked for.
  const std::string log = ServerRequests();
  const std::regex asked("[?&]serial=([^&\\s]*)");
  std::vector<std::string> serials;
  for (auto m = std::sregex_iterator(log.begin(), log.end(), asked); m != std::sregex_iterator(); ++m) {
    serials.push_back((*m)[1].str());
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"999998", "999999"})) << log;
  // Nothing reached the third unit: no firmware, no ID.
  EXPECT_EQ(ReadSimDevice(device, 0x00100000, 16), std::string(32, 'F'));
  EXPECT_EQ(ReadSimDevice(device, 0x0015A000, 16), std::string(32, 'F'));
  EXPECT_EQ(Sqlite3(RecordFile(), "SELECT count(*) FROM burns WHERE serial NOT BETWEEN 100000 AND 999999"), "0\n");
  EXPECT_EQ(Sqlite3(RecordFile(), "SELECT encoded_id, failure_code FROM burns WHERE chip_id LIKE '5555%'"),
            "|serials-used-up\n");
}

// A unit swapped for another after its firmware. Read between the images, the chip is found
// changed before the ID image, which then goes to no unit; read only at the start and the end,
// the ID image lands on a chip it was not issued for and the verification says so.
TEST_F(IdentityLine, AUnitSwappedBetweenImagesIsFound) {
  const std::string swapped = stationDir + "../swapped.bin";
  for (const bool everyImage : {true, false}) {
    SCOPED_TRACE(everyImage ? "chip read between images" : "chip read at the start and the end");
    ASSERT_TRUE(NewSimDevice(swapped, "5555666677778888"));
    NextUnit(kChipId);
    BatchFileThen("case \"$1\" in *Q58A.hex) cp \"" + swapped + "\" \"$PELMO_SIM_TARGET\";; esac");
    settings.chipEveryImage = everyImage;
    auto station = LoggedInStation();
    ui.log.clear();
    const auto report = station->OnBurn();
    EXPECT_EQ(report.outcome, everyImage ? BurnOutcome::FlashFailed : BurnOutcome::NotVerified);
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->code, pelmo::station::FailureCode::ChipChanged);
    EXPECT_NE(std::find(ui.log.begin(), ui.log.end(), std::string("芯片ID不一致:") + kChipId + "0000 55556666777788880000"),
              ui.log.end());
    const bool idFlashed = std::any_of(report.images.begin(), report.images.end(),
                                       [](const auto& image) { return image.name == "dst_foo.hex" && image.flashed; });
    EXPECT_EQ(idFlashed, !everyImage);
  }
}

// Another process holds the record locked while the loader runs: the burn ends in the journal
// with one box, a press is refused while the lock is held, and the next burn, once the lock is
// gone, brings the journal into the record.
TEST_F(IdentityLine, ARecordLockedByAnotherProcessDuringABurnGoesToTheJournal) {
  const std::string held = stationDir + "../locker-held";
  const std::string release = stationDir + "../locker-release";
  const std::string released = stationDir + "../locker-released";
  // In a session of its own: the station lets no process of the batch file's group outlive it.
  // The batch file goes on once the lock is held; the locker lets go when the test says so.
  const std::string locker =
      "setsid python3 -c 'import os, sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute(\"BEGIN EXCLUSIVE\")\n"
      "open(sys.argv[2], \"w\").close()\n"
      "end = time.time() + 120\n"
      "while not os.path.exists(sys.argv[3]) and time.time() < end: time.sleep(0.02)\n"
      "c.execute(\"ROLLBACK\")\n"
      "c.close()\n"
      "open(sys.argv[4], \"w\").close()' \"$(dirname \"$0\")/pelmo-records.sqlite\" \"" + held + "\" \"" + release +
      "\" \"" + released + "\" </dev/null >/dev/null 2>&1 &\n" + "while [ ! -e \"" + held + "\" ]; do sleep 0.02; done";
  BatchFileThen("case \"$1\" in *Q58A.hex) " + locker + ";; esac");
  // The record waits for another station's lock up to its deadline: shorter than the lock here.
  settings.recordWait = std::chrono::milliseconds(2000);
  auto station = LoggedInStation();
  const auto first = station->OnBurn();
  EXPECT_EQ(first.outcome, BurnOutcome::Verified) << (first.failure ? first.failure->reason : "");
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text.rfind("生产记录无法写入:" + RecordFile() + " ", 0), 0u) << ui.boxes[0].text;
  EXPECT_TRUE(std::filesystem::exists(stationDir + "pelmo-records-pending.sqlite"));

  BatchFileThen("");
  NextUnit("1111222233334444");
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::NotStarted);  // still locked

  WriteFile(release, "");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(released); }, std::chrono::seconds(60)));
  const auto second = station->OnBurn();
  EXPECT_EQ(second.outcome, BurnOutcome::Verified);
  EXPECT_FALSE(std::filesystem::exists(stationDir + "pelmo-records-pending.sqlite"));
  EXPECT_EQ(Sqlite3(RecordFile(), "SELECT serial, serial_used, outcome FROM burns ORDER BY serial"),
            "100000|1|verified\n100001|1|verified\n");
}

}  // namespace
}  // namespace pelmo::test
