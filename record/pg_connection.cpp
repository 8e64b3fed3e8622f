// The connection to the line's shared record, kept in one place.
#include "record/pg_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/interrupt.h"

namespace pelmo::record {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Once the station is told to end, a call has this long left, and an answer to a cancel is
// awaited this long: the station ends within 2 s, its burn's rows in the record or the journal.
constexpr milliseconds kWhenEnding{500};
constexpr milliseconds kAfterCancel{1000};

// The text of `url` that RedactUrl replaced by "***": its password, or nothing.
std::string PasswordIn(const std::string& url, const std::string& redacted) {
  if (url == redacted) return {};
  std::size_t i = 0;
  while (i < url.size() && i < redacted.size() && url[i] == redacted[i]) ++i;
  std::size_t j = 0;
  while (j < url.size() - i && j < redacted.size() - i && url[url.size() - 1 - j] == redacted[redacted.size() - 1 - j]) ++j;
  return url.substr(i, url.size() - i - j);
}

std::string Ms(milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Waits until `fd` has `events`, or the deadline passes; brings the deadline forward when the
// station is told to end meanwhile. False when the deadline passed.
bool Await(int fd, short events, PgDeadline& deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline.at - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {platform::InterruptFd(), POLLIN, 0}};
    const nfds_t n = !deadline.ending && fds[1].fd >= 0 ? 2 : 1;
    const int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (n == 2 && fds[1].revents != 0) {
      deadline.End();
      continue;
    }
    // A failure of poll itself is for libpq to find on the socket.
    if (rc != 0) return true;
  }
}

// A connection made on a thread of its own (libpq's own connect waits without end for a host
// that swallows packets, and cannot be interrupted): the caller waits for it no longer than its
// deadline, and a connection it gave up on is closed by whichever of the two is last.
struct Dial {
  std::mutex mutex;
  PGconn* conn = nullptr;
  int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Dial() {
    if (conn) PQfinish(conn);
    if (done >= 0) ::close(done);
  }
};

}  // namespace

PgDeadline::PgDeadline(milliseconds wait) : at(Clock::now() + wait) {
  if (platform::InterruptSignal() != 0) End();
}

void PgDeadline::End() {
  ending = true;
  at = std::min(at, Clock::now() + kWhenEnding);
}

std::string PgMessage(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "no answer from the server" : s;
}

Result<std::unique_ptr<PgConnection>> PgConnection::Connect(const std::string& url, const std::string& where,
                                                            const OpenOptions& options) {
  Result<std::unique_ptr<PgConnection>> result;
  std::unique_ptr<PgConnection> connection(new PgConnection(url, where, options));
  if (std::string error = connection->Reopen(); !error.empty()) {
    result.error = "record " + where + ": " + error;
    return result;
  }
  result.value = std::move(connection);
  return result;
}

PgConnection::PgConnection(std::string url, std::string where, const OpenOptions& options)
    : m_url(std::move(url)),
      m_where(std::move(where)),
      m_wait(std::max(options.wait, milliseconds(1))),
      m_readOnly(options.readOnly),
      m_reconnect(options.reconnect) {
  // libpq's own time-out is per host, so that of several hosts a silent first one leaves time
  // for the next within the deadline.
  const auto seconds = std::max<std::int64_t>(2, (m_wait.count() / 2 + 999) / 1000);
  // Later keywords win over the URI's: only defaults go before it. A station writes to the
  // primary alone: of several hosts, libpq takes the one that takes writes.
  m_keys = {"connect_timeout", "application_name", "keepalives", "keepalives_idle", "keepalives_interval",
            "keepalives_count", "tcp_user_timeout", "target_session_attrs", "dbname"};
  m_values = {std::to_string(seconds), "pelmo-station", "1", "5", "2", "3", std::to_string(m_wait.count()),
              m_readOnly ? "any" : "read-write", m_url};
}

PgConnection::~PgConnection() {
  if (m_conn) PQfinish(m_conn);
}

