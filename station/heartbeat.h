#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "record/record.h"

namespace pelmo::station {

struct StationFolder;

/// How often a running station writes its heartbeat.
inline constexpr std::chrono::milliseconds kHeartbeatEvery{30000};
/// A station whose heartbeat is younger than this still runs, and so do its burns in progress.
/// Three beats: a beat or two lost to a busy record, and clocks a few seconds apart, never make a
/// running station look stopped; a station that died mid-burn holds its chip no longer than this.
inline constexpr std::chrono::milliseconds kRunningWithin = 3 * kHeartbeatEvery;

/// Where a station's heartbeat goes and what it says.
struct HeartbeatOptions {
  std::string recordLocation;              ///< the station's record: a file or a database URI
  record::Heartbeat beat;                  ///< station, name, lanes' names, program version; beatAt is filled in
  std::chrono::milliseconds every{kHeartbeatEvery};  ///< between two beats
  /// The clock of beatAt (tests move it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

/// The heartbeat of an opened station folder: its record, its name (station.name, else the host
/// name), its lanes' names (lane.name, one lane without a name when none is set).
[[nodiscard]] HeartbeatOptions HeartbeatOf(const StationFolder& folder);

/// Keeps the station's heartbeat row in the record up to date while it lives, so that the line
/// dashboard tells a lane that waits for units from a station that has stopped. It writes at once
/// and then every `every` on a thread and a record connection of its own; a beat that cannot be
/// written (the record away) is tried again at the next one and stops nothing else.
class HeartbeatWriter {
 public:
  explicit HeartbeatWriter(HeartbeatOptions options);
  ~HeartbeatWriter();
  HeartbeatWriter(const HeartbeatWriter&) = delete;
  HeartbeatWriter& operator=(const HeartbeatWriter&) = delete;

  /// Beats written so far.
  [[nodiscard]] int written() const;
  /// The last beat's error; "" when it was written.
  [[nodiscard]] std::string lastError() const;

 private:
  void Run();

  HeartbeatOptions m_options;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  int m_written = 0;
  std::string m_lastError;
  std::thread m_thread;
};

}  // namespace pelmo::station
