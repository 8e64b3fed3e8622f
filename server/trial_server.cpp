/*
 * Answers a programming station's three kinds of HTTP request: a login that returns the product
 * list, a product download, and the encoding of an ID for a serial. Bind must succeed before
 * Serve, since it creates the server object, opens the log, registers the handlers and settles the
 * port that product URLs carry. Protocol refusals travel as short codes in an ordinary text body,
 * while a failed download sets an HTTP error status. The product folder is read afresh at each
 * login and download, so its files may change while the server runs. Handlers run concurrently:
 * they only read the options, and the ledger and the log each have their own mutex.
 */
#include "server/trial_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <httplib.h>

namespace pelmo::server {
namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";

// "|" matters twice here: HandleLogin also joins the list entries with it. Bytes from 0x80 up
// pass, so UTF-8 names are accepted.
bool IsPlainProductName(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    // Where char is signed, a byte from 0x80 up would be negative without this cast and be refused
    // as a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
    // The station's rule for file names, and "," which would split the entry.
    if (std::string_view("\\/:*?\"<>|&^%,").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// The length must match exactly, so an empty or overlong parameter fails before its characters are
// looked at.
bool IsDigits(std::string_view text, std::size_t size, bool hex) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [hex](char ch) {
           const auto c = static_cast<unsigned char>(ch);
           return hex ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
         });
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Works byte by byte: "+" (0x2B) gives the nibbles 2 and B, so "a+b" becomes "a%2Bb". A multi-byte
// UTF-8 character becomes one escape per byte.
std::string PercentEncodePath(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A colon marks an IPv6 literal. Without brackets its colons would run into the one before the
// port: "::1" becomes "[::1]".
std::string UrlHostOf(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

bool IsWildcard(const std::string& address) {
  return address.empty() || address == "0.0.0.0" || address == "::";
}

// Leaves the status alone, so a handler that sets none answers with the library's default success
// status, even for a refusal code.
void Answer(httplib::Response& res, const std::string& text) { res.set_content(text, kTextType); }

}  // namespace

bool LoadAccounts(const std::string& file, std::map<std::string, std::string>& accounts,
                  std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot read " + file;
    return false;
  }
  // Lines are collected here first, so a bad line leaves the caller's accounts untouched. On
  // success the map is replaced, not merged: the default account is gone unless the file lists it.
  std::map<std::string, std::string> read;
  std::string line;
  // Skipped lines count too, so the number in an error is the line's real place in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first colon splits: "ann:a:b" is user "ann" with password "a:b". An empty password
    // is accepted, an empty user is not, and a repeated user keeps the last password.
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      error = file + ":" + std::to_string(number) + ": expected user:password";
      return false;
    }
    read[line.substr(0, colon)] = line.substr(colon + 1);
  }
  accounts = std::move(read);
  return true;
}