std::string PgConnection::LastError() const {
  if (!m_callError.empty()) return m_callError;
  return Scrub(PgMessage(PQerrorMessage(m_conn)));
}

bool PgConnection::Failed(const PGresult* result) {
  m_broken = [&] {
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK || !result) return true;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (!state) return false;
    const std::string_view s(state);
    // Class 08: the connection failed; 57P01-57P03: the server ended the session or is not
    // taking any (shut down, crashed, starting). A server that became a standby refuses writes.
    return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03" || (!m_readOnly && s == "25006");
  }();
  return m_broken;
}

std::string PgConnection::Ready() {
  if (m_conn && PQstatus(m_conn) == CONNECTION_OK && !m_broken) return {};
  return Reopen();
}

void PgConnection::KeepWarning(void* self, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity && std::string_view(severity) == "WARNING") {
    static_cast<PgConnection*>(self)->m_warning = PgMessage(PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY));
  }
}

PGresult* PgConnection::Run(const char* sql, int count, const char* const* values, bool commits) {
  m_callError.clear();
  m_warning.clear();
  PgDeadline deadline(m_wait);
  if (!m_conn || !PQsendQueryParams(m_conn, sql, count, nullptr, values, nullptr, nullptr, 0)) return nullptr;
  bool cancelled = false;
  PGresult* last = nullptr;
  for (;;) {
    if (!PQisBusy(m_conn)) {
      PGresult* r = PQgetResult(m_conn);
      if (!r) break;
      PQclear(last);
      last = r;
      continue;
    }
    if (Await(PQsocket(m_conn), POLLIN, deadline)) {
      // A link that failed gives its error as the call's result at once.
      if (!PQconsumeInput(m_conn)) {
        while (PGresult* r = PQgetResult(m_conn)) {
          PQclear(last);
          last = r;
        }
        break;
      }
      continue;
    }
    if (!cancelled) {
      cancelled = true;
      Cancel();
      deadline.at = Clock::now() + (deadline.ending ? kWhenEnding : kAfterCancel);
      continue;
    }
    // Not even the cancel was answered: the link is gone (a partition, a server that hangs).
    PQclear(last);
    GiveUp();
    m_callError = deadline.ending ? "the station is ending: no answer from the server"
                                  : "no answer from the server within " + Ms(m_wait);
    return nullptr;
  }
  if (cancelled) {
    const auto status = last ? PQresultStatus(last) : PGRES_FATAL_ERROR;
    const bool ran = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (ran && commits) {
      // PostgreSQL ends a commit's wait for its synchronous standby at a cancel and keeps the
      // commit on the primary alone ("might not have been replicated"): lost if the standby
      // took over. The write failed as far as the station is concerned.
      m_unconfirmed = "no synchronous standby confirmed the write within " + Ms(m_wait) +
                      "; it is on the primary alone" + (m_warning.empty() ? "" : " (" + m_warning + ")");
      m_callError = m_unconfirmed;
    } else if (!ran) {
      m_callError = deadline.ending ? "cancelled: the station is ending" : "cancelled: no answer within " + Ms(m_wait);
    }
  }
  return last;
}

std::string PgConnection::Confirm() {
  // A transaction id makes the commit a write that the synchronous standby must confirm.
  PGresult* r = Run("SELECT txid_current()", 0, nullptr, true);
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  std::string error;
  if (!m_callError.empty()) error = m_callError;
  else if (status != PGRES_TUPLES_OK) error = r && *PQresultErrorMessage(r) ? PgMessage(PQresultErrorMessage(r)) : LastError();
  if (!error.empty()) (void)Failed(m_callError.empty() ? r : nullptr);
  PQclear(r);
  if (error.empty()) m_unconfirmed.clear();
  return error;
}

void PgConnection::Cancel() {
  PGcancel* cancel = PQgetCancel(m_conn);
  if (!cancel) return;
  // PQcancel waits for the server without a bound of its own (over a partition, for ever): it
  // runs on a thread that nobody waits for. What the cancel brings about is read on the
  // connection, within a bound.
  std::thread([cancel] {
    char why[256];
    (void)PQcancel(cancel, why, sizeof why);
    PQfreeCancel(cancel);
  }).detach();
}

