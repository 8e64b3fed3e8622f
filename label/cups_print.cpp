#include "label/cups_print.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/interrupt.h"

namespace pelmo::label {
namespace {

using Clock = std::chrono::steady_clock;

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// A station has nobody to answer a password prompt; a server that wants one gets none.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Every wait of libcups on the connection asks this when its slice of time has passed; a station
// told to end stops waiting for the printer.
int WithinDeadline(http_t*, void* deadline) {
  return Clock::now() < *static_cast<Clock::time_point*>(deadline) && platform::InterruptSignal() == 0 ? 1 : 0;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

std::string LastError() {
  const char* text = cupsLastErrorString();
  return text && *text ? text : "the print server gave no reason";
}

// Why the queue takes no job now, or "" when it does.
std::string QueueRefusal(http_t* http, const std::string& queue) {
  std::unique_ptr<ipp_t, IppDeleter> request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   queue.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  static const char* const wanted[] = {"printer-state", "printer-is-accepting-jobs", "printer-state-message"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
  const std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(http, request.release(), "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return "printer " + queue + ": " + LastError();
  std::string message;
  if (ipp_attribute_t* a = ippFindAttribute(response.get(), "printer-state-message", IPP_TAG_TEXT)) {
    if (const char* text = ippGetString(a, 0, nullptr); text && *text) message = std::string(" (") + text + ")";
  }
  ipp_attribute_t* state = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
  if (state && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED) return "printer " + queue + " is stopped" + message;
  ipp_attribute_t* accepting = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  if (accepting && !ippGetBoolean(accepting, 0)) return "printer " + queue + " does not accept jobs" + message;
  return {};
}

}  // namespace

std::string CustomMedia(const MediaSize& size) {
  char text[64];
  std::snprintf(text, sizeof text, "Custom.%gx%gmm", size.widthMm, size.heightMm);
  return text;
}

namespace {

// The queue's own name for media of that size (a label printer's driver lists its stock), else
// the custom size.
std::string MediaOfQueue(http_t* http, const std::string& queue, const MediaSize& size) {
  std::string media = CustomMedia(size);
  cups_dest_t* dest = cupsGetNamedDest(http, queue.c_str(), nullptr);
  if (!dest) return media;
  if (cups_dinfo_t* info = cupsCopyDestInfo(http, dest)) {
    cups_size_t found{};
    const int width = static_cast<int>(size.widthMm * 100 + 0.5);  // hundredths of a millimetre
    const int length = static_cast<int>(size.heightMm * 100 + 0.5);
    // Only a media of the label's own size: the library offers the nearest paper otherwise.
    if (cupsGetDestMediaBySize(http, dest, info, width, length, CUPS_MEDIA_FLAGS_EXACT, &found) &&
        std::abs(found.width - width) <= 100 && std::abs(found.length - length) <= 100 &&
        std::string_view(found.media).find("custom") == std::string_view::npos) {
      media = found.media;
    }
    cupsFreeDestInfo(info);
  }
  cupsFreeDests(1, dest);
  return media;
}

}  // namespace

PrintOutcome PrintPdf(const std::string& pdf, const std::string& queue, const std::string& title,
                      const MediaSize& media, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  PrintOutcome out;
  out.printer = queue;
  const std::string server = std::string(cupsServer()) + (cupsServer()[0] == '/' ? "" : ":" + std::to_string(ippPort()));
  const auto timedOut = [&] {
    return "no answer from the print server " + server + " within " + std::to_string(limit.count()) + " ms";
  };
  cupsSetPasswordCB2(&NoPassword, nullptr);
  const std::unique_ptr<http_t, HttpCloser> http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                                              cupsEncryption(), 1, RemainingMs(deadline), nullptr));
  if (!http) {
    const int error = errno;
    out.reason = Clock::now() >= deadline ? timedOut() : "cannot reach the print server " + server + ": " + std::strerror(error);
    return out;
  }
  httpSetTimeout(http.get(), 0.1, &WithinDeadline, &deadline);
  const auto failed = [&](std::string reason) {
    out.reason = Clock::now() >= deadline ? timedOut() : std::move(reason);
    return out;
  };

  if (out.printer.empty()) {
    cups_dest_t* dest = cupsGetNamedDest(http.get(), nullptr, nullptr);
    if (!dest) return failed("the print server has no default printer");
    out.printer = dest->name;
    cupsFreeDests(1, dest);
  }
  if (auto refusal = QueueRefusal(http.get(), out.printer); !refusal.empty()) return failed(refusal);

  cups_option_t* options = nullptr;
  int optionCount = 0;
  if (media.widthMm > 0 && media.heightMm > 0) {
    out.media = MediaOfQueue(http.get(), out.printer, media);
    optionCount = cupsAddOption("media", out.media.c_str(), optionCount, &options);
  }
  const int job = cupsCreateJob(http.get(), out.printer.c_str(), title.c_str(), optionCount, options);
  cupsFreeOptions(optionCount, options);
  if (job <= 0) return failed("printer " + out.printer + ": " + LastError());
  const bool sent =
      cupsStartDocument(http.get(), out.printer.c_str(), job, title.c_str(), CUPS_FORMAT_PDF, 1) == HTTP_STATUS_CONTINUE &&
      cupsWriteRequestData(http.get(), pdf.data(), pdf.size()) == HTTP_STATUS_CONTINUE &&
      cupsFinishDocument(http.get(), out.printer.c_str()) <= IPP_STATUS_OK_CONFLICTING;
  if (!sent) {
    failed("printer " + out.printer + ": " + LastError());
    // A job left open would print nothing or half a label later; it goes. The cancel gets a moment
    // of its own even when the limit has passed.
    deadline = Clock::now() + std::chrono::milliseconds(200);
    (void)cupsCancelJob2(http.get(), out.printer.c_str(), job, 0);
    return out;
  }
  out.job = job;
  out.printed = true;
  return out;
}

}  // namespace pelmo::label
