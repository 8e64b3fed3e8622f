// The dashboard's pages, rendered on the server. Charts are drawn by Chart.js, served by the
// dashboard itself from the Debian package's copy (/static/chart.js): the pages need no internet.
#include "line/pages.h"

#include <algorithm>
#include <cstdio>

#include "record/listing.h"

namespace pelmo::line {
namespace {

// Many callers join the result to the markup without Html, so the interface texts must not hold
// characters that HTML treats as special.
std::string T(const PageFrame& f, Text t) { return Tr(f.lang, t); }

// Bytes of the well-formed UTF-8 character at `at` (no overlong forms, surrogates or code points
// above U+10FFFF); 0 when there is none.
std::size_t Utf8Length(const std::string& s, std::size_t at) {
  // Past the end this gives 0, which no continuation range accepts, so a character cut off at the
  // end of the text counts as malformed.
  const auto b = [&](std::size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u; };
  const unsigned c = b(0);
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // After E0 the second byte starts at A0, since a lower one would be an overlong form. F0 below
  // has the same rule with 90.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED followed by A0 or more would encode a surrogate, so the second byte ends at 9F.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point; a second byte above 8F would go beyond it.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// A yield without a rate shows a dash rather than 0.0%, which would read as total failure. A rate
// of 0.975 gives "97.5%".
std::string Percent(const Yield& y) {
  if (!y.rate()) return "–";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", *y.rate() * 100.0);
  return text;
}

std::string LangQuery(const PageFrame& f) { return f.lang == Lang::En ? "lang=en" : "lang=zh"; }

}  // namespace

std::string RootOf(const std::string& path) {
  // Each "/" after the first opens a level below the root; "//example.org/" is two levels down,
  // so its links go up twice and stay on this site.
  const auto slashes = std::count(path.begin(), path.end(), '/');
  // "/units" has one slash and gives "./"; "/a/b" has two and gives "../". The links stay
  // relative, so they also hold when the site is served below a path prefix.
  if (slashes <= 1) return "./";
  std::string root;
  for (long i = 1; i < slashes; ++i) root += "../";
  return root;
}

namespace {

// Opens the document up to the page heading and leaves main and body open for Foot to close. The
// title must come in as plain text, because it is escaped here. The request path is used only to
// count its levels and is never written into the page.
std::string Head(const PageFrame& f, const std::string& title, bool charts) {
  const std::string root = RootOf(f.path);
  std::string h = "<!DOCTYPE html>\n<html lang=\"" + std::string(f.lang == Lang::En ? "en" : "zh-CN") +
                  "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
                  "<link rel=\"icon\" href=\"data:,\"><title>" + Html(title) + " – " + T(f, Text::Title) + "</title>"
                  "<link rel=\"stylesheet\" href=\"" + root + "static/line.css\">";
  // Loaded in the head without defer, so Chart.js has run before the page's own scripts in the
  // body start.
  if (charts) h += "<script src=\"" + root + "static/chart.js\"></script>";
  h += "</head><body><nav>";
  const std::string q = "?" + LangQuery(f);
  // The links carry the language in their query. The search form needs a hidden field for it
  // instead, because submitting a GET form replaces the query of its action; the filter forms of
  // the other pages do the same.
  h += "<a href=\"" + root + q + "\">" + T(f, Text::Line) + "</a><a href=\"" + root + "production" + q + "\">" + T(f, Text::Production) +
       "</a><a href=\"" + root + "failures" + q + "\">" + T(f, Text::Failures) + "</a><a href=\"" + root + "serials" + q + "\">" +
       T(f, Text::Serials) + "</a><form action=\"" + root + "units\" method=\"get\"><input name=\"q\" placeholder=\"" +
       T(f, Text::SearchHint) + "\"><input type=\"hidden\" name=\"lang\" value=\"" + (f.lang == Lang::En ? "en" : "zh") +
       "\"><button>" + T(f, Text::Search) + "</button></form>";
  // The same page in the other language: a query alone keeps the path, whatever it is.
  h += std::string("<a class=\"lang\" href=\"") + (f.lang == Lang::En ? "?lang=zh\">Chinese" : "?lang=en\">English") + "</a>";
  return h + "</nav><main><h1>" + Html(title) + "</h1>";
}

std::string Foot() { return "</main></body></html>\n"; }

// Text a script may hold inside a JSON value: "</" cannot end the script element.
std::string ScriptJson(std::string json) {
  // "<\/" is the same string to JSON and JavaScript, so the value does not change. The replacement
  // holds no "</", so the search comes to an end. Suited only to text where "</" stands inside a
  // string.
  for (std::size_t at; (at = json.find("</")) != std::string::npos;) json.replace(at, 2, "<\\/");
  return json;
}

// Maps the outcome keys to their names in the page's language. The scripts' data keeps the keys,
// so an outcome missing from this list would reach them without a name.
std::string OutcomeNamesJson(Lang lang) {
  std::string out = "{";
  for (const char* o : {"verified", "not-verified", "flash-failed", "id-failed", "refused", "interrupted", "in-progress"}) {
    // The text starts as "{", so a length above 1 means an entry is already there and a comma is
    // due. The other JSON builders here use the same test.
    out += (out.size() > 1 ? ", " : "") + record::JsonString(o) + ": " + record::JsonString(OutcomeName(lang, o));
  }
  return out + "}";
}

// The keys must match those of OutcomeNamesJson. It goes into the scripts without ScriptJson, so
// it must not contain "</".
constexpr const char* kOutcomeColours =
    "{\"verified\": \"#2e7d32\", \"not-verified\": \"#f9a825\", \"flash-failed\": \"#c62828\", \"id-failed\": \"#ad1457\", "
    "\"refused\": \"#6a1b9a\", \"interrupted\": \"#546e7a\", \"in-progress\": \"#1565c0\"}";

}  // namespace

// Makes plain text fit for element content and for quoted attributes, copying it one character at
// a time. "a<b" becomes "a&lt;b". Apply it once only: a second pass would turn "&lt;" into
// "&amp;lt;" and show the entity itself.
std::string Html(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      default: break;
    }
    // The bytes of a character are copied together, and a malformed one moves on by a single byte,
    // so reading resumes at the next byte and the output is valid UTF-8.
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) {
      // A byte that is not UTF-8 (a path may hold any): shown as its %XX escape.
      char hex[4];
      // A lone byte FF becomes "%FF": three characters and the closing zero fill the buffer
      // exactly.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

// Writes the frame of the page and hands the data to line.js as script values. Both JSON arguments
// are placed in the script as code, so they must already be complete JSON; only "</" is changed in
// them.
std::string LinePage(const PageFrame& f, const std::string& tilesJson, const std::string& stripJson) {
  std::string p = Head(f, T(f, Text::Line), true);
  // Each figure starts as a dash under its own id, which is what the page shows until a value is
  // put there.
  const auto figure = [&](const char* id, Text label) {
    return "<div class=\"figure\"><span class=\"label\">" + T(f, label) + "</span><span class=\"value\" id=\"" + id + "\">–</span></div>";
  };
  p += "<section class=\"strip\" id=\"strip\">" + figure("units-today", Text::StripToday) + figure("units-hour", Text::StripHour) +
       figure("fpy", Text::FirstPassYield) + figure("target", Text::Target) + "</section><p class=\"definition\" id=\"definition\">" +
       T(f, Text::YieldDefinition) + "</p>";
  // The message is hidden unless the JSON is exactly "[]", so an empty list must be written
  // without spaces.
  p += "<div id=\"tiles\" class=\"tiles\"></div><p id=\"empty\" class=\"muted\"" + std::string(tilesJson != "[]" ? " hidden" : "") + ">" +
       T(f, Text::NoBurns) + "</p><h2>" + T(f, Text::UnitsToday) + "</h2><div class=\"chart\"><canvas id=\"today\"></canvas></div>";
  std::string texts = "{";
  const auto text = [&](const char* key, Text t) { texts += (texts.size() > 1 ? ", " : "") + record::JsonString(key) + ": " + record::JsonString(T(f, t)); };
  text("station", Text::Station);
  text("lane", Text::Lane);
  text("probe", Text::Probe);
  text("burning", Text::Burning);
  text("idle", Text::IdleMinutes);
  text("noData", Text::NoData);
  text("last", Text::LastUnit);
  text("today", Text::Today);
  text("fpy", Text::FirstPassYield);
  text("units", Text::Units);
  text("offTarget", Text::OffTarget);
  text("notSet", Text::NotSet);
  texts += "}";
  // The values are declared before line.js is loaded, so it can read them as soon as it runs. The
  // tiles and the strip are declared with let and can be assigned again; the texts and colours are
  // fixed.
  p += "<script>const TEXTS = " + ScriptJson(texts) + "; const OUTCOMES = " + ScriptJson(OutcomeNamesJson(f.lang)) +
       "; const COLOURS = " + kOutcomeColours + "; let tiles = " + ScriptJson(tilesJson) + "; let strip = " + ScriptJson(stripJson) +
       "; const LANG = \"" + (f.lang == Lang::En ? "en" : "zh") + "\";</script><script src=\"" + RootOf(f.path) + "static/line.js\"></script>";
  return p + Foot();
}

// Shows one day's units by hour as a chart and the first-pass yield by model, station and shift as
// a table. The shift of each yield row must be a valid index into `shiftStarts`, which is not
// checked here.
std::string ProductionPage(const PageFrame& f, const std::string& day, const std::optional<std::string>& station,
                           const std::vector<std::string>& stations, const std::vector<HourCounts>& hours,
                           const std::vector<YieldRow>& yields, const std::vector<int>& shiftStarts) {
  std::string p = Head(f, T(f, Text::Production), true);
  p += "<form class=\"filter\" method=\"get\"><label>" + T(f, Text::Day) + " <input type=\"date\" name=\"day\" value=\"" + Html(day) +
       "\"></label> <label>" + T(f, Text::Station) + " <select name=\"station\"><option value=\"\">" + T(f, Text::AllStations) +
       "</option>";
  for (const auto& s : stations) {
    // An empty optional equals no station, so nothing is marked and the browser shows the first
    // option, all stations.
    p += "<option" + std::string(station == s ? " selected" : "") + " value=\"" + Html(s) + "\">" + Html(s) + "</option>";
  }
  p += "</select></label><input type=\"hidden\" name=\"lang\" value=\"" + std::string(f.lang == Lang::En ? "en" : "zh") +
       "\"> <button>" + T(f, Text::Show) + "</button></form>";
  p += "<h2>" + T(f, Text::UnitsPerHour) + "</h2><div class=\"chart\"><canvas id=\"hours\"></canvas></div>";
  std::string data = "[";
  // The objects carry no hour of their own, only their place in the array, so an hour without
  // units needs its entry too and is written as "{}".
  for (const auto& h : hours) {
    std::string counts = "{";
    for (const auto& [o, n] : h.outcomes) counts += (counts.size() > 1 ? ", " : "") + record::JsonString(o) + ": " + std::to_string(n);
    data += std::string(data.size() > 1 ? ", " : "") + counts + "}";
  }
  data += "]";
  p += "<script>const OUTCOMES = " + ScriptJson(OutcomeNamesJson(f.lang)) + "; const COLOURS = " + kOutcomeColours +
       "; const HOURS = " + ScriptJson(data) + ";</script><script src=\"" + RootOf(f.path) + "static/production.js\"></script>";
  p += "<h2>" + T(f, Text::FirstPassYield) + "</h2><table><tr><th>" + T(f, Text::Model) + "</th><th>" + T(f, Text::Station) +
       "</th><th>" + T(f, Text::Shift) + "</th><th>" + T(f, Text::Units) + "</th><th>" + T(f, Text::FirstPassYield) + "</th></tr>";
  for (const auto& y : yields) {
    const int start = shiftStarts[static_cast<std::size_t>(y.shift)];
    // The last shift ends where the first one starts, hence the wrap to index 0.
    const int end = shiftStarts[(static_cast<std::size_t>(y.shift) + 1) % shiftStarts.size()];
    char shift[32];
    // Midnight may be stored as 0 or 24: a start shows as 00 and an end as 24. With starts 8, 16
    // and 24 the rows read 08-16, 16-24 and 00-08.
    std::snprintf(shift, sizeof shift, "%02d-%02d", start % 24, end == 0 ? 24 : end);
    p += "<tr><td>" + Html(y.model) + "</td><td>" + Html(y.station) + "</td><td>" + shift + "</td><td>" +
         std::to_string(y.yield.units) + "</td><td>" + Percent(y.yield) + "</td></tr>";
  }
  return p + "</table>" + Foot();
}

// The causes are written twice from the same list, once as chart data and once as a table, both in
// the order the caller gives.
std::string FailuresPage(const PageFrame& f, const std::string& since, const std::vector<FailureCause>& causes,
                         const std::vector<LaneFailures>& lanes) {
  std::string p = Head(f, T(f, Text::Failures), true);
  p += "<form class=\"filter\" method=\"get\"><label>" + T(f, Text::From) + " <input type=\"date\" name=\"since\" value=\"" +
       Html(since) + "\"></label><input type=\"hidden\" name=\"lang\" value=\"" + (f.lang == Lang::En ? "en" : "zh") +
       "\"> <button>" + T(f, Text::Show) + "</button></form>";
  p += "<h2>" + T(f, Text::FailureCauses) + "</h2><div class=\"chart\"><canvas id=\"pareto\"></canvas></div>";
  std::string data = "[";
  for (const auto& c : causes) {
    // The separators belong to the optional parts: step "flash", code "E5" and line "timeout" give
    // "flash E5: timeout", and the step alone gives "flash".
    const std::string label = c.step + (c.code.empty() ? "" : " " + c.code) + (c.errorLine.empty() ? "" : ": " + c.errorLine);
    // Escaped as JSON and not with Html, because entities inside a script element are not decoded
    // and would appear in the labels.
    data += std::string(data.size() > 1 ? ", " : "") + "{\"label\": " + record::JsonString(label) + ", \"count\": " + std::to_string(c.count) + "}";
  }
  data += "]";
  p += "<script>const CAUSES = " + ScriptJson(data) + "; const COUNT_LABEL = " + record::JsonString(T(f, Text::Count)) +
       ";</script><script src=\"" + RootOf(f.path) + "static/failures.js\"></script>";
  p += "<table class=\"causes\"><tr><th>" + T(f, Text::Step) + "</th><th>" + T(f, Text::Code) + "</th><th>" + T(f, Text::ErrorLine) +
       "</th><th>" + T(f, Text::Reason) + "</th><th>" + T(f, Text::Count) + "</th></tr>";
  for (const auto& c : causes) {
    p += "<tr><td>" + Html(c.step) + "</td><td>" + Html(c.code) + "</td><td>" + Html(c.errorLine) + "</td><td>" + Html(c.reason) +
         "</td><td>" + std::to_string(c.count) + "</td></tr>";
  }
  p += "</table><h2>" + T(f, Text::FailuresByLane) + "</h2><table><tr><th>" + T(f, Text::Station) + "</th><th>" + T(f, Text::Lane) +
       "</th><th>" + T(f, Text::Burns) + "</th>";
  // One list drives both the headings and the cells, which keeps the columns aligned. Verified and
  // in-progress burns have no column, so the cells of a row may add up to less than its burns.
  static const char* kFailed[] = {"not-verified", "flash-failed", "id-failed", "refused", "interrupted"};
  for (const char* o : kFailed) p += "<th>" + Html(OutcomeName(f.lang, o)) + "</th>";
  p += "</tr>";
  for (const auto& l : lanes) {
    p += "<tr><td>" + Html(l.station) + "</td><td>" + std::to_string(l.lane) + "</td><td>" + std::to_string(l.burns) + "</td>";
    for (const char* o : kFailed) {
      // An outcome absent from the lane's map is shown as 0.
      const auto it = l.failed.find(o);
      p += "<td>" + std::to_string(it == l.failed.end() ? 0 : it->second) + "</td>";
    }
    p += "</tr>";
  }
  return p + "</table>" + Foot();
}

// The form fields repeat the range of the report, not the text that was typed. The values are
// numbers, so they need no escaping.
std::string SerialsPage(const PageFrame& f, const SerialReport& r) {
  std::string p = Head(f, T(f, Text::Serials), false);
  p += "<form class=\"filter\" method=\"get\"><label>" + T(f, Text::From) + " <input name=\"from\" value=\"" + std::to_string(r.from) +
       "\"></label> <label>" + T(f, Text::To) + " <input name=\"to\" value=\"" + std::to_string(r.to) +
       "\"></label><input type=\"hidden\" name=\"lang\" value=\"" + (f.lang == Lang::En ? "en" : "zh") + "\"> <button>" +
       T(f, Text::Show) + "</button></form>";
  // The gaps cell counts ranges, not serials: the gaps 5 to 5 and 7 to 9 show as 2.
  p += "<table><tr><th>" + T(f, Text::Used) + "</th><th>" + T(f, Text::Bound) + "</th><th>" + T(f, Text::Reserved) + "</th><th>" +
       T(f, Text::Skipped) + "</th><th>" + T(f, Text::Gaps) + "</th></tr><tr><td id=\"used\">" + std::to_string(r.used) +
       "</td><td id=\"bound\">" + std::to_string(r.bound) + "</td><td id=\"reserved\">" + std::to_string(r.reserved) +
       "</td><td id=\"skipped\">" + std::to_string(r.skipped) + "</td><td id=\"gaps\">" + std::to_string(r.gaps.size()) +
       "</td></tr></table>";
  p += "<h2>" + T(f, Text::Gaps) + "</h2>";
  if (r.gaps.empty()) p += "<p class=\"muted\">" + T(f, Text::NoGaps) + "</p>";
  else {
    p += "<ul class=\"gaps\">";
    // Both ends belong to the gap, so equal ends mean a single serial and print once.
    for (const auto& [a, b] : r.gaps) p += "<li>" + std::to_string(a) + (a == b ? "" : " – " + std::to_string(b)) + "</li>";
    p += "</ul>";
  }
  return p + Foot();
}

// The query goes to Head as plain text, since Head escapes it; escaping it here as well would show
// entities in the title.
std::string UnitPage(const PageFrame& f, const std::string& query, const std::vector<UnitBurn>& burns) {
  std::string p = Head(f, T(f, Text::UnitHistory) + " " + query, false);
  // An unknown unit still gets a whole page, with the search box in its navigation ready for
  // another try.
  if (burns.empty()) return p + "<p class=\"muted\">" + T(f, Text::NoUnit) + "</p>" + Foot();
  p += "<button class=\"noprint\" onclick=\"window.print()\">" + T(f, Text::Print) + "</button>";
  for (const auto& b : burns) {
    const auto& r = b.entry.row;
    // The outcome's key forms the class, such as "o-verified", so styling does not depend on the
    // language; only the visible name is translated.
    p += "<section class=\"burn\"><h2>" + Html(r.startedAt) + " · <span class=\"o-" + Html(std::string(record::OutcomeText(r.outcome))) +
         "\">" + Html(OutcomeName(f.lang, record::OutcomeText(r.outcome))) + "</span></h2><table class=\"facts\">";
    // Escapes the value but not the label, so the calls below pass plain text and must not escape
    // it themselves.
    const auto row = [&](Text t, const std::string& v) { p += "<tr><th>" + T(f, t) + "</th><td>" + Html(v) + "</td></tr>"; };
    row(Text::Serial, std::to_string(r.serial));
    row(Text::Chip, r.chipId);
    row(Text::EncodedId, r.encodedId);
    // The probe is optional and is added, with its separator, only when there is one.
    row(Text::Station, r.station + " · " + T(f, Text::Lane) + " " + std::to_string(r.lane) + (r.probe ? " · " + *r.probe : ""));
    row(Text::Operator, r.operatorName + " (" + r.osUser + ")");
    row(Text::Model, r.model);
    row(Text::Firmware, r.firmware + " · " + std::to_string(r.firmwareSize) + " B · " + r.firmwareSha256);
    row(Text::Ended, r.endedAt);
    // Either a step or a reason is enough for this row; a burn with neither has none.
    if (!r.failureStep.empty() || !r.failureReason.empty()) row(Text::Reason, r.failureStep + " " + r.failureCode + " " + r.failureReason);
    p += "</table><table class=\"attempts\"><tr><th>" + T(f, Text::Image) + "</th><th>" + T(f, Text::Attempt) + "</th><th>" +
         T(f, Text::Started) + "</th><th>" + T(f, Text::Duration) + "</th><th>" + T(f, Text::Result) + "</th><th>" +
         T(f, Text::ErrorLine) + "</th></tr>";
    // Attempts keep the order they come in, and a burn without any leaves a table with headings
    // only.
    for (const auto& a : b.attempts) {
      p += "<tr class=\"attempt\"><td>" + Html(a.image) + "</td><td>" + std::to_string(a.attempt) + "</td><td>" + Html(a.startedAt) +
           "</td><td>" + std::to_string(a.durationMs) + "</td><td>" + Html(a.result) + "</td><td>" + Html(a.errorLine) + "</td></tr>";
    }
    p += "</table></section>";
  }
  return p + Foot();
}

// The message may contain text from a request or an error, so callers pass it plain and it is
// escaped here.
std::string MessagePage(const PageFrame& f, const std::string& message) {
  return Head(f, T(f, Text::Title), false) + "<p class=\"error\">" + Html(message) + "</p>" + Foot();
}

}  // namespace pelmo::line