std::vector<std::string> ProductNames(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads do not throw: a missing folder simply gives an empty list.
  for (std::filesystem::directory_iterator it(std::filesystem::path(root) / "products", ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    // The comparison is case-sensitive, so "a.HEX" is not offered. Only the last extension is
    // dropped: "v1.2.hex" is offered as "v1.2".
    if (path.extension() != ".hex" || !it->is_regular_file(ec)) continue;
    std::string stem = path.stem().string();
    if (IsPlainProductName(stem)) names.push_back(std::move(stem));
  }
  // Directory order is unspecified, and HandleProduct's binary search depends on this order.
  std::sort(names.begin(), names.end());
  return names;
}

// The result depends on the exact text of `mac`, so callers must settle its letter case first. An
// empty string means that the HMAC failed.
std::string EncodedId(std::string_view secret, std::string_view mac, std::string_view serial) {
  const std::string message = std::string(mac) + ":" + std::string(serial);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) ||
      length < 6) {
    return {};
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  // Each byte gives two digits, high nibble first: 0x3F becomes "3F".
  for (int i = 0; i < 6; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return id;
}

// Order and separators are kept: "username=ann&password=x&a=1" becomes
// "username=ann&password=********&a=1". The mask has a fixed width, so it does not show the
// password's length.
std::string MaskPassword(std::string_view form) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto end = form.find('&', start);
    // For the last field `end` is npos, which as a length means the rest of the text.
    const std::string_view field = form.substr(start, end == std::string_view::npos ? end : end - start);
    if (field.substr(0, 9) == "password=") {
      out += "password=********";
    } else {
      out += field;
    }
    if (end == std::string_view::npos) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

TrialServer::TrialServer(TrialServerOptions options) : m_options(std::move(options)) {}

// Does not wait for a thread inside Serve; the owner must join that thread before the object goes,
// as main does.
TrialServer::~TrialServer() { Stop(); }

std::string TrialServer::urlHost() const { return UrlHostOf(m_options.bind); }

// Holds a usable port only after Bind has succeeded.
std::string TrialServer::baseUrl() const {
  return scheme() + "://" + urlHost() + ":" + std::to_string(m_port) + "/";
}

bool TrialServer::Bind(std::string& error) {
  if (m_options.tlsCert.empty() != m_options.tlsKey.empty()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (m_options.tlsCert.empty()) {
    m_server = std::make_unique<httplib::Server>();
  } else {
    m_server = std::make_unique<httplib::SSLServer>(m_options.tlsCert.c_str(), m_options.tlsKey.c_str());
  }
  if (!m_server->is_valid()) {
    error = "cannot load the TLS certificate " + m_options.tlsCert + " or its key " + m_options.tlsKey;
    return false;
  }
  if (!m_options.requestLog.empty()) {
    // Append mode keeps the entries of earlier runs.
    m_log.reset(std::fopen(m_options.requestLog.c_str(), "ab"));
    if (!m_log) {
      error = "cannot open the request log " + m_options.requestLog;
      return false;
    }
  }
  // Handlers are in place before the port is bound, so no request can arrive ahead of them.
  Route();
  if (m_options.port == 0) {
    m_port = m_server->bind_to_any_port(m_options.bind);
  } else if (m_server->bind_to_port(m_options.bind, m_options.port)) {
    m_port = m_options.port;
  } else {
    m_port = -1;
  }
  // Covers both ways of binding: a failed one leaves -1 here.
  if (m_port <= 0) {
    error = "cannot listen on " + urlHost() + ":" + std::to_string(m_options.port);
    return false;
  }
  return true;
}

// Blocks the calling thread while serving. Without an earlier Bind there is no server object and
// the result is false.
bool TrialServer::Serve() { return m_server && m_server->listen_after_bind(); }

void TrialServer::Stop() {
  if (m_server) m_server->stop();
}

bool TrialServer::IsRunning() const { return m_server && m_server->is_running(); }

// The handlers capture `this`, so the object must stay in place while the server exists.
void TrialServer::Route() {
  m_server->Post("/webq57_checkburn_form.php",
                 [this](const httplib::Request& req, httplib::Response& res) { HandleLogin(req, res); });
  m_server->Post("/webq57_encodeid.php",
                 [this](const httplib::Request& req, httplib::Response& res) { HandleEncodeId(req, res); });
  // The group takes one path segment without its ".hex" ending; HandleProduct reads it as match 1.
  m_server->Get(R"(/products/([^/]+)\.hex)",
                [this](const httplib::Request& req, httplib::Response& res) { HandleProduct(req, res); });
  m_server->set_logger([this](const httplib::Request& req, const httplib::Response& res) { LogRequest(req, res); });
}

std::string TrialServer::BaseUrlFor(const httplib::Request& req) const {
  // A wildcard address names no host: the URLs then use the address the request came in on.
  const std::string host = IsWildcard(m_options.bind) ? UrlHostOf(req.local_addr) : urlHost();
  return scheme() + "://" + host + ":" + std::to_string(m_port) + "/";
}

// The session value is the user name itself, so a login stores nothing. The test user passes
// without an account entry.
bool TrialServer::IsSession(const std::string& id) const {
  return id == m_options.testUser || m_options.accounts.count(id) != 0;
}

void TrialServer::HandleLogin(const httplib::Request& req, httplib::Response& res) {
  const auto account = m_options.accounts.find(req.get_param_value("username"));
  // An unknown user and a wrong password get the same code.
  if (!req.has_param("username") || !req.has_param("password") || account == m_options.accounts.end() ||
      account->second != req.get_param_value("password")) {
    Answer(res, code::kBadCredentials);
    return;
  }
  const auto names = ProductNames(m_options.root);
  if (names.empty()) {
    Answer(res, code::kNoProducts);
    return;
  }
  const std::string base = BaseUrlFor(req);
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += '|';
    // `base` ends with "/". Products "a+b" and "c" give
    // "a+b,BASEproducts/a%2Bb.hex|c,BASEproducts/c.hex".
    list += name + "," + base + "products/" + PercentEncodePath(name) + ".hex";
  }
  Answer(res, list);
}

void TrialServer::HandleEncodeId(const httplib::Request& req, httplib::Response& res) {
  if (!IsSession(req.get_param_value("sessionid"))) {
    Answer(res, code::kUnknownSession);
    return;
  }
  // Upper case makes both spellings of a mac match in the ledger and yield the same ID.
  const std::string mac = UpperCase(req.get_param_value("mac"));
  const std::string serial = req.get_param_value("serial");
  if (!IsDigits(mac, 20, true)) {
    Answer(res, code::kBadMac);
    return;
  }
  if (!IsDigits(serial, 6, false)) {
    Answer(res, code::kBadSerial);
    return;
  }
  {
    std::lock_guard lock(m_ledgerMutex);
    // emplace never overwrites, so the first mac keeps the serial. Asking again with the same pair
    // returns the same ID; another mac gets kSerialTaken. The ledger lives in memory and starts
    // empty with each run.
    const auto [issued, fresh] = m_ledger.emplace(serial, mac);
    if (!fresh && issued->second != mac) {
      Answer(res, code::kSerialTaken);
      return;
    }
  }
  Answer(res, EncodedId(m_options.secret, mac, serial));
}

void TrialServer::HandleProduct(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  const auto names = ProductNames(m_options.root);
  // The requested name becomes a path only if it is one of the listed names.
  if (!std::binary_search(names.begin(), names.end(), name)) {
    res.status = 404;
    Answer(res, "no such product\n");
    return;
  }
  std::ifstream in(std::filesystem::path(m_options.root) / "products" / (name + ".hex"), std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that vanished after the listing fails to open, which sets the fail bit without the
  // end-of-file bit and so gives 500.
  if (!in.good() && !in.eof()) {
    res.status = 500;
    Answer(res, "cannot read the product\n");
    return;
  }
  res.set_content(std::move(bytes), "application/octet-stream");
}

void TrialServer::LogRequest(const httplib::Request& req, const httplib::Response& res) {
  if (!m_log) return;
  std::ostringstream entry;
  std::string target = req.target;
  if (const auto query = target.find('?'); query != std::string::npos) {
    // A form can also arrive in the query, so that part is masked like the body.
    target = target.substr(0, query + 1) + MaskPassword(std::string_view(target).substr(query + 1));
  }
  entry << req.method << ' ' << target << ' ' << req.version << '\n';
  for (const auto& [name, value] : req.headers) {
    // The library files the peer's addresses among the headers; they did not come on the wire.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    entry << name << ": " << value << '\n';
  }
  entry << '\n' << MaskPassword(req.body) << "\n-> " << res.status << ' ' << res.body.size() << " bytes\n\n";
  const std::string text = entry.str();
  // The entry is built before the lock is taken, so the mutex covers only the write and entries do
  // not interleave. The flush hands each entry to the system at once.
  std::lock_guard lock(m_logMutex);
  std::fwrite(text.data(), 1, text.size(), m_log.get());
  std::fflush(m_log.get());
}

}  // namespace pelmo::server
