#pragma once

#include <chrono>
#include <string>

namespace pelmo::label {

/// How a print went: the job a queue took, or why there is none.
struct PrintOutcome {
  bool printed = false;
  std::string printer;  ///< the queue used (the server's default when none was named)
  int job = 0;          ///< the job's number on the print server
  std::string reason;   ///< why nothing was printed; empty when printed
};

/// Sends a PDF to a CUPS queue (empty: the server's default) of the print server the system names
/// (CUPS_SERVER, client.conf), spending at most `limit` on it from connecting to the job's last
/// byte. A queue that is stopped or refuses jobs prints nothing: a label waiting in a stopped
/// queue is no label on the unit. Never asks for a password.
[[nodiscard]] PrintOutcome PrintPdf(const std::string& pdf, const std::string& queue, const std::string& title,
                                    std::chrono::milliseconds limit);

}  // namespace pelmo::label
