#pragma once

namespace pelmo::platform {

/// Catches SIGINT, SIGTERM and SIGHUP: the first one is remembered and makes the interrupt
/// descriptor readable, so that every wait of the station (loader runs, pauses) ends at once.
/// Called once by a front end that wants to end in order; safe to call again.
void CatchTerminationSignals();

/// The descriptor that turns readable once a termination signal came; -1 when not catching.
[[nodiscard]] int InterruptFd();

/// The termination signal that came, 0 when none did.
[[nodiscard]] int InterruptSignal();

}  // namespace pelmo::platform
