// The loader log judgement on any log bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "loader/loader_run.h"

using pelmo::fuzz::Require;
using pelmo::loader::AttemptResult;

// Works out the expected verdict with a plain search of the raw bytes and compares it with the one
// returned.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = pelmo::fuzz::AsText(data, size);
  const pelmo::loader::LogVerdict verdict = pelmo::loader::JudgeLoaderLog(bytes);

  // "Error" holds no line end, so it fails the log wherever it stands, and nowhere else.
  const bool saysError = bytes.find("Error") != std::string_view::npos;
  // Tested first, because an empty log holds no "Error" either and would otherwise be expected to
  // pass.
  if (bytes.empty()) {
    Require(verdict.result == AttemptResult::LogEmpty, "no bytes: no line");
  } else if (saysError) {
    Require(verdict.result == AttemptResult::LogError, "a log with Error fails");
  } else {
    Require(verdict.result == AttemptResult::Passed, "a log with a line and no Error passes");
  }

  Require(verdict.errorLine.empty() == !saysError, "the error line is given exactly when the log fails on Error");
  if (saysError) {
    Require(verdict.errorLine.find("Error") != std::string::npos, "the error line holds Error");
    Require(verdict.errorLine.find('\n') == std::string::npos, "the error line is one line");
    Require(bytes.find(verdict.errorLine) != std::string_view::npos, "the error line is taken from the log");
    // In "ok\nError 5\nError 6" the first "Error" is at byte 3. Returning "Error 6", found at byte
    // 11, would break this check, while "Error 5" at 3 meets it.
    Require(bytes.find("Error") >= bytes.find(verdict.errorLine), "the error line is the first one with Error");
  }
  return 0;
}
