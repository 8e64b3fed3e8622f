// pelmo-cli records: lists the production record, newest first, and checks it for identities
// carried twice. Reads only: takes no station-folder lock and never creates the record. With
// record.url set it reads the line's shared record, every station's burns. "records import"
// uploads an earlier record file of a station into the shared record; "records journal" shows
// what the journal beside the record holds against what the station noted it should hold, and
// with --accept-loss writes the units a lost journal held into the record from that note.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_context.h"
#include "platform/folder_lock.h"
#include "record/identity.h"
#include "record/import.h"
#include "record/listing.h"
#include "record/record.h"
#include "station/journal.h"
#include "station/station_files.h"
#include "station/station_folder.h"

namespace pelmo::cli {
namespace {

// Pages keep memory flat on a record of a million burns.
constexpr int kPageSize = 500;

struct RecordsOptions {
  std::optional<int> last;
  std::optional<int> serial;
  std::optional<std::string> chip;
  std::optional<std::string> since;
  std::optional<std::string> station;
  std::string format = "table";
};

void PrintEmpty(const std::string& format) {
  if (format == "csv") std::cout << record::CsvHeader();
  else if (format == "json") std::cout << "[]\n";
  else std::cout << record::TableHeader();
}

int List(record::Record& rec, const RecordsOptions& o) {
  record::QueryFilter filter;
  filter.serial = o.serial;
  filter.chipId = o.chip;
  filter.since = o.since;
  filter.station = o.station;

  if (o.format == "csv") std::cout << record::CsvHeader();
  else if (o.format == "json") std::cout << "[";
  else std::cout << record::TableHeader();

  long remaining = o.last ? *o.last : -1;
  bool first = true;
  while (remaining != 0) {
    filter.limit = remaining < 0 ? kPageSize : static_cast<int>(std::min<long>(remaining, kPageSize));
    const auto page = rec.Query(filter);
    if (!page.ok()) {
      std::cerr << "records: " << page.error << std::endl;
      return 1;
    }
    for (const auto& e : page.value) {
      if (o.format == "csv") {
        std::cout << record::CsvLine(e);
      } else if (o.format == "json") {
        std::cout << (first ? "\n  " : ",\n  ") << record::JsonObject(e);
      } else {
        std::cout << record::TableLine(e);
      }
      first = false;
    }
    if (remaining > 0) remaining -= static_cast<long>(page.value.size());
    if (static_cast<int>(page.value.size()) < filter.limit) break;
    filter.beforeId = page.value.back().id;
  }
  if (o.format == "json") std::cout << (first ? "]\n" : "\n]\n");
  std::cout << std::flush;
  return 0;
}

// True when the burn's station (host name ":" folder) is on this host and no station process
// holds its folder's lock: its burns in progress were cut off. Other hosts cannot be asked.
bool StationStopped(const std::string& station) {
  const std::string prefix = record::StationName("");  // this host's name and ":"
  if (!station.starts_with(prefix)) return false;
  const platform::FolderLock probe(station.substr(prefix.size()));
  return probe.held() || !probe.busy();
}

int CheckRecord(record::Record& rec) {
  const auto report = rec.Check();
  if (!report.ok()) {
    std::cerr << "records: " << report.error << std::endl;
    return 2;
  }
  const auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  for (const auto& c : report.value.serials) {
    std::cout << "serial " << c.serial << " used on " << c.chipIds.size() << " chips: " << join(c.chipIds) << "\n";
  }
  for (const auto& c : report.value.encodedIds) {
    std::cout << "encoded ID " << c.encodedId << " verified on " << c.chipIds.size()
              << " chips: " << join(c.chipIds) << "\n";
  }
  for (const auto& e : report.value.interrupted) {
    std::cout << "interrupted burn " << e.row.uuid << " at " << e.row.station << ", started "
              << e.row.startedAt << ", serial " << e.row.serial << "\n";
  }
  for (const int serial : report.value.skippedSerials) {
    std::cout << "serial " << serial << " skipped: its encoded ID was issued to a unit that failed\n";
  }
  for (const auto& chip : report.value.reworkedChips) {
    std::string older;
    for (std::size_t i = 0; i + 1 < chip.serials.size(); ++i) older += (older.empty() ? "" : ", ") + std::to_string(chip.serials[i]);
    std::cout << "chip " << chip.chipId << " carries serial " << chip.serials.back() << " (reworked; serial " << older
              << " superseded)\n";
  }
  for (const auto& e : report.value.inProgress) {
    if (!StationStopped(e.row.station)) continue;
    std::cout << "burn " << e.row.uuid << " at " << e.row.station << " is in progress but that station is not running"
              << ", started " << e.row.startedAt << ", serial " << e.row.serial << "\n";
  }
  if (report.value.noDuplicates()) std::cout << "no serial or encoded ID is carried twice\n";
  std::cout << std::flush;
  return report.value.noDuplicates() ? 0 : 1;
}

// Uploads every burn of an earlier record file into the record, each once by its uuid. A serial
// that a unit of the shared record already carries on another chip is imported all the same and
// listed: it is a fact of the line that "records check" must show, not one to hide. A row that
// cannot be right is left out and listed; the exit code is then 1.
int Import(record::Record& target, const std::string& file) {
  const record::ImportReport report = record::ImportFile(target, file);
  for (const auto& r : report.refused) {
    std::cout << "refused burn " << (r.uuid.empty() ? "(no uuid)" : r.uuid) << ": " << r.reason << "\n";
  }
  if (!report.error.empty()) {
    std::cout << std::flush;
    std::cerr << "records import: " << report.error << std::endl;
    if (report.added + report.completed > 0) {
      std::cerr << "records import: " << report.added + report.completed
                << " burns written so far; run it again to go on" << std::endl;
    }
    return 2;
  }
  for (const auto& c : report.clashes) std::cout << "imported with a clash: " << c << "\n";
  std::cout << "imported " << report.added << " burns, completed " << report.completed << ", " << report.unchanged
            << " were there already; " << report.clashes.size() << " serial clashes (see records check)\n";
  if (!report.refused.empty()) std::cout << report.refused.size() << " burns refused\n";
  std::cout << std::flush;
  return report.refused.empty() ? 0 : 1;
}

// The journal against its note; with `acceptLoss` (under the folder's lock, as a station writes)
// the units it lost are written into the record from the note. 0: nothing is missing (any more),
// 1: units are missing, 2: the folder or the record could not be opened.
int Journal(const CliContext& ctx, bool acceptLoss) {
  station::FolderProblem problem;
  const station::StationFolder folder = station::OpenStationFolder(ctx.stationDir, acceptLoss, problem);
  if (problem.kind != station::FolderProblem::Kind::None) {
    std::cerr << "records journal: " << problem.text << std::endl;
    return 2;
  }
  const station::Journal journal(folder.dataDir + station::kPendingRecordName);
  const station::JournalCheck check = journal.Check();
  std::cout << "journal " << journal.path() << ": " << check.held << " burns held";
  if (!check.problem.empty()) std::cout << " (" << check.problem << ")";
  std::cout << "\n";
  for (const auto& unit : check.expected) {
    const bool missing = std::any_of(check.missing.begin(), check.missing.end(),
                                     [&](const auto& m) { return m.uuid == unit.uuid; });
    std::cout << (missing ? "missing " : "held    ") << unit.uuid << " chip " << unit.chipId << " serial " << unit.serial
              << " encoded ID " << (unit.encodedId.empty() ? "-" : unit.encodedId) << " " << unit.outcome << "\n";
  }
  if (!check.lost()) {
    std::cout << std::flush;
    return 0;
  }
  if (!acceptLoss) {
    std::cout << check.missing.size() << " units missing; write them into the record from this list with "
              << "\"pelmo-cli records journal --accept-loss\"\n"
              << std::flush;
    return 1;
  }
  auto target = record::OpenLocation(folder.recordLocation);
  if (!target.ok()) {
    std::cerr << "records journal: " << target.error << std::endl;
    return 2;
  }
  const station::JournalSend sent = journal.AcceptLoss(*target.value, folder.stationName);
  for (const auto& r : sent.refused) std::cout << "kept in the journal, refused: " << r.uuid << ": " << r.reason << "\n";
  if (!sent.error.empty()) {
    std::cerr << "records journal: " << sent.error << std::endl;
    return 2;
  }
  std::cout << "written into the record: " << sent.sent << " burns\n" << std::flush;
  return 0;
}

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  struct Given {
    int last = 0;
    int serial = 0;
    std::string chip, since, station;
    std::string format = "table";
    std::string importFile;
  };
  auto given = std::make_shared<Given>();
  sub = app.add_subcommand("records", "List the production record, newest first");
  auto* last = sub->add_option("--last", given->last, "Only the newest N burns")->check(CLI::NonNegativeNumber);
  auto* serial = sub->add_option("--serial", given->serial, "Only burns of this serial");
  auto* chip = sub->add_option("--chip", given->chip, "Only burns of this chip ID (20 hex digits)");
  auto* since = sub->add_option("--since", given->since,
                                "Only burns started at this instant or later: a local date (YYYY-MM-DD, from its "
                                "start) or a date-time with its UTC offset (2026-12-17T08:00:00+01:00)")
                    ->check([](const std::string& s) {
                      return record::SinceMs(s) ? std::string()
                                                : "not a date YYYY-MM-DD or a date-time with its UTC offset: " + s;
                    });
  auto* station = sub->add_option("--station", given->station, "Only burns of this station (host:folder)");
  sub->add_option("--format", given->format, "table, csv or json")->check(CLI::IsMember({"table", "csv", "json"}));
  CLI::App* check =
      sub->add_subcommand("check", "Look for serials and encoded IDs carried by more than one unit; exit 1 when found");
  CLI::App* import = sub->add_subcommand(
      "import", "Upload a station's earlier record file into the record of the settings, each burn once");
  import->add_option("file", given->importFile, "The earlier record file (.sqlite)")->required();
  CLI::App* journal = sub->add_subcommand(
      "journal", "What the record's journal holds, and the units it should hold and does not; exit 1 when any is missing");
  auto acceptLoss = std::make_shared<bool>(false);
  journal->add_flag("--accept-loss", *acceptLoss,
                    "Write the units a lost journal held into the record from the station's note of them");

