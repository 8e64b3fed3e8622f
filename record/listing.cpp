#include "record/listing.h"

#include <cstdio>
#include <iterator>
#include <optional>

namespace pelmo::record {
namespace {

std::string Number(std::int64_t n) { return std::to_string(n); }

std::string OptNumber(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : ""; }

std::string JsonOpt(const std::optional<std::string>& text) { return text ? JsonString(*text) : "null"; }

std::string JsonOpt(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "null"; }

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

std::string CsvText(std::string_view text) {
  // A spreadsheet takes a cell starting with one of these as a formula; a leading ' makes it text.
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  return CsvField(formula ? "'" + std::string(text) : std::string(text));
}

std::string CsvHeader() {
  return "started_at,station,operator,model,firmware,firmware_sha256,chip_id,serial,encoded_id,"
         "outcome,attempts,duration_ms,lane,probe\r\n";
}

std::string CsvLine(const BurnEntry& e) {
  const BurnRow& r = e.row;
  const std::string fields[] = {
      CsvField(r.startedAt), CsvText(r.station), CsvText(r.operatorName), CsvText(r.model),
      CsvText(r.firmware), CsvField(r.firmwareSha256), CsvField(r.chipId), Number(r.serial),
      CsvField(r.encodedId), std::string(OutcomeText(r.outcome)), Number(e.attempts),
      OptNumber(e.durationMs), Number(r.lane), CsvField(r.probe.value_or("")),
  };
  std::string line = fields[0];
  for (std::size_t i = 1; i < std::size(fields); ++i) line += "," + fields[i];
  return line + "\r\n";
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
  const BurnRow& r = e.row;
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::optional<std::int64_t> next;
  if (r.nextSerial) next = *r.nextSerial;
  std::optional<std::string> ended;
  if (!r.endedAt.empty()) ended = r.endedAt;
  std::string o = "{";
  o += "\"uuid\":" + JsonString(r.uuid);
  o += ",\"started_at\":" + JsonString(r.startedAt);
  o += ",\"ended_at\":" + JsonOpt(ended);
  o += ",\"station\":" + JsonString(r.station);
  o += ",\"program_version\":" + JsonString(r.programVersion);
  o += ",\"operator\":" + JsonString(r.operatorName);
  o += ",\"os_user\":" + JsonString(r.osUser);
  o += ",\"model\":" + JsonString(r.model);
  o += ",\"firmware\":" + JsonString(r.firmware);
  o += ",\"firmware_size\":" + Number(r.firmwareSize);
  o += ",\"firmware_sha256\":" + JsonString(r.firmwareSha256);
  o += ",\"params_flashed\":" + b(r.paramsFlashed);
  o += ",\"params_sha256\":" + JsonString(r.paramsSha256);
  o += ",\"chip_id\":" + JsonString(r.chipId);
  o += ",\"serial\":" + Number(r.serial);
  o += ",\"encoded_id\":" + JsonString(r.encodedId);
  o += ",\"outcome\":" + JsonString(OutcomeText(r.outcome));
  o += ",\"failure_step\":" + JsonString(r.failureStep);
  o += ",\"failure_code\":" + JsonString(r.failureCode);
  o += ",\"failure_reason\":" + JsonString(r.failureReason);
  o += ",\"read_back\":" + JsonString(r.readBack);
  o += ",\"next_serial\":" + JsonOpt(next);
  o += ",\"serial_used\":" + b(r.serialUsed);
  o += ",\"attempts\":" + Number(e.attempts);
  o += ",\"duration_ms\":" + JsonOpt(e.durationMs);
  o += ",\"lane\":" + Number(r.lane);
  o += ",\"probe\":" + JsonOpt(r.probe);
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
  std::snprintf(line, sizeof line, "%-29s %-6d %-20s %-12s %-12s %8d %10s  ", r.startedAt.c_str(), r.serial,
                r.chipId.c_str(), r.encodedId.c_str(), outcome.c_str(), e.attempts,
                OptNumber(e.durationMs).c_str());
  return line + r.operatorName + " / " + r.model + "\n";
}

}  // namespace pelmo::record
