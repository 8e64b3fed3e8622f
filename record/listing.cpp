/*
 * Turns burn entries into text as CSV, JSON or a terminal table; the functions return strings and
 * leave the writing to their callers. CSV and JSON are driven by the field descriptions from
 * BurnFields, each value being read through its field's getter and tested for null before its type
 * is looked at. The CSV header and lines both walk CsvColumns, which keeps cells under their
 * names. The table has a fixed set of columns, laid out separately in its heading and its lines.
 */
#include "record/listing.h"

#include "record/columns.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace pelmo::record {
namespace {

std::string OptNumber(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : ""; }

}  // namespace

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The ' goes in before the quoting, so it ends up inside the quotes: =A1,B1 becomes "'=A1,B1".
std::string CsvText(std::string_view text) {
  // A spreadsheet takes a cell starting with one of these as a formula; a leading ' makes it text.
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  return CsvField(formula ? "'" + std::string(text) : std::string(text));
}

// Names are joined without CsvField, so a column name must hold no comma, quote or line break.
std::string CsvHeader() {
  std::string line;
  for (const char* name : CsvColumns()) line += (line.empty() ? "" : ",") + std::string(name);
  return line + "\r\n";
}

std::string CsvLine(const BurnEntry& e) {
  // An export writes a line per burn: the fields are looked up by name once.
  static const std::vector<const BurnField*> fields = [] {
    std::vector<const BurnField*> found;
    for (const char* name : CsvColumns()) found.push_back(FindField(BurnFields(), name));
    return found;
  }();
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    const BurnField* f = fields[i];
    // An unknown column counts as null. Its comma is already written, so the cell stays empty and
    // later ones keep their place.
    const FieldValue v = f ? f->get(e) : FieldValue{true, 0, {}};
    if (v.null) continue;
    const bool text = f->type == ColumnType::Text || f->type == ColumnType::OptText;
    // Flags come out as numbers here, unlike JSON's true and false. Numbers skip CsvText, so a
    // minus sign gets no ' before it.
    line += !text ? std::to_string(v.number) : f->freeText ? CsvText(v.text) : CsvField(v.text);
  }
  line += "\r\n";
  return line;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += esc;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string JsonObject(const BurnEntry& e) {
  std::string o = "{";
  for (const BurnField& f : BurnFields()) {
    if (f.role == FieldRole::Key) continue;
    const FieldValue v = f.get(e);
    std::string value;
    if (v.null) value = "null";
    else if (f.type == ColumnType::Flag) value = v.number ? "true" : "false";
    else if (f.type == ColumnType::Text || f.type == ColumnType::OptText) value = JsonString(v.text);
    else value = std::to_string(v.number);
    // A size of 1 means only the opening brace is there, so the first field written gets no comma,
    // even when key fields were skipped before it.
    o += (o.size() == 1 ? "" : ",") + JsonString(f.name) + ":" + value;
  }
  return o + "}";
}

std::string TableHeader() {
  char line[256];
  std::snprintf(line, sizeof line, "%-29s %-6s %-20s %-12s %-12s %8s %10s  %s\n", "started_at", "serial",
                "chip_id", "encoded_id", "outcome", "attempts", "ms", "operator / model");
  return line;
}

std::string TableLine(const BurnEntry& e) {
  const BurnRow& r = e.row;
  const std::string outcome(OutcomeText(r.outcome));
  char line[256];
  // The widths must match TableHeader's; 29 fits a time such as 2026-12-17T10:01:02.345+01:00.
  // Longer values push the rest of the line right, and an unknown duration is left blank.
  std::snprintf(line, sizeof line, "%-29s %-6d %-20s %-12s %-12s %8d %10s  ", r.startedAt.c_str(), r.serial,
                r.chipId.c_str(), r.encodedId.c_str(), outcome.c_str(), e.attempts,
                OptNumber(e.durationMs).c_str());
  // Operator and model are appended outside the fixed buffer, so their length is not cut by it.
  return line + r.operatorName + " / " + r.model + "\n";
}

}  // namespace pelmo::record
