#include "record/record.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

namespace pelmo::record {
namespace {

constexpr std::array<std::pair<Outcome, std::string_view>, 7> kOutcomes{{
    {Outcome::InProgress, "in-progress"},
    {Outcome::Verified, "verified"},
    {Outcome::NotVerified, "not-verified"},
    {Outcome::FlashFailed, "flash-failed"},
    {Outcome::IdFailed, "id-failed"},
    {Outcome::Refused, "refused"},
    {Outcome::Interrupted, "interrupted"},
}};

// Where the authority part of a URI ("user:password@host:port") lies: [begin, end).
std::pair<std::size_t, std::size_t> Authority(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {0, 0};
  const std::size_t begin = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  return {begin, end};
}

// Where the password of the authority lies, when it has one: [begin, end).
std::pair<std::size_t, std::size_t> AuthorityPassword(std::string_view url) {
  const auto [begin, end] = Authority(url);
  const std::string_view authority = url.substr(begin, end - begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {0, 0};
  return {begin + colon + 1, begin + at};
}

// Where the value of a "password=" parameter of the query lies: [begin, end), or {0, 0}.
std::pair<std::size_t, std::size_t> QueryPassword(std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return {0, 0};
  for (std::size_t at = query + 1; at < url.size();) {
    const std::size_t end = std::min(url.find('&', at), url.size());
    const std::string_view param = url.substr(at, end - at);
    if (param.starts_with("password=")) return {at + 9, end};
    at = end + 1;
  }
  return {0, 0};
}

}  // namespace

std::string_view OutcomeText(Outcome outcome) {
  for (const auto& [o, text] : kOutcomes) {
    if (o == outcome) return text;
  }
  return "interrupted";
}

std::optional<Outcome> ParseOutcome(std::string_view text) {
  for (const auto& [o, t] : kOutcomes) {
    if (t == text) return o;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Record>> OpenLocation(const std::string& location, const OpenOptions& options) {
  return IsDatabaseUrl(location) ? OpenUrl(location, options) : Open(location, options);
}

ReadOpening OpenDatabase(const std::string& location, std::chrono::milliseconds wait) {
  ReadOpening opening;
  if (!IsDatabaseUrl(location)) {
    std::error_code error;
    // A reader never makes the file, not even by opening it: no record yet is no burn yet.
    if (!std::filesystem::exists(location, error) && !error) {
      opening.absent = true;
      opening.error = "record " + location + ": no such file";
      return opening;
    }
  }
  OpenOptions options;
  options.readOnly = true;
  options.wait = wait;
  auto opened = OpenLocation(location, options);
  opening.record = std::move(opened.value);
  opening.error = std::move(opened.error);
  return opening;
}

Result<std::unique_ptr<Statement>> Record::Prepare(std::string_view) {
  return {nullptr, "record " + path() + ": answers only its own calls"};
}

bool IsDatabaseUrl(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

bool UrlHasPassword(std::string_view url) {
  return AuthorityPassword(url).second > 0 || QueryPassword(url).second > 0;
}

std::string RedactUrl(std::string_view url) {
  std::string out(url);
  // The query comes after the authority: replace it first so that the authority's place holds.
  if (const auto [b, e] = QueryPassword(out); e > 0) out.replace(b, e - b, "***");
  if (const auto [b, e] = AuthorityPassword(out); e > 0) out.replace(b, e - b, "***");
  return out;
}

}  // namespace pelmo::record
