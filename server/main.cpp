// pelmo-trial-server: a production server for trials, speaking the station's protocol.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "server/trial_server.h"

int main(int argc, char** argv) {
  CLI::App app{"Production server for trials of the Q58 programming station"};
  pelmo::server::TrialServerOptions options;
  std::string accounts;
  app.add_option("--bind", options.bind, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port; 0 picks a free one")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("--root", options.root, "Folder whose products/*.hex are offered")->capture_default_str();
  app.add_option("--accounts", accounts, "File of user:password lines (default: guest:guest)");
  auto* cert = app.add_option("--tls-cert", options.tlsCert, "PEM certificate: serve HTTPS");
  auto* key = app.add_option("--tls-key", options.tlsKey, "PEM private key of --tls-cert");
  cert->needs(key);
  key->needs(cert);
  app.add_option("--request-log", options.requestLog, "Append every request to this file (passwords masked)");
  app.add_option("--secret", options.secret, "Key of the encoded IDs")->capture_default_str();
  app.add_option("--test-user", options.testUser, "Session value of the station's test command")
      ->capture_default_str();
  app.set_version_flag("--version", std::string("pelmo-trial-server ") + PELMO_VERSION,
                       "Show the program's version and exit");
  CLI11_PARSE(app, argc, argv);

  std::string error;
  if (!accounts.empty() && !pelmo::server::LoadAccounts(accounts, options.accounts, error)) {
    std::cerr << "pelmo-trial-server: " << error << std::endl;
    return 2;
  }
  if (pelmo::server::ProductNames(options.root).empty()) {
    std::cerr << "pelmo-trial-server: no products in " << options.root << "/products" << std::endl;
  }

  // Signals are taken by the main thread alone; the server's threads never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  pelmo::server::TrialServer server(options);
  if (!server.Bind(error)) {
    std::cerr << "pelmo-trial-server: " << error << std::endl;
    return 1;
  }
  std::cout << "listening on " << server.urlHost() << ":" << server.port() << "\n"
            << "base url " << server.baseUrl() << std::endl;

  std::atomic<bool> served{false};
  std::thread serving([&server, &served] {
    if (!server.Serve()) std::cerr << "pelmo-trial-server: the server stopped" << std::endl;
    served = true;
    ::kill(::getpid(), SIGTERM);  // wakes the main thread when serving ends by itself
  });
  int received = 0;
  sigwait(&stopSignals, &received);
  // A stop asked for before the serving thread listens is lost (a signal right after the start,
  // on a busy machine): it is asked again until serving has ended.
  while (!served) {
    server.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  serving.join();
  return 0;
}