  return [&ctx, given, check, import, journal, acceptLoss, last, serial, chip, since, station]() {
    if (journal->parsed()) return Journal(ctx, *acceptLoss);
    RecordsOptions o;
    if (last->count()) o.last = given->last;
    if (serial->count()) o.serial = given->serial;
    if (chip->count()) {
      o.chip = given->chip;
      std::transform(o.chip->begin(), o.chip->end(), o.chip->begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (since->count()) o.since = given->since;
    if (station->count()) o.station = given->station;
    o.format = given->format;

    const auto folder = ctx.OpenFolder();
    if (!folder) return 2;
    if (import->parsed()) {
      // The import writes: it opens the record as a station would, creating the file if needed.
      auto target = record::OpenLocation(folder->recordLocation);
      if (!target.ok()) {
        std::cerr << "records import: " << target.error << std::endl;
        return 2;
      }
      return Import(*target.value, given->importFile);
    }
    auto opened = record::OpenDatabase(folder->recordLocation);
    if (opened.absent) {
      std::cerr << "records: no record yet (" << folder->recordLocation << ")" << std::endl;
      if (!check->parsed()) PrintEmpty(o.format);
      return 0;
    }
    if (!opened.ok()) {
      std::cerr << "records: " << opened.error << std::endl;
      return 2;
    }
    return check->parsed() ? CheckRecord(*opened.record) : List(*opened.record, o);
  };
});

}  // namespace
}  // namespace pelmo::cli
