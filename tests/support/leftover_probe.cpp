// A test program's stand-in for leftovers_test: it makes a temporary folder, starts the trial
// server serving from it and a program that has left for a session of its own (as a loader's
// group may), prints "FOLDER SERVER_PID DETACHED_PID" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/background_program.h"
#include "tests/support/temp_dir.h"

int main() {
  using pelmo::test::BackgroundProgram;
  pelmo::test::TempDir dir("pelmo-leftover");
  std::filesystem::create_directories(dir.path() / "server" / "products");
  BackgroundProgram server({std::string(PELMO_STATION_DIR) + "/pelmo-trial-server", "--port", "0", "--root",
                            (dir.path() / "server").string()});
  if (server.FirstLine().empty()) return 1;
  BackgroundProgram detached({"/bin/sh", "-c", "setsid sleep 600 & echo $!"});
  const std::string detachedPid = detached.FirstLine();
  if (detachedPid.empty()) return 1;
  std::printf("%s %d %s\n", dir.path().c_str(), static_cast<int>(server.pid()), detachedPid.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
