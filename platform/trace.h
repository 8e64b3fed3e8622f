#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelmo::platform {

/// Receives the debug trace: diagnostic lines for developers, never shown to the operator.
using TraceSink = std::function<void(std::string_view)>;

/// Installs the sink that receives every trace entry; an empty sink drops them (the default).
void SetTraceSink(TraceSink sink);

/// printf-style text for a trace entry; the compiler checks the arguments against the format.
[[nodiscard]] std::string TraceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Writes one entry to the trace, exactly as given (entries carry their own line ends).
/// Callers never pass a password.
void Trace(std::string_view text);

}  // namespace pelmo::platform
