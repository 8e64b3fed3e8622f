/*
 * Turns the filter box's text into a query and serves the burns it selects as table rows, read
 * page by page. SetQuery empties the rows and reads the first page; after that the view asks
 * canFetchMore and calls fetchMore until a short page or a failed read sets m_complete. That flag
 * also guards the record and the filter, since it is set whenever either is missing. The record is
 * borrowed, so whoever owns it must call SetQuery with null before releasing it.
 */
#include "app/record_model.h"

#include <algorithm>
#include <iterator>

#include <QColor>

#include "app/translation.h"
#include "app/window_texts.h"
#include "record/identity.h"

namespace pelmo::app {
namespace {

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// True for empty text as well; ParseRecordFilter has returned before that can matter.
bool AllOf(const QString& text, bool (*accept)(QChar)) {
  return std::all_of(text.begin(), text.end(), accept);
}

// ASCII digits only, where QChar::isDigit would also accept those of other scripts.
bool IsDecimal(QChar c) { return c >= u'0' && c <= u'9'; }

bool IsHex(QChar c) { return IsDecimal(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

constexpr int kChipIdDigits = 20;

// A lane's title as the window words it ("通道 2", "Lane 2"), with or without the blank.
std::optional<int> LaneOf(const QString& text) {
  const QString pattern = Tr(text::kLaneTitle);
  const auto at = pattern.indexOf(QStringLiteral("%1"));
  if (at < 0) return std::nullopt;
  const QString before = pattern.left(at).trimmed();
  // If the wording began with the number, the empty prefix would fit any text and a plain serial
  // would be taken for a lane.
  if (before.isEmpty() || !text.startsWith(before, Qt::CaseInsensitive)) return std::nullopt;
  bool ok = false;
  // With the title "Lane %1" the prefix is "Lane", so "lane2" and "Lane 2" both give 2. "Lane"
  // alone leaves no number and "Lane 0" is below 1, so neither is a lane.
  const int lane = text.mid(before.size()).trimmed().toInt(&ok, 10);
  if (!ok || lane < 1) return std::nullopt;
  return lane;
}

// An outcome missing from this list cannot be found by its table word.
constexpr record::Outcome kAllOutcomes[] = {record::Outcome::InProgress,  record::Outcome::Verified,
                                            record::Outcome::NotVerified, record::Outcome::FlashFailed,
                                            record::Outcome::IdFailed,    record::Outcome::Refused,
                                            record::Outcome::Interrupted};

// The outcomes a word names: the table's own words, or the result panel's headlines.
std::vector<record::Outcome> OutcomesOf(const QString& text) {
  for (const auto outcome : kAllOutcomes) {
    if (text.compare(OutcomeWords(outcome), Qt::CaseInsensitive) == 0) return {outcome};
  }
  const auto headline = [&](station::TextId id) {
    return text.compare(RenderText({id, {}}), Qt::CaseInsensitive) == 0;
  };
  if (headline(station::TextId::ResultVerified)) return {record::Outcome::Verified};
  if (headline(station::TextId::ResultNotVerified)) return {record::Outcome::NotVerified};
  // One headline stands for four outcomes, the same four that ColourOf shows in red.
  if (headline(station::TextId::ResultFailed)) {
    return {record::Outcome::FlashFailed, record::Outcome::IdFailed, record::Outcome::Refused,
            record::Outcome::Interrupted};
  }
  return {};
}

}  // namespace

// The order of the attempts decides: lane title, outcome words, serial, then chip ID. So "0012" is
// serial 12, while "00A1" is a chip ID.
std::optional<record::QueryFilter> ParseRecordFilter(const QString& typed) {
  const QString text = typed.trimmed();
  record::QueryFilter filter;
  if (text.isEmpty()) return filter;
  if (const auto lane = LaneOf(text)) {
    filter.lane = lane;
    return filter;
  }
  if (auto outcomes = OutcomesOf(text); !outcomes.empty()) {
    filter.outcomes = std::move(outcomes);
    return filter;
  }
  // A chip ID may consist of decimal digits only; its length tells it from a serial.
  if (text.size() != kChipIdDigits && AllOf(text, IsDecimal)) {
    bool ok = false;
    const int serial = text.toInt(&ok, 10);
    // A number too large for an int, such as 99999999999, is not refused here but goes on as a
    // chip ID, its digits being valid hexadecimal.
    if (ok) {
      filter.serial = serial;
      return filter;
    }
  }
  // Other text selects nothing, which empties the table instead of listing every burn.
  if (!AllOf(text, IsHex)) return std::nullopt;
  // The station stores chip IDs in upper case.
  filter.chipId = text.toUpper().toStdString();
  return filter;
}

OutcomeColour ColourOf(record::Outcome outcome) {
  switch (outcome) {
    case record::Outcome::InProgress: return OutcomeColour::None;
    case record::Outcome::Verified: return OutcomeColour::Green;
    case record::Outcome::NotVerified: return OutcomeColour::Amber;
    case record::Outcome::FlashFailed:
    case record::Outcome::IdFailed:
    case record::Outcome::Refused:
    case record::Outcome::Interrupted: return OutcomeColour::Red;
  }
  return OutcomeColour::None;
}

// The filter box compares typed text with these words, so a new wording here also changes what can
// be typed there.
QString OutcomeWords(record::Outcome outcome) {
  switch (outcome) {
    case record::Outcome::InProgress: return Tr(text::kOutcomeInProgress);
    case record::Outcome::Verified: return Tr(text::kOutcomeVerified);
    case record::Outcome::NotVerified: return Tr(text::kOutcomeNotVerified);
    case record::Outcome::FlashFailed: return Tr(text::kOutcomeFlashFailed);
    case record::Outcome::IdFailed: return Tr(text::kOutcomeIdFailed);
    case record::Outcome::Refused: return Tr(text::kOutcomeRefused);
    case record::Outcome::Interrupted: return Tr(text::kOutcomeInterrupted);
  }
  return Text(std::string(record::OutcomeText(outcome)));
}

// At least 1: with 0 no page would count as short, and the listing would not end.
RecordModel::RecordModel(int pageSize, QObject* parent)
    : QAbstractTableModel(parent), m_pageSize(std::max(1, pageSize)) {}

// The reset is closed before the first page is read, because FetchPage announces its own row
// insertion and the two must not nest. Slots on modelReset therefore see an empty table.
void RecordModel::SetQuery(record::Record* record, std::optional<record::QueryFilter> filter) {
  beginResetModel();
  m_record = record;
  m_filter = std::move(filter);
  m_rows.clear();
  // clear() keeps the memory; this asks for it back after a long listing.
  m_rows.shrink_to_fit();
  m_complete = !m_record || !m_filter;
  endResetModel();
  // The first page at once: the table is never blank while the view settles.
  if (!m_complete) FetchPage();
}

int RecordModel::rowCount(const QModelIndex& parent) const {
  // A flat table: a valid parent is a cell, and cells have no children.
  return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int RecordModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant RecordModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const record::BurnEntry& e = entry(index.row());
  const record::BurnRow& r = e.row;
  if (role == Qt::ToolTipRole && index.column() == Time) return Text(r.startedAt);
  if (role == Qt::ToolTipRole && index.column() == Reason && !r.failureCode.empty()) {
    return Text(r.failureStep + ": " + r.failureCode);
  }
  if (role == Qt::TextAlignmentRole && (index.column() == Serial || index.column() == Attempts || index.column() == Lane)) {
    return int(Qt::AlignRight | Qt::AlignVCenter);
  }
  if (role == Qt::BackgroundRole) {
    // Light tints of the result panel's colours: the row's text stays readable on them.
    switch (ColourOf(r.outcome)) {
      case OutcomeColour::Green: return QColor(0xc8, 0xe6, 0xc9);
      case OutcomeColour::Amber: return QColor(0xff, 0xe0, 0x82);
      case OutcomeColour::Red: return QColor(0xff, 0xcd, 0xd2);
      // An empty value leaves the background to the view, alternating row colour included.
      case OutcomeColour::None: return {};
    }
  }
  // Black on the tints whatever the palette, as a dark theme's light text would be lost on them.
  // Untinted rows keep the palette's colour.
  if (role == Qt::ForegroundRole && ColourOf(r.outcome) != OutcomeColour::None) return QColor(Qt::black);
  if (role != Qt::DisplayRole) return {};
  // Inside this class Outcome, Serial and the like are column numbers; the outcome type has to be
  // written record::Outcome.
  switch (index.column()) {
    // "2026-12-17T10:01:02.345+01:00" reads as "2026-12-17 10:01:02"; the tip holds all of it.
    case Time: return Text(record::WallClockText(r.startedAt));
    case Station: return Text(r.station);
    case Lane: return r.lane;
    case Probe: return r.probe ? Text(*r.probe) : QString();
    case Operator: return Text(r.operatorName);
    case Model: return Text(r.model);
    case ChipId: return Text(r.chipId);
    case Serial: return r.serial;
    case EncodedId: return Text(r.encodedId);
    case Outcome: return OutcomeWords(r.outcome);
    case Reason: return Text(r.failureReason);
    case Attempts: return e.attempts;
    default: return {};
  }
}

QVariant RecordModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  // Must keep the order of the Column enum, as the section number is the index.
  static const char* const kHeaders[ColumnCount] = {
      text::kColumnTime,      text::kColumnStation, text::kColumnLane,   text::kColumnProbe,
      text::kColumnOperator,  text::kColumnModel,   text::kColumnChipId, text::kColumnSerial,
      text::kColumnEncodedId, text::kColumnOutcome, text::kColumnReason, text::kColumnAttempts};
  if (section < 0 || section >= ColumnCount) return {};
  return Tr(kHeaders[section]);
}

bool RecordModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && !m_complete; }

void RecordModel::fetchMore(const QModelIndex& parent) {
  if (canFetchMore(parent)) FetchPage();
}

// Needs a record and a filter; both callers make sure of them through m_complete.
void RecordModel::FetchPage() {
  record::QueryFilter page = *m_filter;
  page.limit = m_pageSize;
  // Continues after the oldest row held, so burns added since the first page do not shift the
  // pages.
  if (!m_rows.empty()) page.beforeId = m_rows.back().id;
  auto read = m_record->Query(page);
  if (!read.ok()) {
    // Ends the listing, or the view would ask again as it paints and each failure would bring
    // another box.
    m_complete = true;
    emit readFailed(Text(read.error));
    return;
  }
  // A full page may have more behind it: 400 burns at 200 a page take a third, empty read to end.
  // It is set before the rows go in, since the view may ask canFetchMore as soon as they do.
  m_complete = static_cast<int>(read.value.size()) < m_pageSize;
  // An empty range must not be announced to the view.
  if (read.value.empty()) return;
  const int first = rowCount();
  // The last row is inclusive: with 200 rows held and 50 read, the new ones are 200 to 249.
  beginInsertRows({}, first, first + static_cast<int>(read.value.size()) - 1);
  std::move(read.value.begin(), read.value.end(), std::back_inserter(m_rows));
  endInsertRows();
}

}  // namespace pelmo::app
