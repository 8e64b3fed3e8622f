#pragma once

#include <string>
#include <string_view>

namespace pelmo::line {

/// The language of a page: Chinese by default, English on request.
enum class Lang { Zh, En };

/// The language a request asks for: `lang` ("en", "zh") when given, else the first language of
/// the browser's Accept-Language, else Chinese.
[[nodiscard]] Lang ChooseLang(std::string_view langParam, std::string_view acceptLanguage);

/// The dashboard's own texts.
enum class Text {
  Title, Line, Production, Failures, Serials, Search, SearchHint, Station, Lane, Probe, State, Burning, Idle,
  LastUnit, Serial, Chip, Time, Today, FirstPassYield, Units, UnitsPerHour, Day, AllStations, Show, Model, Shift,
  Count, Step, Code, Reason, Burns, FailureCauses, FailuresByLane, Range, Used, Bound, Reserved, Skipped, Gaps, NoGaps,
  From, To, UnitHistory, NoUnit, Outcome, Started, Ended, Operator, Firmware, Image, Attempt, Duration, Result,
  ErrorLine, EncodedId, Verdict, Print, RecordError, NotFound, Total, UnitsToday, NoBurns,
  StripToday, StripHour, Target, OffTarget, NotSet, YieldDefinition, IdleMinutes, NoData,
};

/// A text in a language.
[[nodiscard]] const char* Tr(Lang lang, Text text);
/// How an outcome ("verified" ...) reads in a language; unknown ones as they are.
[[nodiscard]] std::string OutcomeName(Lang lang, std::string_view outcome);

}  // namespace pelmo::line
