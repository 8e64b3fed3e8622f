#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace pelmo::platform {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

TraceSink& Sink() {
  static TraceSink sink;
  return sink;
}

}  // namespace

void SetTraceSink(TraceSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void Trace(std::string_view text) {
  // The window runs the core on a worker thread while the UI thread may swap the sink.
  std::lock_guard lock(SinkMutex());
  if (Sink()) Sink()(text);
}

}  // namespace pelmo::platform

namespace pelmo::platform {

std::string TraceFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  return text;
}

}  // namespace pelmo::platform
