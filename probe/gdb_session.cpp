/*
 * Runs one complete probe session through a GdbRemote: connect, halt, then the requested reads in
 * order, stopping at the first failure. Leaving the function destroys the client, which closes the
 * connection.
 */
#include "probe/gdb_session.h"

#include "platform/trace.h"
#include "probe/gdb_remote.h"

namespace pelmo::probe {

ProbeSession RunGdbSession(const std::string& server, const SessionRequest& request,
                           std::chrono::milliseconds deadline) {
  ProbeSession result;
  for (const MemoryRead& read : request.reads) {
    // Buffers exist and are zeroed before anything can fail, and hold at least `length` bytes, as
    // first() below requires.
    result.buffers.emplace_back(read.bufferSize < read.length ? read.length : read.bufferSize, 0);
  }
  const auto said = [&server](const GdbResult& r) { return server + ": " + r.reason; };

  result.status = ProbeStatus::NotOpen;
  if (server.empty()) {
    result.driverError = "no GDB server set (probe.gdb_server)";
    return result;
  }
  GdbRemote remote(deadline);
  GdbResult step = remote.Connect(server);
  if (step.ok()) step = remote.Halt();
  if (!step.ok()) {
    result.driverError = said(step);
    platform::Trace("gdb probe not open: " + result.driverError + "\n");
    return result;
  }
  result.status = ProbeStatus::Read;
  for (std::size_t i = 0; i < request.reads.size(); ++i) {
    const MemoryRead& read = request.reads[i];
    step = remote.ReadMemory(read.address, std::span(result.buffers[i]).first(read.length));
    if (!step.ok()) {
      result.status = ProbeStatus::ReadFailed;
      // Negating the code keeps the result below zero: "E0E" gives -14. "E00" has code 0 and falls
      // back to -1, so no failure reads as 0.
      result.readResult = step.failure == GdbFailure::ErrorReply && step.code > 0 ? -step.code : -1;
      result.driverError = said(step);
      platform::Trace("gdb probe read failed: " + result.driverError + "\n");
      break;
    }
  }
  return result;
}

}  // namespace pelmo::probe
