/*
 * Draws a one-line progress display on a terminal and keeps its elapsed time moving from a
 * background thread. A progress event is stored under the mutex and drawn at once; the thread
 * wakes about every 250 ms and redraws the stored event with a new time. The methods ending in
 * Locked rely on the caller holding that mutex, so a redraw cannot cut into a clear or into output
 * passed through Around(). Without a terminal no thread starts and nothing is drawn.
 */
#include "cli/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace pelmo::cli {
namespace {

std::string StepWords(const station::ProgressEvent& e) {
  const std::string image = "image " + std::to_string(e.image) + " of " + std::to_string(e.imageCount) +
                            (e.imageName.empty() ? std::string() : " (" + e.imageName + ")");
  switch (e.step) {
    case station::BurnStep::ReadingChip: return "reading the chip identity";
    case station::BurnStep::RequestingId: return "asking the server for the encoded ID";
    case station::BurnStep::WritingImage: return "writing the ID image";
    case station::BurnStep::Flashing:
      return "flashing " + image + ", attempt " + std::to_string(e.attempt) + " of " + std::to_string(e.attemptLimit);
    case station::BurnStep::Pausing:
      return "pausing " + std::to_string(e.pauseMs / 1000) + " s before attempt " + std::to_string(e.attempt) +
             " of " + std::to_string(e.attemptLimit) + " on " + image;
    case station::BurnStep::Verifying: return "reading back";
    case station::BurnStep::Done: return "done";
    case station::BurnStep::Failed: return "stopped";
  }
  return {};
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take only part of the bytes, so each pass goes on from the first one not yet
    // written.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Clears the terminal's current line and puts the cursor at its start.
constexpr const char* kClearLine = "\r\x1b[K";

}  // namespace

std::string StatusText(const std::string& unit, const station::ProgressEvent& event, std::chrono::milliseconds elapsed) {
  char time[32];
  // Tenths are cut off, not rounded: 12345 ms gives 12 and 345 / 100 = 3, so "12.3 s".
  std::snprintf(time, sizeof time, "%lld.%lld s", static_cast<long long>(elapsed.count() / 1000),
                static_cast<long long>(elapsed.count() % 1000 / 100));
  return (unit.empty() ? std::string() : unit + " | ") + StepWords(event) + " | " + time;
}

StatusLine::StatusLine(int fd) : m_fd(fd), m_active(::isatty(fd) == 1), m_started(std::chrono::steady_clock::now()) {
  if (m_active) m_ticker = std::thread([this] { Tick(); });
}

StatusLine::~StatusLine() {
  if (!m_active) return;
  {
    // The lock must be released before join(): the ticker needs the mutex to come back from its
    // wait and see m_stopping.
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
    ClearLocked();
  }
  m_wake.notify_all();
  m_ticker.join();
}

void StatusLine::SetUnit(std::string unit) {
  const std::lock_guard lock(m_mutex);
  m_unit = std::move(unit);
  m_started = std::chrono::steady_clock::now();
}

void StatusLine::Update(const station::ProgressEvent& event) {
  if (!m_active) return;
  const std::lock_guard lock(m_mutex);
  m_event = event;
  const bool ended = event.step == station::BurnStep::Done || event.step == station::BurnStep::Failed;
  if (ended) {
    // Clear first, because ClearLocked() does nothing once m_shown is false.
    ClearLocked();
    m_shown = false;
    return;
  }
  m_shown = true;
  DrawLocked();
}

void StatusLine::Around(const std::function<void()>& write) {
  if (!m_active) {
    write();
    return;
  }
  // Held while `write` runs, so the ticker cannot draw into its output. `write` must not call
  // SetUnit(), Update() or Around() on this object, as the mutex is not recursive.
  const std::lock_guard lock(m_mutex);
  ClearLocked();
  write();
  DrawLocked();
}

void StatusLine::ClearLocked() {
  if (m_shown) WriteAll(m_fd, kClearLine);
}

void StatusLine::DrawLocked() {
  if (!m_shown || m_stopping) return;
  std::string text = StatusText(m_unit, m_event,
                                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started));
  // One line only: a line that wraps could not be redrawn in place.
  winsize size{};
  if (::ioctl(m_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
    // Counts bytes and leaves the last column free: with 80 columns and 100 bytes the cut starts
    // at 79, then moves back to the first byte of a character it would split.
    std::size_t cut = size.ws_col - 1U;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    text.resize(cut);
  }
  WriteAll(m_fd, kClearLine + text);
}

void StatusLine::Tick() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    // No predicate is needed: an early wake-up only costs one extra redraw, and m_stopping is
    // tested again afterwards.
    m_wake.wait_for(lock, std::chrono::milliseconds(250));
    if (!m_stopping) DrawLocked();
  }
}

}  // namespace pelmo::cli
