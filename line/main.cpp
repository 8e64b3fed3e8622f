// pelmo-line: the line dashboard. Serves the production record (read only) as web pages, a JSON
// API and Prometheus metrics.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "line/dashboard.h"
#include "record/record.h"

// Works in a fixed order: options, settings file, signal mask, Start, then a thread that serves
// while this one waits for a signal. A settings or start error returns 2 before that thread
// exists; once it runs, the way out leads through Stop and join.
int main(int argc, char** argv) {
  CLI::App app{"Line dashboard of the Q58 programming station: the production record as web pages and metrics"};
  pelmo::line::DashboardOptions options;
  std::string shifts = "08-16-24";
  app.add_option("--record", options.record, "SQLite record file or postgresql:// URI (password from ~/.pgpass, "
                                             "PGPASSFILE or PGPASSWORD)")->required();
  app.add_option("--bind", options.bind, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port; 0 picks a free one")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("--shifts", shifts, "Hours the shifts start, e.g. 06-14-22")->capture_default_str();
  app.add_option("--chart-js", options.chartJs, "Chart.js file served to the pages")->capture_default_str();
  auto* cert = app.add_option("--tls-cert", options.tlsCert, "PEM certificate: serve HTTPS");
  auto* key = app.add_option("--tls-key", options.tlsKey, "PEM private key of --tls-cert");
  // With both rules a certificate without its key, or a key alone, is a parse error.
  cert->needs(key);
  key->needs(cert);
  app.add_option("--users", options.usersFile, "File of user:hash lines (openssl passwd -6): ask for a login");
  std::string config;
  app.add_option("--config", config, "Settings file whose [line] table gives idle_after_s and target_per_hour");
  // Stays empty unless the option is given, so the settings file's value can survive below; a
  // default number here would overwrite it.
  std::optional<int> idleAfter;
  app.add_option("--idle-after-s", idleAfter, "Seconds without an ended unit before a lane shows idle (line.idle_after_s, 120)")
      ->check(CLI::Range(10, 86400));
  std::optional<int> target;
  app.add_option("--target-per-hour", target, "Units the line should make an hour (line.target_per_hour)")->check(CLI::Range(1, 100000));
  app.set_version_flag("--version", std::string("pelmo-line ") + PELMO_VERSION, "Show the program's version and exit");
  // Returns from main on a bad option, and also after --help or --version.
  CLI11_PARSE(app, argc, argv);

  options.shiftStarts = pelmo::line::ParseShifts(shifts);
  // The settings file first; an option given on the command line overrides it.
  if (!config.empty()) {
    if (const auto error = pelmo::line::LoadLineSettings(config, options); !error.empty()) {
      std::cerr << "pelmo-line: " << error << std::endl;
      return 2;
    }
  }
  if (idleAfter) options.idleAfterS = *idleAfter;
  if (target) options.targetPerHour = *target;
  if (pelmo::record::IsDatabaseUrl(options.record) && pelmo::record::UrlHasPassword(options.record)) {
    std::cerr << "pelmo-line: warning: the record's URI holds a password; keep it in ~/.pgpass instead" << std::endl;
  }

  // Signals are taken by the main thread alone; the server's threads never see them.
  sigset_t stopSignals;
  // Must come before Start and the serving thread: a new thread inherits the mask of the one that
  // makes it, and sigwait needs its signals blocked beforehand.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  pelmo::line::Dashboard dashboard(options);
  if (const auto error = dashboard.Start(); !error.empty()) {
    std::cerr << "pelmo-line: " << error << std::endl;
    return 2;
  }
  std::cout << dashboard.Address() << std::endl;

  std::thread serving([&dashboard] {
    if (!dashboard.Serve()) std::cerr << "pelmo-line: the server stopped" << std::endl;
    ::kill(::getpid(), SIGTERM);  // wakes the main thread when serving ends by itself
  });
  int received = 0;
  // A blocked signal stays pending, so one sent before this line is reached is still received.
  sigwait(&stopSignals, &received);
  // Stop comes first because join waits for Serve to return. The serving thread then sends SIGTERM
  // once more; it stays blocked, so the process still ends with 0.
  dashboard.Stop();
  serving.join();
  return 0;
}
