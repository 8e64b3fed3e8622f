#include "platform/trace.h"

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
