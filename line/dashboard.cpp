// pelmo-line's HTTP side: routes, language, login, and a small pool of read-only connections
// (one per request served at once; a connection serves one thread at a time).
#include "line/dashboard.h"

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <httplib.h>
#include <toml++/toml.h>

#include "line/pages.h"
#include "line/queries.h"
#include "line/render.h"
#include "line/static_files.h"
#include "record/identity.h"
#include "record/listing.h"

namespace pelmo::line {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
// Rows the export reads at a time. A page with fewer rows than this is taken as the last one.
constexpr int kExportPage = 1000;

std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// An empty value counts as none given, so a form sent with a blank station field asks for all
// stations.
std::optional<std::string> OptParam(const httplib::Request& req, const char* name) {
  const std::string v = Param(req, name);
  return v.empty() ? std::nullopt : std::optional(v);
}

// Takes digits alone, no sign or blank. Nine digits at most keep the value, up to 999999999,
// within an int, so std::stoi cannot throw.
std::optional<int> ParseInt(const std::string& text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(text);
}

// A chip ID as the record holds it: upper-case hex digits.
std::optional<std::string> ParseChip(std::string text) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  for (char& c : text) {
    // The cast matters: isxdigit and toupper are undefined for a negative char, which a byte above
    // 127 can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// The message goes through JsonString, so quotes in a path or a database error cannot break the
// JSON.
void JsonError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content("{\"error\": " + record::JsonString(message) + "}", kJson);
}

// Folds the differences of all bytes into one value instead of stopping at the first, so the time
// taken does not tell how much of the text matched. Texts of different length are told apart at
// once.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0;
  // Counts the bits ready beyond a whole byte, so it starts at -8. For "TWE=": T and W bring it to
  // 4 and give 'M', E brings it from -4 to 2 and gives 'a', and '=' ends the loop.
  int bits = -8;
  for (const char c : in) {
    const auto at = kAlphabet.find(c);
    if (at == std::string::npos) break;
    value = (value << 6) + static_cast<int>(at);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((value >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

// Returns the reason for a failure, or "" on success. Options are set while the table is walked,
// so after an error some may already hold new values; the caller should not go on with them.
std::string LoadLineSettings(const std::string& path, DashboardOptions& options) {
  toml::table table;
  try {
    table = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    return path + ": " + std::string(e.description());
  }
  const auto* line = table["line"].as_table();
  // A file without a [line] table is no error; the options keep the values they came with.
  if (!line) return {};
  for (const auto& [key, value] : *line) {
    // Empty for a value that is not a whole number, such as a text; the range tests below then
    // refuse it together with numbers out of range.
    const auto n = value.value<std::int64_t>();
    if (key == "idle_after_s") {
      if (!n || *n < 10 || *n > 86400) return path + ": line.idle_after_s: seconds, 10-86400";
      options.idleAfterS = static_cast<int>(*n);
    } else if (key == "target_per_hour") {
      if (!n || *n < 1 || *n > 100000) return path + ": line.target_per_hour: units, 1-100000";
      options.targetPerHour = static_cast<int>(*n);
    } else {
      // An unknown key is an error rather than skipped, so that a misspelt setting does not
      // quietly leave the default in force.
      return path + ": line." + std::string(key.str()) + ": not a setting of pelmo-line";
    }
  }
  return {};
}

// Reads the hours at which shifts start: "08-16-24" gives 8, 16, 24. A part that is no number,
// lies outside 1-24 or does not rise gives an empty list, which Start refuses; "16-08" is such a
// case.
std::vector<int> ParseShifts(const std::string& text) {
  std::vector<int> hours;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, '-');) {
    const auto h = ParseInt(part);
    if (!h || *h < 1 || *h > 24 || (!hours.empty() && *h <= hours.back())) return {};
    hours.push_back(*h);
  }
  return hours;
}

// Reads one user:$hash a line; blank lines and lines starting with # are passed over. One
// malformed line fails the whole file, and a user named twice keeps the later hash.
record::Result<std::map<std::string, std::string>> LoadUsers(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {{}, "users file " + path + ": cannot be read"};
  record::Result<std::map<std::string, std::string>> result;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Files with CRLF line ends would otherwise leave the carriage return in the hash, and no
    // password would match it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    // The size test comes before the look at the character after the colon, so that character
    // exists when it is read.
    if (colon == 0 || colon == std::string::npos || line.size() < colon + 2 || line[colon + 1] != '$') {
      return {{}, "users file " + path + ": line " + std::to_string(number) + " is not user:$hash"};
    }
    result.value[line.substr(0, colon)] = line.substr(colon + 1);
  }
  // An empty list must be an error: Routes installs the login only when there are users, so it
  // would otherwise open the pages to everybody.
  if (result.value.empty()) result.error = "users file " + path + ": no user";
  return result;
}

// The stored hash serves as crypt_r's setting, because it begins with the method and salt; the
// same password then yields the same text. The working data is local, so requests on several
// threads do not disturb each other.
bool PasswordMatches(const std::string& password, const std::string& hash) {
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), hash.c_str(), &data);
  // crypt_r answers a failure with a text starting with '*', never equal to a stored hash.
  return out && out[0] != '*' && ConstantTimeEqual(out, hash);
}