void PgConnection::GiveUp() {
  m_broken = true;
  if (const int fd = PQsocket(m_conn); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::string PgConnection::TryOnce(PgDeadline deadline) {
  // libpq connects anew with what the connection was made with: every host of the URI in order,
  // the one that takes writes when asked.
  auto dial = std::make_shared<Dial>();
  if (dial->done < 0) return "cannot connect: no event descriptor";
  std::thread([dial, keys = m_keys, values = m_values] {
    std::vector<const char*> k, v;
    for (const auto& key : keys) k.push_back(key.c_str());
    for (const auto& value : values) v.push_back(value.c_str());
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(k.data(), v.data(), 1);
    const std::lock_guard lock(dial->mutex);
    dial->conn = conn;
    (void)::eventfd_write(dial->done, 1);
  }).detach();
  const bool came = Await(dial->done, POLLIN, deadline);
  PGconn* conn = nullptr;
  {
    const std::lock_guard lock(dial->mutex);
    if (came) conn = std::exchange(dial->conn, nullptr);
  }
  if (!conn) {
    return std::string("cannot connect: ") +
           (deadline.ending ? "the station is ending" : "no connection within " + Ms(m_wait));
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string error = "cannot connect: " + Scrub(PgMessage(PQerrorMessage(conn)));
    PQfinish(conn);
    return error;
  }
  if (m_conn) PQfinish(m_conn);
  m_conn = conn;
  m_broken = false;
  if (auto error = Setup(); !error.empty()) {
    m_broken = true;
    return "cannot set up the connection: " + Scrub(error);
  }
  return {};
}

std::string PgConnection::Reopen() {
  const auto started = Clock::now();
  std::string error = TryOnce(PgDeadline(m_wait));
  milliseconds paused{0};
  const auto every = std::max(m_reconnect.every, milliseconds(1));
  // Counted in pauses, so that an injected pause counts as it says, and bounded by the clock
  // too, so that tries that each wait for a silent host do not add up beyond the time.
  while (!error.empty() && platform::InterruptSignal() == 0 && paused + every <= m_reconnect.within &&
         Clock::now() - started < m_reconnect.within) {
    if (m_reconnect.waiting) m_reconnect.waiting(paused);
    if (m_reconnect.pause) m_reconnect.pause(every);
    else std::this_thread::sleep_for(every);
    paused += every;
    const auto left = std::chrono::duration_cast<milliseconds>(m_reconnect.within - (Clock::now() - started));
    error = TryOnce(PgDeadline(std::min(m_wait, std::max(left, every))));
  }
  if (error.empty()) m_broken = false;
  return error;
}

std::string PgConnection::Setup() {
  PQsetNoticeReceiver(m_conn, &PgConnection::KeepWarning, this);
  // The server ends a statement or a lock wait itself at the deadline; a commit's wait for its
  // standby is no statement, and is cancelled from here.
  const std::string wait = std::to_string(m_wait.count());
  const char* values[] = {wait.c_str(), wait.c_str()};
  PGresult* r = Run("SELECT set_config('lock_timeout', $1, false), set_config('statement_timeout', $2, false)", 2, values);
  std::string error = !m_callError.empty()                ? m_callError
                      : PQresultStatus(r) == PGRES_TUPLES_OK ? ""
                                                             : PgMessage(PQresultErrorMessage(r));
  PQclear(r);
  if (error.empty() && m_readOnly) {
    r = Run("SET default_transaction_read_only = on");
    if (!m_callError.empty()) error = m_callError;
    else if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PgMessage(PQresultErrorMessage(r));
    PQclear(r);
  }
  return error;
}

std::string PgConnection::Scrub(std::string text) const {
  // Whatever libpq says about the URI, the password inside it never reaches a message.
  const std::string secret = PasswordIn(m_url, m_where);
  if (secret.empty()) return text;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace pelmo::record
