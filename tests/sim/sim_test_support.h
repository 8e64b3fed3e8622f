#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/hex_records.h"

extern char** environ;

namespace pelmo::sim::test {

/// The station folder of the build, with the simulated line in it.
inline std::string StationDir() { return PELMO_STATION_DIR; }
inline std::string SimProgram(const std::string& name) { return StationDir() + "/sim/" + name; }

using pelmo::test::HexFile;
using pelmo::test::kEndRecord;
using pelmo::test::Record;

/// How a program ended and what it printed.
struct RunResult {
  int exitCode = -1;  ///< The exit code, or -1 when it died by a signal.
  int signal = 0;     ///< The signal that ended it, or 0.
  std::string out;    ///< Standard output.
  std::string err;    ///< Standard error.
};

/// The environment for a child: ours without any PELMO_SIM_ setting, plus `settings`.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).substr(0, 10) != "PELMO_SIM_") env.emplace_back(*e);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

inline std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

/// Starts a program in its own process group, with output to /dev/null; returns its pid.
inline pid_t StartInOwnGroup(std::vector<std::string> argv, const std::vector<std::string>& settings) {
  std::vector<std::string> env = ChildEnvironment(settings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, &attr, CStrings(argv).data(),
                  CStrings(env).data()) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

/// Runs a program to its end with `settings` added to the environment.
inline RunResult Run(std::vector<std::string> argv, const std::vector<std::string>& settings = {}) {
  RunResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return result;
  std::vector<std::string> env = ChildEnvironment(settings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, CStrings(argv).data(),
                                  CStrings(env).data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned == 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char block[4096];
        const ssize_t n = ::read(fds[i].fd, block, sizeof block);
        if (n > 0) {
          sinks[i]->append(block, static_cast<std::size_t>(n));
        } else {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return result;
}

/// The simulated driver, loaded with dlopen as the station loads it, bound by its JLINK_ names.
struct Driver {
  explicit Driver(const std::string& path = SimProgram("libjlinkarm.so"))
      : handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

  template <typename Fn>
  Fn* Bind(const char* name) const {
    return handle ? reinterpret_cast<Fn*>(::dlsym(handle, name)) : nullptr;
  }

  void* handle;
  void (*SetLogFile)(const char*) = Bind<void(const char*)>("JLINK_SetLogFile");
  const char* (*Open)() = Bind<const char*()>("JLINK_Open");
  void (*Close)() = Bind<void()>("JLINK_Close");
  char (*IsOpen)() = Bind<char()>("JLINK_IsOpen");
  int (*ExecCommand)(const char*, char*, int) = Bind<int(const char*, char*, int)>("JLINK_ExecCommand");
  int (*TIF_Select)(int) = Bind<int(int)>("JLINK_TIF_Select");
  void (*SetSpeed)(std::uint32_t) = Bind<void(std::uint32_t)>("JLINK_SetSpeed");
  std::uint32_t (*GetId)() = Bind<std::uint32_t()>("JLINK_GetId");
  int (*Connect)() = Bind<int()>("JLINK_Connect");
  char (*Halt)() = Bind<char()>("JLINK_Halt");
  int (*ReadMem)(std::uint32_t, std::uint32_t, void*) =
      Bind<int(std::uint32_t, std::uint32_t, void*)>("JLINK_ReadMem");
  int (*WriteMem)(std::uint32_t, std::uint32_t, const void*) =
      Bind<int(std::uint32_t, std::uint32_t, const void*)>("JLINK_WriteMem");
  int (*WriteU32)(std::uint32_t, std::uint32_t) = Bind<int(std::uint32_t, std::uint32_t)>("JLINK_WriteU32");
  int (*DownloadFile)(const char*, std::uint32_t) = Bind<int(const char*, std::uint32_t)>("JLINK_DownloadFile");
  int (*GetSN)() = Bind<int()>("JLINK_GetSN");
  int (*SelectByUSBSN)(std::uint32_t) = Bind<int(std::uint32_t)>("JLINK_EMU_SelectByUSBSN");
  // The records are read byte by byte at their documented offsets, not through a struct.
  int (*GetList)(int, void*, int) = Bind<int(int, void*, int)>("JLINK_EMU_GetList");

  /// The station's probe sequence up to the memory read; true when the probe is open.
  bool OpenAndConnect() const {
    Open();
    ExecCommand("device = RSL10", nullptr, 0);
    TIF_Select(1);
    SetSpeed(10000);
    Connect();
    Halt();
    return IsOpen() != 0;
  }
};

}  // namespace pelmo::sim::test
