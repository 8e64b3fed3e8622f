#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "record/record.h"

namespace pelmo::app {

/// Burns read from the record at a time; the table asks for the next page as it scrolls.
inline constexpr int kRecordPageSize = 200;

/// The burns the record dialog's filter box asks for: empty text, all burns; a decimal number,
/// the burns of that serial; other hexadecimal text (and any 20 digits), the burns of that chip;
/// a lane's title ("通道 2", the blank optional), that lane's burns; an outcome as the table or
/// the result panel words it ("验证通过", "失败" ...), the burns of that outcome (a failure: every
/// kind of failure). Nothing for text that is none of these.
[[nodiscard]] std::optional<record::QueryFilter> ParseRecordFilter(const QString& text);

/// The production record's burns as a table, newest first, read page by page so that a record
/// of any size opens at once. It reads through a record it does not own.
class RecordModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    Time, Station, Lane, Probe, Operator, Model, ChipId, Serial, EncodedId, Outcome, Reason, Attempts, ColumnCount
  };

  explicit RecordModel(int pageSize = kRecordPageSize, QObject* parent = nullptr);

  /// Lists the burns `filter` selects from `record` (none without a record or a filter),
  /// starting with the newest page.
  void SetQuery(record::Record* record, std::optional<record::QueryFilter> filter);
  /// The burn shown in a row.
  [[nodiscard]] const record::BurnEntry& entry(int row) const { return m_rows[static_cast<std::size_t>(row)]; }

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  [[nodiscard]] bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 signals:
  /// A page could not be read; the listing stops there.
  void readFailed(const QString& error);

 private:
  void FetchPage();

  int m_pageSize;
  record::Record* m_record = nullptr;
  std::optional<record::QueryFilter> m_filter;
  std::vector<record::BurnEntry> m_rows;
  bool m_complete = true;
};

/// The outcome in the operator's words.
[[nodiscard]] QString OutcomeWords(record::Outcome outcome);

/// How the outcome reads at a glance: green (verified), amber (not verified), red (failed in any
/// way); none while in progress.
enum class OutcomeColour { None, Green, Amber, Red };
[[nodiscard]] OutcomeColour ColourOf(record::Outcome outcome);

}  // namespace pelmo::app