Dashboard::Dashboard(DashboardOptions options) : m_options(std::move(options)) {}
// Stop joins the tally thread; destroying a thread that is still joinable would end the program.
Dashboard::~Dashboard() { Stop(); }

// Hands out an idle connection or opens a new one; null means that error holds the reason. The
// caller owns the connection alone until it passes it to Give, which keeps a connection to one
// thread at a time.
std::unique_ptr<Dashboard::Connection> Dashboard::Take(std::string& error) {
  {
    // The lock covers just the list, so a slow opening does not hold up requests that could take
    // an idle connection.
    std::lock_guard lock(m_mutex);
    if (!m_idle.empty()) {
      auto c = std::move(m_idle.back());
      m_idle.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<Connection>();
  // Pages and exports read over a whole record: longer than a station's call.
  auto opened = record::OpenDatabase(m_options.record, std::chrono::seconds(30));
  if (!opened.ok()) {
    error = opened.error;
    return nullptr;
  }
  c->record = std::move(opened.record);
  return c;
}

// Puts a connection back for the next request. Nothing closes idle ones here, so the pool grows to
// the largest number that were in use at once.
void Dashboard::Give(std::unique_ptr<Connection> c) {
  std::lock_guard lock(m_mutex);
  m_idle.push_back(std::move(c));
}

// Returns "" when the server is bound and ready for Serve, otherwise the reason. The settings and
// files are checked before the port is taken, and the tally thread starts last, so a start that
// fails leaves no thread behind.
std::string Dashboard::Start() {
  if (m_options.shiftStarts.empty()) return "shifts: give the hours they start, e.g. 08-16-24";
  if (!m_options.usersFile.empty()) {
    auto users = LoadUsers(m_options.usersFile);
    if (!users.ok()) return users.error;
    // Must be filled before Routes runs, which decides by it whether a login is asked for.
    m_users = std::move(users.value);
  }
  std::ifstream chart(m_options.chartJs, std::ios::binary);
  if (!chart) return "Chart.js not found at " + m_options.chartJs + " (Debian's libjs-chart.js)";
  m_chartJs.assign(std::istreambuf_iterator<char>(chart), {});

  // Open one connection now: a record that cannot be read stops the start with the reason.
  std::string error;
  auto first = Take(error);
  if (!first) return error;
  Give(std::move(first));

  SSL_CTX* tls = nullptr;
  if (!m_options.tlsCert.empty()) {
    tls = GuardedServer::TlsContext(m_options.tlsCert, m_options.tlsKey);
    if (!tls) return "TLS: cannot use " + m_options.tlsCert + " with " + m_options.tlsKey;
  }
  m_server = std::make_unique<GuardedServer>(m_options.limits, tls);
  Routes();
  // With port 0 the system picks a free one and m_port learns it here; a fixed port is bound in
  // the condition below.
  m_port = m_options.port == 0 ? m_server->bind_to_any_port(m_options.bind) : m_options.port;
  // The order of the tests counts: the backlog is widened only once a socket is bound. A failed
  // bind to any port gives a number below 1, which the first test catches.
  if (m_port <= 0 || (m_options.port != 0 && !m_server->bind_to_port(m_options.bind, m_options.port)) || !m_server->WidenBacklog()) {
    return "cannot listen on " + m_options.bind + ":" + std::to_string(m_options.port);
  }
  // The metrics' counters of every burn ended so far are read once, then only what is new. A
  // line restarts its dashboard: the pages answer meanwhile, and so does /metrics, without the
  // counters until they hold the whole record. Prometheus takes a counter's first sample as its
  // start, so counters that appear late with the record's totals count nothing twice.
  m_firstTally = std::thread([this] { FirstTally(); });
  return {};
}

std::string Dashboard::Address() const {
  const bool v6 = m_options.bind.find(':') != std::string::npos;
  return std::string(m_options.tlsCert.empty() ? "http" : "https") + "://" + (v6 ? "[" + m_options.bind + "]" : m_options.bind) +
         ":" + std::to_string(m_port) + "/";
}

// Blocks while the server runs, until Stop is called; false at once when there is no server.
bool Dashboard::Serve() { return m_server && m_server->listen_after_bind(); }

// Runs on its own thread and tries again each second until the tally is ready or Stop is called.
// The connection goes back to the pool before the wait, so the pause does not keep one from the
// pages.
void Dashboard::FirstTally() {
  for (;;) {
    // A record that cannot be read now is the pages' 503 and /metrics' too; here it is tried again.
    std::string unused;
    if (auto c = Take(unused)) {
      Queries q(*c->record);
      (void)m_tally.Update(q);
      Give(std::move(c));
    }
    std::unique_lock lock(m_stopMutex);
    // The predicate is tested before the wait as well, so a Stop that came during the update is
    // seen without a further second's delay.
    if (m_tally.Ready() || m_stopped.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; })) return;
  }
}

