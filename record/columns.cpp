// The columns of the record's tables, named once: the schema creates them from here, the store
// writes and reads rows by these names, the listings print them.
#include "record/columns.h"

#include <array>
#include <climits>

namespace pelmo::record {
namespace {

using T = ColumnType;
using R = FieldRole;
using OnEnd = BurnField::OnEnd;

// The braces fill FieldValue in the order null, number, text. An empty text stays a text here, not
// NULL; a column that treats the two alike goes through EmptyIsNull.
FieldValue Text(std::string text) { return {false, 0, std::move(text)}; }
FieldValue Number(std::int64_t n) { return {false, n, {}}; }
// The number stays 0 and the text empty, so a setter that does not look at `null` still gets a
// defined value: ended_at turns this back into the empty text that its getter wrote as NULL.
FieldValue Null() { return {true, 0, {}}; }
FieldValue OptText(const std::optional<std::string>& t) { return t ? Text(*t) : Null(); }
// A template, so that optionals of different integer widths share it. A 0 that is set stays 0,
// distinct from NULL.
template <typename N>
FieldValue OptNumber(const std::optional<N>& n) {
  return n ? Number(static_cast<std::int64_t>(*n)) : Null();
}
// An empty text is NULL: a time not known yet.
FieldValue EmptyIsNull(const std::string& t) { return t.empty() ? Null() : Text(t); }

// A stored number outside an int (a forged or damaged row) saturates, so that no range check
// after it can take it for a number inside the range.
int Narrow(std::int64_t n) {
  // Compared at 64 bits, before the cast: 4294967297 becomes 2147483647 here, where a plain cast
  // would give 1, which looks like an ordinary number.
  return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

// A lambda without captures converts to the function pointer Field holds, and its `auto` parameter
// takes the row type from that pointer, so one macro serves all three tables. The expression must
// call the row `e`; a comma outside parentheses would split the macro's argument.
#define PELMO_GET(expr) [](const auto& e) -> FieldValue { return expr; }
// The argument may be several statements, as for outcome, or an if/else; the macro adds the last
// semicolon. Setters of optional members test `v.null` and reset, so that a reused row keeps no
// earlier value.
#define PELMO_SET(stmt) [](auto& e, const FieldValue& v) { stmt; }

// The row of a burn entry.
#define ROW e.row

// The initialisers are positional, in Field's order, and a left-out OnEnd means Write: a new field
// that belongs to the burn's identity must say Keep. The columns of later versions (2 and 10) have
// either a default or a nullable type, so that rows already stored can take them. The id has no
// getter, while the derived attempts and duration_ms have one; which fields to insert therefore
// follows from the role, not from whether a getter is there.
const std::array kBurnFields = {
    BurnField{"id", T::Key, R::Key, 1, nullptr, "", nullptr, PELMO_SET(e.id = v.number), OnEnd::Keep},
    BurnField{"uuid", T::Text, R::Stored, 1, nullptr, "UNIQUE", PELMO_GET(Text(ROW.uuid)), PELMO_SET(ROW.uuid = v.text),
              OnEnd::Keep},
    BurnField{"started_at", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(ROW.startedAt)),
              PELMO_SET(ROW.startedAt = v.text), OnEnd::Keep},
    BurnField{"ended_at", T::OptText, R::Stored, 1, nullptr, "", PELMO_GET(EmptyIsNull(ROW.endedAt)),
              PELMO_SET(ROW.endedAt = v.text)},
    BurnField{"station", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(ROW.station)), PELMO_SET(ROW.station = v.text),
              OnEnd::Keep, true},
    BurnField{"program_version", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(ROW.programVersion)),
              PELMO_SET(ROW.programVersion = v.text)},
    BurnField{"operator", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(ROW.operatorName)),
              PELMO_SET(ROW.operatorName = v.text), OnEnd::Write, true},
    BurnField{"os_user", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(ROW.osUser)), PELMO_SET(ROW.osUser = v.text)},
    BurnField{"model", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(ROW.model)), PELMO_SET(ROW.model = v.text),
              OnEnd::Write, true},
    BurnField{"firmware", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(ROW.firmware)),
              PELMO_SET(ROW.firmware = v.text), OnEnd::Write, true},
    BurnField{"firmware_size", T::Integer, R::Stored, 1, nullptr, "", PELMO_GET(Number(ROW.firmwareSize)),
              PELMO_SET(ROW.firmwareSize = v.number)},
    BurnField{"firmware_sha256", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(ROW.firmwareSha256)),
              PELMO_SET(ROW.firmwareSha256 = v.text)},
    BurnField{"params_flashed", T::Flag, R::Stored, 1, "0", "", PELMO_GET(Number(ROW.paramsFlashed)),
              PELMO_SET(ROW.paramsFlashed = v.number != 0)},
    BurnField{"params_sha256", T::Text, R::Stored, 1, "''", "", PELMO_GET(Text(ROW.paramsSha256)),
              PELMO_SET(ROW.paramsSha256 = v.text)},
    BurnField{"chip_id", T::Text, R::Stored, 1, "''", "", PELMO_GET(Text(ROW.chipId)), PELMO_SET(ROW.chipId = v.text)},
    BurnField{"serial", T::Integer, R::Stored, 1, nullptr, "", PELMO_GET(Number(ROW.serial)),
              PELMO_SET(ROW.serial = Narrow(v.number))},
    BurnField{"encoded_id", T::Text, R::Stored, 1, "''", "", PELMO_GET(Text(ROW.encodedId)),
              PELMO_SET(ROW.encodedId = v.text)},
    // A text this program does not know (written by a newer one) must not pass for success.
    BurnField{"outcome", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(std::string(OutcomeText(ROW.outcome)))),
              PELMO_SET(const auto o = ParseOutcome(v.text); ROW.outcome = o.value_or(Outcome::Interrupted);
                        e.outcomeKnown = o.has_value())},
    BurnField{"failure_step", T::Text, R::Stored, 1, "''", "", PELMO_GET(Text(ROW.failureStep)),
              PELMO_SET(ROW.failureStep = v.text)},
    BurnField{"failure_code", T::Text, R::Stored, 1, "''", "", PELMO_GET(Text(ROW.failureCode)),
              PELMO_SET(ROW.failureCode = v.text)},
    BurnField{"failure_reason", T::Text, R::Stored, 1, "''", "", PELMO_GET(Text(ROW.failureReason)),
              PELMO_SET(ROW.failureReason = v.text)},
    BurnField{"read_back", T::Text, R::Stored, 1, "''", "", PELMO_GET(Text(ROW.readBack)), PELMO_SET(ROW.readBack = v.text)},
    BurnField{"next_serial", T::OptInteger, R::Stored, 1, nullptr, "", PELMO_GET(OptNumber(ROW.nextSerial)),
              PELMO_SET(if (v.null) ROW.nextSerial.reset(); else ROW.nextSerial = Narrow(v.number))},
    BurnField{"serial_used", T::Flag, R::Stored, 1, "0", "", PELMO_GET(Number(ROW.serialUsed)),
              PELMO_SET(ROW.serialUsed = v.number != 0), OnEnd::Raise},
    BurnField{"attempts", T::Integer, R::Derived, 1, nullptr, "", PELMO_GET(Number(e.attempts)),
              PELMO_SET(e.attempts = Narrow(v.number)), OnEnd::Keep},
    BurnField{"duration_ms", T::OptInteger, R::Derived, 1, nullptr, "", PELMO_GET(OptNumber(e.durationMs)),
              PELMO_SET(if (v.null) e.durationMs.reset(); else e.durationMs = v.number), OnEnd::Keep},
    // Lanes: several units at once on one station, each behind its own probe.
    BurnField{"lane", T::Integer, R::Stored, 2, "1", "", PELMO_GET(Number(ROW.lane)), PELMO_SET(ROW.lane = Narrow(v.number))},
    BurnField{"probe", T::OptText, R::Stored, 2, nullptr, "", PELMO_GET(OptText(ROW.probe)),
              PELMO_SET(if (v.null) ROW.probe.reset(); else ROW.probe = v.text)},
    BurnField{"id_requested", T::Flag, R::Stored, 10, "0", "", PELMO_GET(Number(ROW.idRequested)),
              PELMO_SET(ROW.idRequested = v.number != 0)},
    BurnField{"replaced_serial", T::OptInteger, R::Stored, 10, nullptr, "", PELMO_GET(OptNumber(ROW.replacedSerial)),
              PELMO_SET(if (v.null) ROW.replacedSerial.reset(); else ROW.replacedSerial = Narrow(v.number))},
};

