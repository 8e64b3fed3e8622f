/*
 * Reports from a background thread that a station is running. HeartbeatOf gathers what to say from
 * the station folder; HeartbeatWriter starts its thread on construction, and Run repeats open,
 * write and wait until the destructor stops it. The mutex guards the stop flag, the count and the
 * last error, while the options and the record connection are used by the thread alone.
 */
#include "station/heartbeat.h"

#include <unistd.h>

#include "record/identity.h"
#include "station/station_folder.h"

namespace pelmo::station {
namespace {

std::string HostName() {
  // Zero-filled and passed one byte short, so the name stays terminated even when it is cut off.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

}  // namespace

HeartbeatOptions HeartbeatOf(const StationFolder& folder) {
  HeartbeatOptions options;
  options.recordLocation = folder.recordLocation;
  options.beat.station = folder.stationName;
  options.beat.name = folder.settings.stationName.empty() ? HostName() : folder.settings.stationName;
  for (const auto& lane : folder.settings.lanes) options.beat.laneNames.push_back(lane.name);
  if (options.beat.laneNames.empty()) options.beat.laneNames.emplace_back();
  options.beat.programVersion = PELMO_VERSION;
  return options;
}

HeartbeatWriter::HeartbeatWriter(HeartbeatOptions options) : m_options(std::move(options)) {
  // Started in the body, when all members the thread uses are already built.
  m_thread = std::thread([this] { Run(); });
}

HeartbeatWriter::~HeartbeatWriter() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  // Waits for a beat in progress to finish before the members go away.
  m_thread.join();
}

int HeartbeatWriter::written() const {
  std::lock_guard lock(m_mutex);
  return m_written;
}

std::string HeartbeatWriter::lastError() const {
  std::lock_guard lock(m_mutex);
  return m_lastError;
}

void HeartbeatWriter::Run() {
  // A beat waits for the record at most a second: a station that is closing never waits on it.
  record::OpenOptions open;
  open.wait = std::chrono::milliseconds(1000);
  std::unique_ptr<record::Record> rec;
  for (;;) {
    std::string error;
    if (!rec) {
      auto opened = record::OpenLocation(m_options.recordLocation, open);
      if (opened.ok()) rec = std::move(opened.value);
      else error = opened.error;
    }
    if (rec) {
      record::Heartbeat beat = m_options.beat;
      beat.beatAt = record::FormatLocalTime(m_options.now());
      error = rec->Beat(beat).error;
      if (!error.empty()) rec.reset();  // opened again for the next beat
    }
    // Locked only after the record work, so written() and lastError() never wait on the record.
    std::unique_lock lock(m_mutex);
    m_lastError = error;
    if (error.empty()) ++m_written;
    // The flag is tested before sleeping, so a stop requested during the write is not missed.
    if (m_wake.wait_for(lock, m_options.every, [this] { return m_stopping; })) return;
  }
}

}  // namespace pelmo::station
