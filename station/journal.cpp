#include "station/journal.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/trace.h"
#include "record/identity.h"
#include "station/unit_label.h"

namespace pelmo::station {
namespace {

constexpr int kPage = 200;

// A field of the note holds no tab or line break; the station's own facts never do.
std::string Field(const std::string& text) {
  std::string out;
  for (const char c : text) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// A note past this size is not one this station wrote (a line per fact of a few units).
constexpr std::uintmax_t kLargestNote = 64u << 20;

// The latest facts of each unit the note names, in the order first named.
std::vector<JournalledUnit> ReadNote(const std::string& path, std::string& problem) {
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return {};
  const platform::FileBytes file = platform::ReadRegularFile(path, kLargestNote);
  if (!file.ok()) {
    problem = file.error;
    return {};
  }
  const std::string* text = &file.bytes;
  std::vector<JournalledUnit> units;
  std::map<std::string, std::size_t> at;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string piece; std::getline(fields, piece, '\t');) f.push_back(piece);
    // A line cut short by a crash during its write names nothing for sure: skipped.
    if (f.size() != 5 || f[0].empty()) continue;
    JournalledUnit unit{f[0], f[1], std::atoi(f[2].c_str()), f[3], f[4]};
    if (const auto known = at.find(unit.uuid); known != at.end()) {
      units[known->second] = unit;
    } else {
      at[unit.uuid] = units.size();
      units.push_back(unit);
    }
  }
  return units;
}

void RemoveJournalFiles(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

}  // namespace

Journal::Journal(std::string path) : m_path(std::move(path)) {}

std::string Journal::Note(const JournalledUnit& unit) const {
  const std::string line = Field(unit.uuid) + "\t" + Field(unit.chipId) + "\t" + std::to_string(unit.serial) + "\t" +
                           Field(unit.encodedId) + "\t" + Field(unit.outcome) + "\n";
  return platform::AppendDurably(notePath(), line);
}

JournalCheck Journal::Check() const {
  JournalCheck check;
  check.expected = ReadNote(notePath(), check.problem);
  if (!check.problem.empty()) return check;

  std::error_code error;
  const bool exists = std::filesystem::exists(m_path, error);
  std::unique_ptr<record::Record> journal;
  if (!exists) {
    if (!check.expected.empty()) check.problem = m_path + ": missing";
  } else if (std::filesystem::is_regular_file(m_path, error) && std::filesystem::file_size(m_path, error) == 0) {
    // A full disk leaves a journal it could not begin at 0 bytes: lost only when the note names a unit.
    if (!check.expected.empty()) check.problem = m_path + ": empty";
  } else {
    record::OpenOptions readOnly;
    readOnly.readOnly = true;
    auto opened = record::Open(m_path, readOnly);
    if (!opened.ok()) {
      check.problem = opened.error;
    } else {
      journal = std::move(opened.value);
    }
  }

  std::set<std::string> held;
  if (journal) {
    record::QueryFilter page;
    page.limit = kPage;
    for (bool more = true; more;) {
      const auto burns = journal->Query(page);
      if (!burns.ok()) {
        check.problem = burns.error;
        break;
      }
      for (const auto& e : burns.value) held.insert(e.row.uuid);
      more = static_cast<int>(burns.value.size()) == page.limit;
      if (more) page.beforeId = burns.value.back().id;
    }
  }
  check.held = static_cast<int>(held.size());
  for (const JournalledUnit& unit : check.expected) {
    if (!held.contains(unit.uuid)) check.missing.push_back(unit);
  }
  return check;
}

JournalSend Journal::SendTo(record::Record& record, const std::string& station) const {
  JournalSend result;
  const JournalCheck check = Check();
  if (check.lost()) {
    result.lost = check.missing;
    result.error = check.problem.empty() ? m_path + ": short of burns it should hold" : check.problem;
    return result;
  }
  if (!check.problem.empty()) {
    result.error = check.problem;
    return result;
  }
  std::error_code error;
  if (!std::filesystem::exists(m_path, error)) {
    std::filesystem::remove(notePath(), error);  // names nothing the record lacks
    return result;
  }
  {
    auto opened = record::Open(m_path);
    if (!opened.ok()) {
      result.error = opened.error;
      return result;
    }
    record::Record& journal = *opened.value;
    // A station that died during an outage left its burn in progress there.
    (void)journal.MarkInterrupted(station);
    record::QueryFilter page;
    page.limit = kPage;
    for (bool more = true; more && result.error.empty();) {
      const auto burns = journal.Query(page);
      if (!burns.ok()) {
        result.error = burns.error;
        break;
      }
      for (const auto& e : burns.value) {
        const auto attempts = journal.Attempts(e.row.uuid);
        if (!attempts.ok()) {
          result.error = attempts.error;
          break;
        }
        // What a journal holds passes the checks of an import: a planted row never counts.
        if (auto why = record::ImportRefusal(e, attempts.value); !why.empty()) {
          result.refused.push_back({e.row.uuid, why});
          continue;
        }
        const auto put = record.PutBurn(e.row, attempts.value);
        if (!put.ok()) {
          result.error = put.error;
          break;
        }
        // The labels printed for it while it was kept here.
        if (auto labels = SendLabels(journal, record, e.row.uuid); !labels.empty()) {
          result.error = labels;
          break;
        }
        ++result.sent;
      }
      more = static_cast<int>(burns.value.size()) == page.limit;
      if (more) page.beforeId = burns.value.back().id;
    }
  }
  if (!result.error.empty()) return result;
  platform::Trace("production record: " + std::to_string(result.sent) + " kept burns sent from " + m_path + "\n");
  if (result.refused.empty()) {
    // Every row is in the record now (sending again would change nothing): the files go.
    RemoveJournalFiles(m_path);
    std::filesystem::remove(notePath(), error);
    platform::SyncFolder(std::filesystem::path(m_path).parent_path());
    return result;
  }
  // The refused rows stay where an engineer finds them; the note keeps naming only them.
  std::string note;
  std::set<std::string> refused;
  for (const auto& r : result.refused) refused.insert(r.uuid);
  for (const JournalledUnit& unit : check.expected) {
    if (refused.contains(unit.uuid)) {
      note += unit.uuid + "\t" + unit.chipId + "\t" + std::to_string(unit.serial) + "\t" + unit.encodedId + "\t" +
              unit.outcome + "\n";
    }
  }
  if (note.empty()) {
    std::filesystem::remove(notePath(), error);
  } else if (!platform::WriteFileAtomically(notePath(), note)) {
    platform::Trace("production record: " + notePath() + " not rewritten\n");
  }
  return result;
}

JournalSend Journal::AcceptLoss(record::Record& record, const std::string& station) const {
  JournalSend result;
  const JournalCheck check = Check();
  for (const JournalledUnit& unit : check.missing) {
    record::BurnRow row;
    row.uuid = unit.uuid;
    row.startedAt = record::FormatLocalTime(std::chrono::system_clock::now());
    row.endedAt = row.startedAt;
    row.station = station;
    row.chipId = unit.chipId;
    row.serial = unit.serial;
    row.encodedId = unit.encodedId;
    row.idRequested = true;
    row.serialUsed = unit.outcome == "verified" || unit.outcome == "not-verified";
    row.outcome = record::Outcome::Interrupted;
    row.failureStep = "record";
    row.failureCode = "journal-lost";
    row.failureReason = "the burn was kept in " + m_path + ", which lost it; its unit's facts come from " + notePath() +
                        " (outcome there: " + unit.outcome + ")";
    const auto put = record.PutBurn(row, {});
    if (!put.ok()) {
      result.error = put.error;
      return result;
    }
    ++result.sent;
  }
  std::error_code error;
  if (std::filesystem::exists(m_path, error)) {
    const std::string aside =
        m_path + ".damaged-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    // What the damaged journal still holds is sent when it can be read; it stays aside either way.
    if (check.problem.empty()) {
      // Every unit missing from it is now in the record: the note may go, the rest is sent.
      std::filesystem::remove(notePath(), error);
      JournalSend rest = SendTo(record, station);
      rest.sent += result.sent;
      return rest;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::rename(m_path + suffix, aside + suffix, error);
  }
  std::filesystem::remove(notePath(), error);
  platform::SyncFolder(std::filesystem::path(m_path).parent_path());
  return result;
}

std::string UnitsText(const std::vector<JournalledUnit>& units) {
  std::string text;
  for (const JournalledUnit& u : units) {
    if (!text.empty()) text += "; ";
    text += u.chipId + " " + std::to_string(u.serial) + " " + (u.encodedId.empty() ? "-" : u.encodedId);
  }
  return text;
}

}  // namespace pelmo::station
