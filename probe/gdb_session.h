#pragma once

#include <chrono>
#include <string>

#include "probe/probe_session.h"

namespace pelmo::probe {

/// The probe session through a GDB server ("HOST:PORT" or a serial device): connect, halt, the
/// reads in order, close, leaving the target halted. A server that cannot be reached, does not
/// answer within `deadline` per exchange or cannot halt the target gives NotOpen; a read it
/// refuses or leaves unanswered gives ReadFailed (`readResult` -1, or minus the "E NN" code). In
/// both `driverError` names the server and the reason.
[[nodiscard]] ProbeSession RunGdbSession(const std::string& server, const SessionRequest& request,
                                         std::chrono::milliseconds deadline);

}  // namespace pelmo::probe
