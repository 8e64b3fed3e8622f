// Burns of an earlier record file written into the record of the settings, each checked first.
#include "record/import.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "record/identity.h"

namespace pelmo::record {
namespace {

// Pages keep memory flat on a file of a million burns.
constexpr int kPageSize = 500;

// An empty result means the time can be read. A refusal quotes the field and its text, as in:
// ended_at "yesterday" is not an ISO 8601 time with a UTC offset.
std::string TimeRefusal(const char* name, const std::string& text) {
  if (InstantMs(text)) return {};
  return std::string(name) + " \"" + text + "\" is not an ISO 8601 time with a UTC offset";
}

}  // namespace

// The first check that fails decides, so a burn with several faults is listed with one reason.
std::string ImportRefusal(const BurnEntry& burn, const std::vector<AttemptRow>& attempts) {
  const BurnRow& r = burn.row;
  if (r.uuid.empty()) return "no uuid";
  if (r.serial < kFirstSerial || r.serial > kLastSerial) {
    return "serial " + std::to_string(r.serial) + " is outside " + std::to_string(kFirstSerial) + "-" +
           std::to_string(kLastSerial);
  }
  if (!burn.outcomeKnown) return "the outcome is not one of the record's";
  if (auto why = TimeRefusal("started_at", r.startedAt); !why.empty()) return why;
  // A burn may lack its end, so an empty ended_at passes, while an empty started_at has already
  // been refused above.
  if (!r.endedAt.empty()) {
    if (auto why = TimeRefusal("ended_at", r.endedAt); !why.empty()) return why;
  }
  for (const AttemptRow& a : attempts) {
    if (auto why = TimeRefusal("a loader run's started_at", a.startedAt); !why.empty()) return why;
  }
  return {};
}

// An early return keeps the counts and lists gathered so far: a report with an error can still
// tell of burns already put into `target`.
ImportReport ImportFile(Record& target, const std::string& file) {
  ImportReport report;
  // Asked before anything opens the file: opening a FIFO would wait for a writer for ever.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    report.error = file + ": " + std::strerror(errno);
    return report;
  }
  if (!S_ISREG(st.st_mode)) {
    report.error = file + ": not a regular file";
    return report;
  }
  OpenOptions readOnly;
  readOnly.readOnly = true;
  auto opened = Open(file, readOnly);
  if (!opened.ok()) {
    report.error = opened.error;
    return report;
  }
  Record& source = *opened.value;
  QueryFilter page;
  page.limit = kPageSize;
  // A page shorter than the limit ends the loop. With 1000 burns, two full pages are followed by
  // an empty one, which stops it; back() is reached only on a full page, so never on an empty one.
  for (bool more = true; more;) {
    const auto burns = source.Query(page);
    if (!burns.ok()) {
      report.error = burns.error;
      return report;
    }
    for (const auto& e : burns.value) {
      const auto attempts = source.Attempts(e.row.uuid);
      if (!attempts.ok()) {
        report.error = attempts.error;
        return report;
      }
      if (auto why = ImportRefusal(e, attempts.value); !why.empty()) {
        report.refused.push_back({e.row.uuid, why});
        continue;
      }
      // Asked before PutBurn, so that the answer is the serial's use without this burn's write. A
      // failed lookup leaves `before` empty: the burn is still imported, but no clash can be
      // listed for it.
      std::optional<UsedSerial> before;
      if (e.row.serialUsed) {
        const auto use = target.SerialUse(e.row.serial);
        if (use.ok()) before = use.value;
      }
      const auto put = target.PutBurn(e.row, attempts.value);
      if (!put.ok()) {
        report.error = put.error;
        return report;
      }
      switch (put.value) {
        case PutResult::Added: ++report.added; break;
        case PutResult::Completed: ++report.completed; break;
        case PutResult::Unchanged: ++report.unchanged; break;
      }
      // Only another burn on another chip clashes: a chip burned again with its own serial does
      // not, nor does a burn that PutBurn left unchanged.
      if (put.value != PutResult::Unchanged && before && before->uuid != e.row.uuid && before->chipId != e.row.chipId) {
        report.clashes.push_back("serial " + std::to_string(e.row.serial) + " of chip " + e.row.chipId + " (burn " +
                                 e.row.uuid + ") is also on chip " + before->chipId);
      }
    }
    more = static_cast<int>(burns.value.size()) == page.limit;
    if (more) page.beforeId = burns.value.back().id;
  }
  return report;
}

}  // namespace pelmo::record
