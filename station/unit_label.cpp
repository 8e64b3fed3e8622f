/*
 * Prints the UDI label of a verified unit, prints it again by serial, and writes label PDFs to
 * files. After a burn, `AfterVerdict` builds the label from the report, lets `UnitCarrying`
 * object, prints, and adds the attempt to the record or else the journal. A reprint starts from a
 * serial alone: `UnitCarrying` finds the burn, `LabelOfSerial` takes the fields of an earlier
 * label or builds them anew, and `ReprintLabel` prints and records. `WriteLabelPdf` touches the
 * disk only after `PdfTargetRefusal` has passed the target. Failures travel as text, and an empty
 * text means there was none.
 */
#include "station/unit_label.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "record/identity.h"

namespace pelmo::station {

// The name must match exactly, and the first of two entries with the same name wins. No match
// gives `nullopt`, on which callers make no label.
std::optional<std::string> GtinOfModel(const LabelSettings& settings, const std::string& model) {
  for (const LabelModel& m : settings.models) {
    if (m.name == model) return m.gtin;
  }
  return std::nullopt;
}

std::string ProductionDate(const std::string& localTime) {
  // "YYYY-MM-DD..." -> "YYMMDD"
  if (localTime.size() < 10 || localTime[4] != '-' || localTime[7] != '-') return {};
  // "2025-03-07 14:05:00" gives "25" + "03" + "07" = "250307".
  return localTime.substr(2, 2) + localTime.substr(5, 2) + localTime.substr(8, 2);
}

// Without a configured lot the production date doubles as the lot, so units finished on "250307"
// share lot "250307".
label::UdiFields UnitUdi(const std::string& gtin, const std::string& date, int serial, const LabelSettings& settings) {
  return {gtin, date, std::to_string(serial), settings.lot.empty() ? date : settings.lot};
}

// A non-empty `queue` overrides the configured printer for this one label.
label::PrintOutcome PrintLabel(const label::LabelContent& content, const LabelSettings& settings,
                               const std::string& queue) {
  const label::PdfResult pdf = label::RenderLabelPdf(content, {settings.widthMm, settings.heightMm});
  if (!pdf.ok()) {
    // `PrintPdf` is never reached here, so the outcome is filled by hand: the label's row in the
    // record can still name the printer and the reason.
    label::PrintOutcome out;
    out.printer = queue.empty() ? settings.printer : queue;
    out.reason = pdf.error;
    return out;
  }
  return label::PrintPdf(pdf.pdf, queue.empty() ? settings.printer : queue, "label-" + content.fields.serial,
                         {settings.widthMm, settings.heightMm}, kLabelPrintLimit);
}

namespace {

// The burn of the unit that carries `serial` and `chipId` (the one just verified).
std::string BurnOfUnit(record::Record& record, int serial, const std::string& chipId, std::string& error) {
  const auto use = record.SerialUse(serial);
  if (!use.ok()) {
    error = use.error;
    return {};
  }
  // The chip is compared as well as the serial; otherwise a label could be filed under the burn of
  // another chip that used the same serial.
  if (!use.value || use.value->chipId != chipId) {
    error = "record " + record.path() + ": no burn of chip " + chipId + " carries serial " + std::to_string(serial);
    return {};
  }
  return use.value->uuid;
}

}  // namespace

void UnitLabels::AfterVerdict(const BurnReport& report, StationUi& ui, record::Record* record,
                              record::Record* journal) {
  if (!m_settings.enabled || report.outcome != BurnOutcome::Verified) return;
  const auto gtin = GtinOfModel(m_settings, report.model);
  if (!gtin) {
    bool first = false;
    {
      const std::lock_guard lock(m_mutex);
      // `insert` reports true only when the model was not yet in the set, so the operator is told
      // once per model and not after every unit. The lock covers the set alone and is gone before
      // the UI is called.
      first = m_toldWithoutGtin.insert(report.model).second;
    }
    if (first) ui.AppendText({TextId::LabelNoModel, {report.model}});
    return;
  }
  // The label carries the day the burn ended: one started at 23:59:30 on March 7 that took 60
  // seconds is dated March 8.
  const std::string endedAt = record::FormatLocalTime(report.startedAt + report.duration);
  // With several lanes, units finish in any order: the lane's number tells which unit a label is for.
  const label::LabelContent content{UnitUdi(*gtin, ProductionDate(endedAt), report.serial, m_settings), report.model,
                                    report.chipId, m_severalLanes ? report.lane : 0};
  const std::string udi = label::HumanReadable(content.fields);
  // The record tells whether this unit is the one that carries the serial now (another chip may
  // hold it too); where the record cannot say, the verdict alone decides.
  std::string refusal;
  if (record) {
    const CarriedSerial carried = UnitCarrying(*record, report.serial);
    // A read error is dropped here on purpose of the rule above: only a definite refusal from the
    // record holds back the label of a verified unit.
    if (carried.error.empty() && !carried.refusal.empty()) refusal = carried.refusal;
    // `UnitCarrying` looks the unit up by serial, so its answer can be a sound burn of a different
    // chip. That must stop this label too.
    if (carried.burn && carried.burn->row.chipId != report.chipId) {
      refusal = "serial " + std::to_string(report.serial) + " is carried by chip " + carried.burn->row.chipId;
    }
  }
  label::PrintOutcome print;
  if (refusal.empty()) {
    print = PrintLabel(content, m_settings);
  } else {
    // A refused label is handled like a failed print, so it is both shown to the operator and
    // added as a row with its reason.
    print.printer = m_settings.printer;
    print.reason = refusal;
  }
  if (print.printed) {
    ui.AppendText({TextId::LabelPrinted, {udi}});
  } else {
    ui.AppendText({TextId::LabelPrintFailed, {print.reason}});
  }
  // Written where the burn's rows are: the record, or the journal that takes them there.
  record::Record* const keeper = record ? record : journal;
  // With neither record nor journal the attempt is only shown on the UI.
  if (!keeper) return;
  std::string error;
  const std::string uuid = BurnOfUnit(*keeper, report.serial, report.chipId, error);
  if (error.empty()) {
    error = keeper->AddLabel({uuid, record::FormatLocalTime(std::chrono::system_clock::now()), udi, print.printed,
                              print.printer, print.reason, false})
                .error;
  }
  if (!error.empty()) ui.AppendText({TextId::RecordUnavailable, {keeper->path(), error}});
}

namespace {

std::string OutcomeWords(const record::BurnRow& row) {
  return std::string(record::OutcomeText(row.outcome)) + (row.failureReason.empty() ? std::string() : " (" + row.failureReason + ")");
}

}  // namespace

// Decides which burn, if any, entitles a serial to a label. The result holds one of three things:
// `burn` when the unit carries the serial now, `refusal` when the rows speak against it, `error`
// when they could not be read. Both queries are read as newest first: `front()` and the first
// matching row stand for the latest burn.
CarriedSerial UnitCarrying(record::Record& record, int serial) {
  CarriedSerial out;
  const std::string serialText = "serial " + std::to_string(serial);
  record::QueryFilter ofSerial;
  ofSerial.serial = serial;
  ofSerial.limit = 1000;
  const auto burns = record.Query(ofSerial);
  if (!burns.ok()) {
    out.error = burns.error;
    return out;
  }
  if (burns.value.empty()) {
    out.refusal = serialText + " is not in the record " + record.path();
    return out;
  }
  // Bound as records check counts it: carried, or its encoded ID issued to the chip.
  std::vector<std::string> chips;
  const record::BurnRow* carrier = nullptr;
  for (const auto& e : burns.value) {
    const record::BurnRow& row = e.row;
    // A failed burn still ties the serial to its chip once an encoded ID was issued; a row with
    // neither mark, or without a chip, ties nothing.
    if (row.chipId.empty() || (!row.serialUsed && row.encodedId.empty())) continue;
    if (std::find(chips.begin(), chips.end(), row.chipId) == chips.end()) chips.push_back(row.chipId);
    // The pointer refers into `burns.value`, which must stay alive and unchanged while `carrier`
    // is used.
    if (!carrier && row.serialUsed) carrier = &row;
  }
  if (chips.size() > 1) {
    std::string list;
    for (const auto& chip : chips) list += (list.empty() ? "" : ", ") + chip;
    out.refusal = serialText + " is held by " + std::to_string(chips.size()) + " chips (" + list +
                  "): see records check";
    return out;
  }
  // Reached with one chip that was issued an ID but never took the serial, or with no bound chip.
  if (!carrier) {
    out.refusal = serialText + " is on no verified unit: its last burn ended " + OutcomeWords(burns.value.front().row);
    return out;
  }
  // What the chip went through last decides what it carries; a refused press touched nothing.
  record::QueryFilter ofChip;
  // Asked by chip because a later burn under another serial does not show up in the query by
  // serial.
  ofChip.chipId = carrier->chipId;
  ofChip.limit = 1000;
  const auto chipBurns = record.Query(ofChip);
  if (!chipBurns.ok()) {
    out.error = chipBurns.error;
    return out;
  }
  for (const auto& e : chipBurns.value) {
    const record::BurnRow& row = e.row;
    if (row.outcome == record::Outcome::Refused) continue;
    // If chip A took 100001 and later 100002, asking for 100001 ends here. Had the 100002 burn
    // failed without the serial being used, the next branch would refuse instead, since the chip's
    // last burn did not verify 100001.
    if (row.serial != serial && row.serialUsed) {
      out.refusal = serialText + " is superseded: chip " + row.chipId + " was reworked with serial " +
                    std::to_string(row.serial) + " (" + record::WallClockText(row.startedAt) + ")";
    } else if (row.serial != serial || row.outcome != record::Outcome::Verified) {
      out.refusal = serialText + " is on no verified unit: the last burn of chip " + row.chipId + " (serial " +
                    std::to_string(row.serial) + ", " + record::WallClockText(row.startedAt) + ") ended " +
                    OutcomeWords(row);
    } else {
      out.burn = e;
    }
    // The first row that is not `Refused` settles the matter; older burns are not consulted.
    return out;
  }
  out.refusal = serialText + " is on no verified unit";
  return out;
}

// Gives the label content for a serial, or an error text that may be either a refusal or a read
// failure; callers do not tell them apart.
SerialLabel LabelOfSerial(record::Record& record, const LabelSettings& settings, int serial) {
  SerialLabel out;
  const CarriedSerial carried = UnitCarrying(record, serial);
  if (!carried.burn) {
    out.error = carried.error.empty() ? carried.refusal : carried.error;
    return out;
  }
  const record::BurnRow& row = carried.burn->row;
  out.burnUuid = row.uuid;
  out.content.model = row.model;
  out.content.chipId = row.chipId;
  // A label printed before is printed again as it was, whatever the settings say today.
  const auto labels = record.Labels(row.uuid);
  if (!labels.ok()) {
    out.error = labels.error;
    return out;
  }
  if (!labels.value.empty()) {
    // Only the UDI fields come from the earlier label. If its element string does not parse, the
    // fields are built from the settings as for a first label.
    if (const auto fields = label::ParseHumanReadable(labels.value.back().elementString)) {
      out.content.fields = *fields;
      return out;
    }
  }
  const auto gtin = GtinOfModel(settings, row.model);
  if (!gtin) {
    out.error = "model " + row.model + " has no [[label.model]] table with its GTIN";
    return out;
  }
  // The date is that of the recorded burn, not of the reprint.
  out.content.fields = UnitUdi(*gtin, ProductionDate(row.endedAt), serial, settings);
  return out;
}

// A serial without a valid label prints nothing and adds no row. Once printing is tried, a row
// marked as a reprint is added whether or not it succeeded.
Reprint ReprintLabel(record::Record& record, const LabelSettings& settings, int serial, const std::string& queue) {
  Reprint out;
  out.label = LabelOfSerial(record, settings, serial);
  if (!out.label.ok()) return out;
  out.print = PrintLabel(out.label.content, settings, queue);
  out.recordError = record
                        .AddLabel({out.label.burnUuid, record::FormatLocalTime(std::chrono::system_clock::now()),
                                   label::HumanReadable(out.label.content.fields), out.print.printed, out.print.printer,
                                   out.print.reason, true})
                        .error;
  return out;
}

OperatorText DescribeReprint(const Reprint& reprint) {
  if (!reprint.label.ok()) return {TextId::LabelPrintFailed, {reprint.label.error}};
  if (!reprint.print.printed) return {TextId::LabelPrintFailed, {reprint.print.reason}};
  // Printed, but the record lacks the reprint: said, not lost.
  if (!reprint.recordError.empty()) return {TextId::RecordUnavailable, {reprint.recordError, {}}};
  return {TextId::LabelPrinted, {label::HumanReadable(reprint.label.content.fields)}};
}

// Copies the label rows of one burn. It stops at the first failure, and calling it again resumes,
// because rows that already arrived are recognised and skipped.
std::string SendLabels(record::Record& from, record::Record& to, const std::string& uuid) {
  const auto kept = from.Labels(uuid);
  if (!kept.ok()) return kept.error;
  if (kept.value.empty()) return {};
  const auto there = to.Labels(uuid);
  if (!there.ok()) return there.error;
  for (const record::LabelRow& label : kept.value) {
    // Time, element string and reprint mark together identify a row, as no ID is compared.
    const bool sent = std::any_of(there.value.begin(), there.value.end(), [&](const record::LabelRow& t) {
      return t.printedAt == label.printedAt && t.elementString == label.elementString && t.reprint == label.reprint;
    });
    if (sent) continue;
    if (const auto added = to.AddLabel(label); !added.ok()) return added.error;
  }
  return {};
}

namespace {

namespace fs = std::filesystem;

// The largest file looked at as a label PDF; a label is a few KiB.
constexpr std::uintmax_t kMaxLabelPdfBytes = 16u << 20;

// `path` with every link and ".." resolved as far as it exists.
fs::path Resolved(const std::string& path) {
  // `weakly_canonical` accepts a path whose last parts do not exist yet, which is the usual case
  // for a new label file.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path(path).lexically_normal() : out;
}

// Compares whole path components, so "/data2/a.pdf" is not inside "/data", as a plain prefix test
// would claim. A path equal to the folder counts as inside.
bool Inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "/" of a folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

// Gives the reason `file` must not be written, or an empty text when it may be: it does not exist
// yet, or it is an earlier label PDF.
std::string PdfTargetRefusal(const std::string& file, const std::string& dataDir, const std::vector<std::string>& guarded) {
  if (file.empty()) return "no file named";
  const fs::path target = Resolved(file);
  if (!dataDir.empty() && Inside(target, Resolved(dataDir))) {
    return file + " is in the data folder " + dataDir + ": write labels outside it";
  }
  for (const std::string& g : guarded) {
    // Besides the record itself, the side files SQLite keeps next to a database are covered, since
    // overwriting one can damage the database.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (target == Resolved(g + suffix)) return file + " is the production record " + g + suffix;
    }
  }
  struct stat st {};
  // `lstat` looks at a link itself; `stat` would report a dangling link as `ENOENT`, and it would
  // pass for a new file.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return file + ": " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return file + " is a symbolic link: a label is written to a new file";
  const platform::FileBytes existing = platform::ReadRegularFile(file, kMaxLabelPdfBytes);
  if (!existing.ok()) return existing.error + ": a label is written to a new file";
  if (!label::IsLabelPdf(existing.bytes)) {
    return file + " exists and is no label PDF written by this station: a label is written to a new file";
  }
  return {};
}

std::string WriteLabelPdf(const std::string& file, const std::string& pdf, const std::string& dataDir,
                          const std::vector<std::string>& guarded) {
  if (auto refusal = PdfTargetRefusal(file, dataDir, guarded); !refusal.empty()) return refusal;
  std::error_code ec;
  // The two cases need different writes: an existing label is meant to be replaced, while a new
  // name must not overwrite anything.
  if (fs::exists(fs::symlink_status(file, ec))) {
    // A label PDF of its own: replaced whole.
    platform::AtomicFile replacing(file);
    if (replacing.Write(pdf) && replacing.Commit()) return {};
    return file + " cannot be written: " + replacing.error();
  }
  // A new file: written beside it, then put in place only if still nothing is there.
  const fs::path target(file);
  // The temporary file sits in the target's own folder because a rename works only within one file
  // system. A bare "a.pdf" has an empty parent path, hence ".".
  std::string temp = (target.parent_path().empty() ? fs::path(".") : target.parent_path()) / ".label-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return file + " cannot be written: " + std::strerror(errno);
  std::string why;
  std::size_t done = 0;
  while (why.empty() && done < pdf.size()) {
    // `write` may take only part of the data, so the loop continues from `done`; an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, pdf.data() + done, pdf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::strerror(errno);
    else done += static_cast<std::size_t>(n);
  }
  // `mkstemp` creates the file readable by its owner only, so the mode is widened. The `fsync`
  // comes before the rename so that the final name does not appear ahead of its contents.
  if (why.empty() && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) why = std::strerror(errno);
  ::close(fd);
  // The existence check was made earlier, and a file may have appeared since. `RENAME_NOREPLACE`
  // makes the kernel test and rename in one step and fail with `EEXIST`.
  if (why.empty() && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
    why = errno == EEXIST ? "another file took its place meanwhile" : std::strerror(errno);
  }
  // After a failure the temporary file is still there and is removed; after success the rename has
  // already taken its name away.
  if (!why.empty()) {
    ::unlink(temp.c_str());
    return file + " cannot be written: " + why;
  }
  return {};
}

}  // namespace pelmo::station