#undef ROW

// burn_uuid has neither getter nor setter, so code that walks this table must test both pointers
// before calling them and supply the burn's uuid itself. Unlike the field of the same name in
// burns, duration_ms is a stored column here and cannot be NULL. Only error_line has a default.
const std::array kAttemptFields = {
    AttemptField{"burn_uuid", T::Text, R::Stored, 1, nullptr, "REFERENCES burns(uuid)"},
    AttemptField{"image", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(e.image)), PELMO_SET(e.image = v.text)},
    AttemptField{"attempt", T::Integer, R::Stored, 1, nullptr, "", PELMO_GET(Number(e.attempt)),
                 PELMO_SET(e.attempt = Narrow(v.number))},
    AttemptField{"started_at", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(e.startedAt)),
                 PELMO_SET(e.startedAt = v.text)},
    AttemptField{"duration_ms", T::Integer, R::Stored, 1, nullptr, "", PELMO_GET(Number(e.durationMs)),
                 PELMO_SET(e.durationMs = v.number)},
    AttemptField{"result", T::Text, R::Stored, 1, nullptr, "", PELMO_GET(Text(e.result)), PELMO_SET(e.result = v.text)},
    AttemptField{"error_line", T::Text, R::Stored, 1, "''", "", PELMO_GET(Text(e.errorLine)),
                 PELMO_SET(e.errorLine = v.text)},
};

