#pragma once

#include <string>
#include <string_view>

#include "record/record.h"

namespace pelmo::record {

/// A CSV field as RFC 4180 wants it: quoted, with quotes doubled, when it holds a comma, a
/// quote, a carriage return or a line feed; as it is otherwise.
[[nodiscard]] std::string CsvField(std::string_view text);

/// A CSV field of free text (operator, station, model): as CsvField, with a leading ' when it
/// starts with "=", "+", "-", "@", a tab or a carriage return, so no spreadsheet runs it as a formula.
[[nodiscard]] std::string CsvText(std::string_view text);

/// The CSV header line of a burn listing, ending with CR LF.
[[nodiscard]] std::string CsvHeader();
/// One burn as a CSV line under CsvHeader, ending with CR LF.
[[nodiscard]] std::string CsvLine(const BurnEntry& entry);

/// A JSON string literal for UTF-8 text, quotes included.
[[nodiscard]] std::string JsonString(std::string_view text);
/// One burn as a JSON object with every field of its row, its attempts and duration.
[[nodiscard]] std::string JsonObject(const BurnEntry& entry);

/// The heading of the terminal table, ending with a line feed.
[[nodiscard]] std::string TableHeader();
/// One burn as a line of the terminal table, ending with a line feed.
[[nodiscard]] std::string TableLine(const BurnEntry& entry);

}  // namespace pelmo::record