void Dashboard::Stop() {
  {
    // The flag is set under the mutex the tally thread waits with; otherwise the notification
    // could fall between its test and its sleep and be missed.
    std::lock_guard lock(m_stopMutex);
    m_stopping = true;
  }
  m_stopped.notify_all();
  if (m_server) m_server->stop();
  // Waits for an update under way to end. The test for joinable lets Stop run twice, by hand and
  // again from the destructor, or without a start.
  if (m_firstTally.joinable()) m_firstTally.join();
}

// Registers the handlers. They run long after this method has returned, so they copy the helper
// lambdas below instead of referring to them; the Dashboard itself must outlive the server's
// requests.
void Dashboard::Routes() {
  auto& s = *m_server;

  if (!m_users.empty()) {
    // Runs ahead of the routes, static files and metrics included. No session is kept: each
    // request brings its name and password and is checked anew.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const std::string auth = req.get_header_value("Authorization");
      if (auth.rfind("Basic ", 0) == 0) {
        const std::string pair = Base64Decode(auth.substr(6));
        // The first colon ends the name, so a password may contain colons itself.
        const auto colon = pair.find(':');
        if (colon != std::string::npos) {
          const auto user = m_users.find(pair.substr(0, colon));
          if (user != m_users.end() && PasswordMatches(pair.substr(colon + 1), user->second)) {
            // Unhandled lets the request go on to its route; the Handled below ends it with the
            // 401.
            return httplib::Server::HandlerResponse::Unhandled;
          }
        }
      }
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"pelmo-line\", charset=\"UTF-8\"");
      res.set_content("login required\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  // Runs `body` with a connection of the pool; a record that cannot be read is a 503.
  const auto withRecord = [this](httplib::Response& res, bool json, const std::function<std::string(Connection&)>& body) {
    std::string error;
    auto c = Take(error);
    if (c) {
      // The body writes the response itself and returns "", or returns a reason that becomes the
      // 503. The connection goes back to the pool in both cases.
      error = body(*c);
      Give(std::move(c));
    }
    if (error.empty()) return;
    if (json) JsonError(res, 503, error);
    else {
      res.status = 503;
      res.set_content(MessagePage({}, error), kHtml);
    }
  };
  const auto frame = [](const httplib::Request& req) {
    return PageFrame{ChooseLang(Param(req, "lang"), req.get_header_value("Accept-Language")), req.path};
  };
  const auto today = [this] { return record::LocalDate(m_options.now()); };
  // What the tally holds of the days from `since`, brought up to date unless an update runs now
  // (the first tally at start): then nothing is held and the record answers alone.
  const auto HeldDays = [this](Queries& q, const std::string& since, const std::optional<std::string>& station) {
    // An update that fails gives no held days either, and the query then reads the period from the
    // record.
    return m_tally.UpdateUnlessBusy(q).empty() ? m_tally.Days(since, "", station.value_or("")) : SettledDays{};
  };

  // Served from the copy read at start, so a file changed on disk shows only after a restart.
  s.Get("/static/chart.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(m_chartJs, "text/javascript; charset=utf-8");
  });
  // The pattern admits lower-case letters and one dot, so no path separator gets through. The
  // chart.js route is registered before it and therefore wins for that name.
  s.Get(R"(/static/([a-z]+\.(js|css)))", [](const httplib::Request& req, httplib::Response& res) {
    const auto file = StaticFile(req.matches[1].str());
    if (!file) {
      res.status = 404;
      return;
    }
    res.set_content(std::string(file->content), file->type);
  });

  // The line page's parts as JSON, at the dashboard's "now".
  const auto tilesJson = [this](Queries& q, std::string& json) {
    // The clock is read once, so today and the same weekday a week ago belong together even when
    // midnight passes during the request.
    const auto now = m_options.now();
    auto tiles = q.Tiles(record::LocalDate(now), record::LocalDate(now - std::chrono::hours(24 * 7)));
    if (!tiles.ok()) return tiles.error;
    json = TilesJson(tiles.value, std::chrono::duration<double>(now.time_since_epoch()).count(), m_options.idleAfterS);
    return std::string();
  };
  const auto stripJson = [this](Queries& q, std::string& json) {
    const auto now = m_options.now();
    // All three bounds come from one reading of the clock: today's date, an hour ago and 25 hours
    // ago.
    auto strip = q.Strip(record::LocalDate(now), record::FormatLocalTime(now - std::chrono::hours(1)),
                         record::FormatLocalTime(now - std::chrono::hours(25)));
    if (!strip.ok()) return strip.error;
    json = StripJson(strip.value, m_options.targetPerHour);
    return std::string();
  };
  // Puts the same JSON into the page that the two API routes below serve, so the first view needs
  // no further request. Both parts must succeed before anything is sent.
  s.Get("/", [=](const httplib::Request& req, httplib::Response& res) {
    withRecord(res, false, [&](Connection& c) {
      Queries q(*c.record);
      std::string tiles, strip;
      if (auto error = tilesJson(q, tiles); !error.empty()) return error;
      if (auto error = stripJson(q, strip); !error.empty()) return error;
      res.set_content(LinePage(frame(req), tiles, strip), kHtml);
      return std::string();
    });
  });
  s.Get("/api/tiles", [=](const httplib::Request&, httplib::Response& res) {
    withRecord(res, true, [&](Connection& c) {
      Queries q(*c.record);
      std::string tiles;
      if (auto error = tilesJson(q, tiles); !error.empty()) return error;
      // A poll must get the present state, not a copy from a cache.
      res.set_header("Cache-Control", "no-store");
      res.set_content(tiles, kJson);
      return std::string();
    });
  });
  s.Get("/api/strip", [=](const httplib::Request&, httplib::Response& res) {
    withRecord(res, true, [&](Connection& c) {
      Queries q(*c.record);
      std::string strip;
      if (auto error = stripJson(q, strip); !error.empty()) return error;
      res.set_header("Cache-Control", "no-store");
      res.set_content(strip, kJson);
      return std::string();
    });
  });

  s.Get("/production", [=, this](const httplib::Request& req, httplib::Response& res) {
    const std::string day = OptParam(req, "day").value_or(today());
    // Checked before a connection is taken, so a bad request costs no access to the record.
    if (!record::IsDateText(day)) {
      res.status = 400;
      res.set_content(MessagePage(frame(req), "day: YYYY-MM-DD"), kHtml);
      return;
    }
    const auto station = OptParam(req, "station");
    withRecord(res, false, [&](Connection& c) {
      Queries q(*c.record);
      auto stations = q.Stations();
      if (!stations.ok()) return stations.error;
      auto hours = q.Hours(day, station);
      if (!hours.ok()) return hours.error;
      // The end of the day is a text bound: 'U' follows 'T', so "2026-12-17U" sorts behind all
      // texts starting "2026-12-17T" and before "2026-12-18".
      auto yields = q.Yields({day, day + "U", station}, m_options.shiftStarts);
      if (!yields.ok()) return yields.error;
      res.set_content(ProductionPage(frame(req), day, station, stations.value, hours.value, yields.value, m_options.shiftStarts), kHtml);
      return std::string();
    });
  });

  s.Get("/failures", [=, this](const httplib::Request& req, httplib::Response& res) {
    const std::string since = OptParam(req, "since").value_or(today());
    if (!record::IsDateText(since)) {
      res.status = 400;
      res.set_content(MessagePage(frame(req), "since: YYYY-MM-DD"), kHtml);
      return;
    }
    withRecord(res, false, [&](Connection& c) {
      Queries q(*c.record);
      // The missing end leaves the period open, so it runs from the given day up to the newest
      // burn.
      const Scope scope{since, std::nullopt, OptParam(req, "station")};
      auto causes = q.Causes(scope);
      if (!causes.ok()) return causes.error;
      auto lanes = q.FailuresByLane(scope, HeldDays(q, since, scope.station));
      if (!lanes.ok()) return lanes.error;
      res.set_content(FailuresPage(frame(req), since, causes.value, lanes.value), kHtml);
      return std::string();
    });
  });

  s.Get("/serials", [=](const httplib::Request& req, httplib::Response& res) {
    const auto from = OptParam(req, "from");
    const auto to = OptParam(req, "to");
    const auto f = from ? ParseInt(*from) : std::nullopt;
    const auto t = to ? ParseInt(*to) : std::nullopt;
    // A value that was given but did not parse is told apart from one left out: from=12x sets from
    // and leaves f empty, which is a 400. The order and the span of at most 1000000 are tested
    // only when both ends are there.
    if ((from && !f) || (to && !t) || (f && t && *f > *t) || (f && t && *t - *f > 1000000)) {
      res.status = 400;
      res.set_content(MessagePage(frame(req), "from, to: serials, from <= to"), kHtml);
      return;
    }
    withRecord(res, false, [&](Connection& c) {
      auto report = Queries(*c.record).Serials(f, t);
      if (!report.ok()) return report.error;
      res.set_content(SerialsPage(frame(req), report.value), kHtml);
      return std::string();
    });
  });

  // A unit by serial or chip: its burns, newest first, each with its loader runs.
  const auto unitBurns = [](Connection& c, std::optional<int> serial, std::optional<std::string> chip,
                            std::vector<UnitBurn>& out) -> std::string {
    record::QueryFilter filter;
    filter.serial = serial;
    filter.chipId = chip;
    // Bounds the work of one request, since the attempts are then read with a query for each burn.
    filter.limit = 1000;
    auto burns = c.record->Query(filter);
    if (!burns.ok()) return burns.error;
    for (auto& e : burns.value) {
      auto attempts = c.record->Attempts(e.row.uuid);
      if (!attempts.ok()) return attempts.error;
      // The burn is moved only here, after its uuid has served to find the attempts.
      out.push_back({std::move(e), std::move(attempts.value)});
    }
    return {};
  };
  const auto unitPage = [=](const httplib::Request& req, httplib::Response& res, const std::string& q) {
    // Up to nine digits are read as a serial, anything else as a chip ID. Thus 12345678 is a
    // serial, while 1234567890, with ten digits, is looked up as a chip.
    const auto serial = ParseInt(q);
    const auto chip = serial ? std::nullopt : ParseChip(q);
    if (!serial && !chip) {
      res.status = 400;
      res.set_content(MessagePage(frame(req), Tr(frame(req).lang, Text::SearchHint)), kHtml);
      return;
    }
    withRecord(res, false, [&](Connection& c) {
      std::vector<UnitBurn> burns;
      if (auto error = unitBurns(c, serial, chip, burns); !error.empty()) return error;
      // The page is still sent with the 404; as its body is not empty, the error handler at the
      // end leaves it alone.
      if (burns.empty()) res.status = 404;
      res.set_content(UnitPage(frame(req), q, burns), kHtml);
      return std::string();
    });
  };
  s.Get(R"(/units/([0-9A-Fa-f]{1,40}))", [=](const httplib::Request& req, httplib::Response& res) {
    unitPage(req, res, req.matches[1].str());
  });
  s.Get("/units", [=](const httplib::Request& req, httplib::Response& res) {
    std::string q = Param(req, "q");
    // For a text of blanks alone the search gives npos and the erase clears it all; the next line
    // then erases from 0 on an empty text, and unitPage answers with the search hint.
    q.erase(0, q.find_first_not_of(" \t"));
    q.erase(q.find_last_not_of(" \t") + 1);
    unitPage(req, res, q);
  });
  s.Get("/api/units", [=](const httplib::Request& req, httplib::Response& res) {
    const auto serial = req.has_param("serial") ? ParseInt(Param(req, "serial")) : std::nullopt;
    const auto chip = req.has_param("chip") ? ParseChip(Param(req, "chip")) : std::nullopt;
    // Equal answers mean both or neither were given, and exactly one is wanted. The second test
    // catches a value that did not parse.
    if (req.has_param("serial") == req.has_param("chip") || (!serial && !chip)) {
      JsonError(res, 400, "give serial=N or chip=HEX");
      return;
    }
    withRecord(res, true, [&](Connection& c) {
      std::vector<UnitBurn> burns;
      if (auto error = unitBurns(c, serial, chip, burns); !error.empty()) return error;
      res.set_content(UnitsJson(burns), kJson);
      return std::string();
    });
  });

  s.Get("/api/summary", [=, this](const httplib::Request& req, httplib::Response& res) {
    const std::string since = OptParam(req, "since").value_or(today());
    if (!record::IsDateText(since)) {
      JsonError(res, 400, "since: a local date YYYY-MM-DD");
      return;
    }
    withRecord(res, true, [&](Connection& c) {
      // The days the tally holds come from it; only the newest burns are read for the yield.
      Queries q(*c.record);
      const auto station = OptParam(req, "station");
      const SettledDays settled = HeldDays(q, since, station);
      auto summary = q.Summarize({since, std::nullopt, station}, settled);
      if (!summary.ok()) return summary.error;
      res.set_content(SummaryJson(summary.value), kJson);
      return std::string();
    });
  });

  s.Get("/api/export", [=, this](const httplib::Request& req, httplib::Response& res) {
    const auto since = OptParam(req, "since");
    // A missing format counts as csv, the one format there is.
    if ((since && !record::IsDateText(*since)) || OptParam(req, "format").value_or("csv") != "csv") {
      JsonError(res, 400, "since: YYYY-MM-DD; format: csv");
      return;
    }
    // The rows go out page by page, so a million burns never sit in memory at once.
    struct State {
      record::QueryFilter filter;
      bool header = true;
      bool done = false;
    };
    // The pages go by id, newest first: the lowest id the period can hold ends the last one, so
    // that it never reads on through the burns before the period.
    auto state = std::make_shared<State>();
    // The state is shared because the provider is called again and again after this handler has
    // returned, and each call goes on where the last one stopped.
    state->filter.since = since;
    state->filter.station = OptParam(req, "station");
    state->filter.limit = kExportPage;
    res.set_header("Content-Disposition", "attachment; filename=\"pelmo-records.csv\"");
    res.set_chunked_content_provider("text/csv; charset=utf-8", [this, state](std::size_t, httplib::DataSink& sink) {
      if (state->done) {
        sink.done();
        return true;
      }
      // The header goes out with the first page, even when the period holds no burn.
      std::string chunk = state->header ? record::CsvHeader() : std::string();
      state->header = false;
      std::string error;
      auto c = Take(error);
      if (!c) return false;
      // Looked up on the first page only and then kept. A period without burns gets the largest
      // possible id, so the query finds nothing instead of reading the whole record.
      if (state->filter.since && !state->filter.fromId) {
        auto low = Queries(*c->record).LowestIdSince(*state->filter.since);
        if (!low.ok()) {
          Give(std::move(c));
          return false;
        }
        state->filter.fromId = low.value.value_or(std::numeric_limits<std::int64_t>::max());
      }
      auto page = c->record->Query(state->filter);
      // Given back before the page is sent, so a client that reads slowly does not hold a
      // connection.
      Give(std::move(c));
      if (!page.ok()) return false;  // the client sees the transfer break off, not a short file
      for (const auto& e : page.value) chunk += record::CsvLine(e);
      // Of 2500 burns the pages hold 1000, 1000 and 500, and the third sets done. Otherwise the
      // next page starts below the last id sent, so burns added meanwhile neither repeat nor shift
      // rows.
      if (static_cast<int>(page.value.size()) < kExportPage) state->done = true;
      else state->filter.beforeId = page.value.back().id;
      // With 2000 burns the third page is empty; that counts as success with nothing to write, and
      // the next call ends the transfer.
      return chunk.empty() || sink.write(chunk.data(), chunk.size());
    });
  });

  s.Get("/metrics", [=, this](const httplib::Request&, httplib::Response& res) {
    withRecord(res, true, [&](Connection& c) {
      Queries q(*c.record);
      // Until the first tally has ended the counters are left out rather than waited for.
      MetricsData data;
      if (m_tally.Ready()) {
        if (auto error = m_tally.Update(q); !error.empty()) return error;
        // Fills the whole structure, so the newest burns and serial counts are put in after it.
        data = m_tally.Counters();
      }
      auto newest = q.NewestPerStation();
      if (!newest.ok()) return newest.error;
      auto remaining = q.SerialsRemaining();
      if (!remaining.ok()) return remaining.error;
      auto reserved = q.SerialsReserved();
      if (!reserved.ok()) return reserved.error;
      data.newest = std::move(newest.value);
      data.serialsRemaining = remaining.value;
      data.serialsReserved = reserved.value;
      res.set_content(MetricsText(data, m_options.now()), "text/plain; version=0.0.4; charset=utf-8");
      return std::string();
    });
  });

  // Gives a page to a 404 that has none, such as an unknown path or static file. Answers that
  // wrote their own body, JSON errors among them, pass unchanged.
  s.set_error_handler([=](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) res.set_content(MessagePage(frame(req), Tr(frame(req).lang, Text::NotFound) + std::string(": ") + req.path), kHtml);
  });
}

}  // namespace pelmo::line