// Every entry carries schema version 4, so a database at version 3 has none of these columns. Here
// burn_uuid does have a getter and a setter, since a label row holds the burn's uuid itself.
const std::array kLabelFields = {
    LabelField{"burn_uuid", T::Text, R::Stored, 4, nullptr, "REFERENCES burns(uuid)", PELMO_GET(Text(e.burnUuid)),
               PELMO_SET(e.burnUuid = v.text)},
    LabelField{"printed_at", T::Text, R::Stored, 4, nullptr, "", PELMO_GET(Text(e.printedAt)),
               PELMO_SET(e.printedAt = v.text)},
    LabelField{"element_string", T::Text, R::Stored, 4, nullptr, "", PELMO_GET(Text(e.elementString)),
               PELMO_SET(e.elementString = v.text)},
    LabelField{"printed", T::Flag, R::Stored, 4, nullptr, "", PELMO_GET(Number(e.printed)),
               PELMO_SET(e.printed = v.number != 0)},
    LabelField{"printer", T::Text, R::Stored, 4, "''", "", PELMO_GET(Text(e.printer)), PELMO_SET(e.printer = v.text)},
    LabelField{"reason", T::Text, R::Stored, 4, "''", "", PELMO_GET(Text(e.reason)), PELMO_SET(e.reason = v.text)},
    LabelField{"reprint", T::Flag, R::Stored, 4, "0", "", PELMO_GET(Number(e.reprint)),
               PELMO_SET(e.reprint = v.number != 0)},
};

#undef PELMO_GET
#undef PELMO_SET

// The CSV listing as line engineers' spreadsheets know it.
constexpr std::array<const char*, 14> kCsvColumns = {
    "started_at", "station", "operator", "model",    "firmware", "firmware_sha256", "chip_id",
    "serial",     "encoded_id", "outcome", "attempts", "duration_ms", "lane",       "probe",
};

}  // namespace

// Nothing is copied: the span, and a pointer FindField takes from it, refer to the array above and
// stay valid while the program runs.
std::span<const BurnField> BurnFields() { return kBurnFields; }
std::span<const AttemptField> AttemptFields() { return kAttemptFields; }
std::span<const LabelField> LabelFields() { return kLabelFields; }
// The array's size is written out as 14: a name added without raising it does not compile, but one
// removed without lowering it leaves a null pointer at the end. After a rename in BurnFields,
// FindField gives nullptr for the old name.
std::span<const char* const> CsvColumns() { return kCsvColumns; }

}  // namespace pelmo::record
