#pragma once

#include <chrono>
#include <string>

namespace pelmo::label {

/// How a print went: the job a queue took, or why there is none.
struct PrintOutcome {
  bool printed = false;
  std::string printer;  ///< the queue used (the server's default when none was named)
  int job = 0;          ///< the job's number on the print server
  std::string media;    ///< the media the job named
  std::string reason;   ///< why nothing was printed; empty when printed
};

/// The size of the label stock a job is printed on.
struct MediaSize {
  double widthMm = 0;
  double heightMm = 0;
};

/// The CUPS media of label stock of that size when the queue names none: "Custom.WxHmm"
/// ("Custom.30x15mm").
[[nodiscard]] std::string CustomMedia(const MediaSize& size);

/// Sends a PDF to a CUPS queue (empty: the server's default) of the print server the system names
/// (CUPS_SERVER, client.conf), spending at most `limit` on it from connecting to the job's last
/// byte. The job names the media of `media`'s size: the queue's own media of that size, else
/// CustomMedia; so the page comes out at its size on the label stock, not on the queue's default
/// paper (a size of zeros names none). A queue that is
/// stopped or refuses jobs prints nothing: a label waiting in a stopped queue is no label on the
/// unit. Never asks for a password.
[[nodiscard]] PrintOutcome PrintPdf(const std::string& pdf, const std::string& queue, const std::string& title,
                                    const MediaSize& media, std::chrono::milliseconds limit);

}  // namespace pelmo::label
