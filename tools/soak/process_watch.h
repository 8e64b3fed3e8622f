#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelmo::soak {

/// Resident memory of this process in KiB (VmRSS); -1 when it cannot be read.
[[nodiscard]] long ResidentKiB();
/// What the allocator has handed out and not had back: the heap a leak grows, without the
/// pages a fragmented heap keeps resident.
[[nodiscard]] long HeapInUseKiB();

/// Open file descriptors of this process, but for those on SQLite files (record, journal), which
/// come and go with the faults on them.
[[nodiscard]] int OpenDescriptors();

/// Processes this soak should not see: children of this process other than `allowed`, and any
/// process whose command line names `folder` (a loader of the station folder, or what it
/// left). One line per process: "PID (NAME) ppid P pgrp G: CMDLINE".
[[nodiscard]] std::vector<std::string> StrayProcesses(pid_t allowed, const std::string& folder);

/// Files below `folder` that a writer left half done: ".tmp-" in the name, or ending ".part".
[[nodiscard]] std::vector<std::string> TemporaryFiles(const std::string& folder);

}  // namespace pelmo::soak
