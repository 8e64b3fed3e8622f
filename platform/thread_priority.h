#pragma once

namespace pelmo::platform {

/// Sets the calling thread's nice value to the process's (its main thread's) plus `niceness`,
/// at most 19, leaving the other threads as they are: work that must not take the CPU from the
/// main thread (the window's UI thread) runs below it, and a program started from that thread
/// inherits the same value. Does nothing for 0 or less. False when the system refused.
bool RunCallingThreadBelowProcess(int niceness);

}  // namespace pelmo::platform
