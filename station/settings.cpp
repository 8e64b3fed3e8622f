/*
 * Turns TOML text into a SettingsResult with settings, warnings and at most one error, and derives
 * the station's folders and paths from it. LoadStationSettings reads the station folder's file
 * and, when that names another, takes the settings from the other one; both pass through
 * LoadSettings and ParseSettings. Single keys are looked up in one list of readers, while lanes
 * and label models, being lists of tables, have their own. Unknown names give warnings; a wrong
 * value ends the parse, leaving the settings partly filled, so the error must be checked before
 * they are used.
 */
#include "station/settings.h"

#include <functional>
#include <memory>
#include <system_error>

#include <toml++/toml.h>

#include "label/element_string.h"
#include "platform/regular_file.h"
#include "record/record.h"

namespace pelmo::station {
namespace {

// The largest settings file read; anything bigger is not a settings file.
constexpr std::uintmax_t kMaxSettingsBytes = 1u << 20;

std::string Where(const toml::node& node) {
  return " (line " + std::to_string(node.source().begin.line) + ")";
}

// A key that is present must have its type; anything else would silently fall back to a
// default and send the station to the wrong server or driver.
using Reader = std::function<bool(const toml::node& node, Settings& s, std::string& error)>;

// A settings text reaches log lines, boxes, labels and the record: a line break, a NUL or an
// escape sequence in it would forge or hide lines there, and so would the characters that break a
// line or turn text around on screens that read Unicode (U+0085, U+2028, U+2029, the
// bidirectional embeddings, overrides, isolates and marks).
bool HasControlCharacter(std::string_view text) {
  // Going byte by byte cannot mistake the middle of a UTF-8 character for a match: continuation
  // bytes lie in 0x80-0xBF, outside every first byte tested here.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "below 0x20" test,
    // so any Chinese text would be refused without this cast.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // Past the end this gives 0, which matches none of the bytes looked for, so a sequence cut off
    // at the end of the text is read within bounds.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (byte == 0xC2 && next(1) == 0x85) return true;                      // U+0085 NEL
    if (byte == 0xD8 && next(1) == 0x9C) return true;                      // U+061C arabic letter mark
    if (byte == 0xE2 && next(1) == 0x80) {
      // The third byte decides: U+202E is E2 80 AE and is refused, while an en dash, E2 80 93,
      // falls outside both ranges and passes.
      const unsigned c = next(2);
      if (c == 0x8E || c == 0x8F) return true;                             // U+200E, U+200F marks
      if (c >= 0xA8 && c <= 0xAE) return true;                             // U+2028-U+202E
    }
    if (byte == 0xE2 && next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9) return true;  // U+2066-U+2069
  }
  return false;
}

// The message names the setting and its line but does not quote the value, which would carry the
// refused characters into the very places they are kept out of.
std::string ControlCharacterError(const std::string& what, const toml::node& node) {
  return what + " must not hold control characters (line breaks, tabs, NUL, Unicode line separators or "
                "direction controls)" + Where(node);
}

// Makes the reader for a plain text member of Settings. The returned function keeps the `path`
// pointer, not a copy of the text, so it must be given a string that outlives it, such as a
// literal. An empty text is accepted.
Reader Text(std::string Settings::*member, const char* path) {
  return [member, path](const toml::node& node, Settings& s, std::string& error) {
    if (const auto* v = node.as_string()) {
      if (HasControlCharacter(v->get())) {
        error = ControlCharacterError(path, node);
        return false;
      }
      s.*member = v->get();
      return true;
    }
    error = std::string(path) + " must be a text" + Where(node);
    return false;
  };
}

// A password is never shown anywhere, so it may hold any character.
Reader Secret(std::string Settings::*member, const char* path) {
  // Differs from Text in leaving out the control character check; the error tells the type
  // expected and the line, not the value.
  return [member, path](const toml::node& node, Settings& s, std::string& error) {
    if (const auto* v = node.as_string()) {
      s.*member = v->get();
      return true;
    }
    error = std::string(path) + " must be a text" + Where(node);
    return false;
  };
}

// Takes a TOML boolean alone: 1 or "true" in quotes is an error, not a yes.
Reader Flag(bool Settings::*member, const char* path) {
  return [member, path](const toml::node& node, Settings& s, std::string& error) {
    if (const auto* v = node.as_boolean()) {
      s.*member = v->get();
      return true;
    }
    error = std::string(path) + " must be true or false" + Where(node);
    return false;
  };
}

// Shared by all the duration readers, so one upper limit holds for them: 24 hours, 86400000 ms.
// The value must be a TOML integer (500.0 is refused), and `out` is written only once it is in
// range.
bool ReadMs(const toml::node& node, const std::string& path, std::chrono::milliseconds& out, std::string& error) {
  const auto* v = node.as_integer();
  constexpr std::int64_t kMaxMs = 24LL * 3600 * 1000;
  if (!v || v->get() < 0 || v->get() > kMaxMs) {
    error = path + " must be a number of milliseconds from 0 to " + std::to_string(kMaxMs) + Where(node);
    return false;
  }
  out = std::chrono::milliseconds(v->get());
  return true;
}

// For durations held directly in Settings, with a lower limit of their own. ReadMs has already
// stored the value when that limit is tested: a wait_ms of 50 against a least of 100 is written to
// the member and then refused, so the settings of a failed parse must not be used.
Reader RecordMs(std::chrono::milliseconds Settings::*member, const char* path, std::chrono::milliseconds least) {
  return [member, path, least](const toml::node& node, Settings& s, std::string& error) {
    if (!ReadMs(node, path, s.*member, error)) return false;
    if (s.*member >= least) return true;
    error = std::string(path) + " must be at least " + std::to_string(least.count()) + Where(node);
    return false;
  };
}

// For the members of Timing, which have no lower limit beyond ReadMs's 0.
Reader Ms(std::chrono::milliseconds Timing::*member, const char* path) {
  return [member, path](const toml::node& node, Settings& s, std::string& error) {
    return ReadMs(node, path, s.timing.*member, error);
  };
}

// The order in the list matters: [500, 2000] makes the first pause 500 ms and the second 2000 ms.
// A list of one or three is an error, not filled up or cut.
bool ReadPauses(const toml::node& node, Settings& s, std::string& error) {
  const auto* list = node.as_array();
  if (!list || list->size() != 2) {
    error = "timing.retry_pauses_ms must list two pauses in milliseconds" + Where(node);
    return false;
  }
  // Each element is passed as its own node, so the error gives the line of the wrong pause even
  // when the list spans several lines.
  return ReadMs(*list->get(0), "timing.retry_pauses_ms", s.timing.firstPause, error) &&
         ReadMs(*list->get(1), "timing.retry_pauses_ms", s.timing.secondPause, error);
}

// A whole number in a range, for a member of [logs].
Reader Count(int LogLimits::*member, const char* path, int low, int high) {
  // The range is tested on the 64-bit value before the cast to int; cast first, 4294967297 would
  // typically wrap to 1 and pass as a valid count.
  return [member, path, low, high](const toml::node& node, Settings& s, std::string& error) {
    const auto* v = node.as_integer();
    if (!v || v->get() < low || v->get() > high) {
      error = std::string(path) + " must be a whole number from " + std::to_string(low) + " to " +
              std::to_string(high) + Where(node);
      return false;
    }
    s.logs.*member = static_cast<int>(v->get());
    return true;
  };
}

// Matches the two names exactly, case included, so "EN" or "zh-CN" is an error.
bool ReadLanguage(const toml::node& node, Settings& s, std::string& error) {
  const auto* v = node.as_string();
  if (!v || (v->get() != "zh_CN" && v->get() != "en")) {
    error = "ui.language must be \"zh_CN\" or \"en\"" + Where(node);
    return false;
  }
  s.language = v->get();
  return true;
}

// The batch file is a name of the program or share folder, or an absolute path.
bool ReadBatch(const toml::node& node, Settings& s, std::string& error) {
  // Checks the text alone; whether such a batch file exists is not looked at here.
  const auto* v = node.as_string();
  if (!v || v->get().empty() || HasControlCharacter(v->get())) {
    error = "loader.batch must name a batch file, without control characters" + Where(node);
    return false;
  }
  s.loaderBatch = v->get();
  return true;
}

// The interface reaches OpenOCD as interface/<name>.cfg: a plain name only.
bool ReadInterface(const toml::node& node, Settings& s, std::string& error) {
  const auto* v = node.as_string();
  // Without a slash the name cannot leave the interface folder, and refusing a leading dot rules
  // out ".." and hidden files. Comparing with letter ranges instead of isalnum keeps the answer
  // independent of the locale.
  const auto plain = [](const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    for (const char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
      if (!ok) return false;
    }
    return true;
  };
  if (!v || !plain(v->get())) {
    error = "loader.openocd_interface must be the plain name of an OpenOCD interface, like \"cmsis-dap\"" +
            Where(node);
    return false;
  }
  s.openocdInterface = v->get();
  return true;
}

bool ReadRecordUrl(const toml::node& node, Settings& s, std::string& error) {
  // Control characters are tested first so that they get their own message. An empty text is
  // allowed and stored as it is; anything else must be accepted by IsDatabaseUrl. Neither message
  // quotes the URL, since it may hold a password.
  const auto* v = node.as_string();
  if (v && HasControlCharacter(v->get())) {
    error = ControlCharacterError("record.url", node);
    return false;
  }
  if (!v || (!v->get().empty() && !record::IsDatabaseUrl(v->get()))) {
    error = "record.url must be a text \"postgresql://user@host:port/database\"" + Where(node);
    return false;
  }
  s.recordUrl = v->get();
  return true;
}

// Needed beside Flag because the member lies in the nested label settings, which a pointer to a
// bool member of Settings cannot reach.
bool ReadLabelFlag(const toml::node& node, Settings& s, std::string& error) {
  if (const auto* v = node.as_boolean()) {
    s.label.enabled = v->get();
    return true;
  }
  error = "label.enabled must be true or false" + Where(node);
  return false;
}

bool ReadLabelPrinter(const toml::node& node, Settings& s, std::string& error) {
  const auto* v = node.as_string();
  if (v && HasControlCharacter(v->get())) {
    error = ControlCharacterError("label.printer", node);
    return false;
  }
  // The length 6 is given because the set ends in a NUL that is itself one of the characters
  // searched for; built from the literal alone, the string would stop before it.
  if (!v || v->get().find_first_of(std::string("/# \t\n\0", 6)) != std::string::npos) {
    error = "label.printer must be the name of a CUPS queue, or \"\" for the default printer" + Where(node);
    return false;
  }
  s.label.printer = v->get();
  return true;
}

// The lot goes into every label's element string: GS1's rules for AI 10 hold from the start.
bool ReadLabelLot(const toml::node& node, Settings& s, std::string& error) {
  const auto* v = node.as_string();
  if (!v) {
    error = "label.lot must be a text" + Where(node);
    return false;
  }
  // An empty lot skips the GS1 check and is stored as empty, so leaving the lot out by writing ""
  // is not an error.
  if (!v->get().empty()) {
    if (auto wrong = label::FieldError(v->get()); !wrong.empty()) {
      error = "label.lot " + wrong + Where(node);
      return false;
    }
  }
  s.label.lot = v->get();
  return true;
}

bool ReadLabelSize(const toml::node& node, Settings& s, std::string& error) {
  const auto* list = node.as_array();
  // Whole and fractional numbers both count, so [50, 30] and [50.0, 29.5] are read alike. Anything
  // else becomes 0, which is below the minimum and so ends in the range error.
  const auto mm = [](const toml::node* n) -> double {
    if (!n) return 0;
    if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
    if (const auto* f = n->as_floating_point()) return f->get();
    return 0;
  };
  constexpr double kMin = 5;
  constexpr double kMax = 300;
  const double w = list && list->size() == 2 ? mm(list->get(0)) : 0;
  const double h = list && list->size() == 2 ? mm(list->get(1)) : 0;
  // Written as "not inside the range" so that NaN, which TOML can express and which fails every
  // comparison, is refused; testing for "below or above" would let it through.
  if (!(w >= kMin && w <= kMax && h >= kMin && h <= kMax)) {
    error = "label.size_mm must be [width, height] in millimetres, each from 5 to 300" + Where(node);
    return false;
  }
  s.label.widthMm = w;
  s.label.heightMm = h;
  return true;
}

// CheckLaneProbes tests for "gdb" and treats everything else as the driver, so a third kind must
// be added there as well as here.
bool ReadProbeKind(const toml::node& node, Settings& s, std::string& error) {
  const auto* v = node.as_string();
  if (!v || (v->get() != "driver" && v->get() != "gdb")) {
    error = "probe.kind must be \"driver\" (the probe driver library) or \"gdb\" (a GDB server)" + Where(node);
    return false;
  }
  s.probeKind = v->get();
  return true;
}

// On the usual Unix scale a higher number means a lower priority, so this range can make the
// loader yield to other processes but not put it ahead of them.
bool ReadLoaderNice(const toml::node& node, Settings& s, std::string& error) {
  const auto* v = node.as_integer();
  if (!v || v->get() < 0 || v->get() > 19) {
    error = "loader.nice must be a whole number from 0 to 19" + Where(node);
    return false;
  }
  s.loaderNice = static_cast<int>(v->get());
  return true;
}

// 1.25 or 2 (a whole number is a scale too); beyond 0.5-3 no window fits a screen.
bool ReadScale(const toml::node& node, Settings& s, std::string& error) {
  // value<double> also converts a TOML integer, which is how a plain 2 is accepted; the negated
  // range test again refuses NaN.
  const auto scale = node.value<double>();
  if (!scale || !(*scale >= 0.5 && *scale <= 3.0)) {
    error = "ui.scale must be a number from 0.5 to 3, like 1.25" + Where(node);
    return false;
  }
  s.uiScale = *scale;
  return true;
}

// One accepted setting: `table` and `key` are what Find compares, `read` checks the value and
// stores it. The dotted path inside a reader serves its messages only, so it has to be kept in
// step with these two by hand.
struct Known {
  const char* table;
  const char* key;
  Reader read;
};

// Adding a row here is what makes a setting known, and its table too, since KnownTable reads the
// same list. The list is built once, on the first call, and stays for the life of the program, so
// the pointers Find returns remain valid. The order of the rows does not matter as long as no
// table and key pair is repeated: Find takes the first match.
const std::vector<Known>& KnownSettings() {
  static const std::vector<Known> known = {
      {"server", "base_url", Text(&Settings::serverBaseUrl, "server.base_url")},
      {"server", "ca_file", Text(&Settings::caFile, "server.ca_file")},
      {"guest", "user", Text(&Settings::guestUser, "guest.user")},
      {"guest", "password", Secret(&Settings::guestPassword, "guest.password")},
      {"probe", "driver", Text(&Settings::probeDriver, "probe.driver")},
      {"probe", "kind", &ReadProbeKind},
      {"probe", "gdb_server", Text(&Settings::gdbServer, "probe.gdb_server")},
      // Shorter than a loopback round trip under load would fail sound servers.
      {"probe", "gdb_deadline_ms", RecordMs(&Settings::gdbDeadline, "probe.gdb_deadline_ms", std::chrono::milliseconds(50))},
      {"test", "user", Text(&Settings::testUser, "test.user")},
      {"record", "path", Text(&Settings::recordPath, "record.path")},
      {"record", "url", &ReadRecordUrl},
      // Every call would end before a server could answer it.
      {"record", "wait_ms", RecordMs(&Settings::recordWait, "record.wait_ms", std::chrono::milliseconds(100))},
      {"record", "reconnect_ms", RecordMs(&Settings::recordReconnect, "record.reconnect_ms", std::chrono::milliseconds(0))},
      // A pause of nothing would knock on the server as fast as the network lets it.
      {"record", "reconnect_every_ms",
       RecordMs(&Settings::recordReconnectEvery, "record.reconnect_every_ms", std::chrono::milliseconds(100))},
      {"verify", "images", Flag(&Settings::verifyImages, "verify.images")},
      {"verify", "chip_every_image", Flag(&Settings::chipEveryImage, "verify.chip_every_image")},
      {"station", "data_dir", Text(&Settings::dataDir, "station.data_dir")},
      {"station", "config", Text(&Settings::configFile, "station.config")},
      {"station", "name", Text(&Settings::stationName, "station.name")},
      {"loader", "batch", &ReadBatch},
      {"loader", "openocd_interface", &ReadInterface},
      {"loader", "nice", &ReadLoaderNice},
      {"timing", "loader_timeout_ms", Ms(&Timing::loaderTimeout, "timing.loader_timeout_ms")},
      {"timing", "retry_pauses_ms", &ReadPauses},
      {"timing", "form_connect_ms", Ms(&Timing::formConnect, "timing.form_connect_ms")},
      {"timing", "download_connect_ms", Ms(&Timing::downloadConnect, "timing.download_connect_ms")},
      {"timing", "receive_stall_ms", Ms(&Timing::receiveStall, "timing.receive_stall_ms")},
      {"timing", "form_total_ms", Ms(&Timing::formTotal, "timing.form_total_ms")},
      {"timing", "download_total_ms", Ms(&Timing::downloadTotal, "timing.download_total_ms")},
      {"logs", "max_mib", Count(&LogLimits::maxMib, "logs.max_mib", 1, 1024)},
      {"logs", "keep", Count(&LogLimits::keep, "logs.keep", 0, 20)},
      {"ui", "start_key", Text(&Settings::startKey, "ui.start_key")},
      {"ui", "language", &ReadLanguage},
      {"label", "enabled", &ReadLabelFlag},
      {"label", "printer", &ReadLabelPrinter},
      {"label", "lot", &ReadLabelLot},
      {"label", "size_mm", &ReadLabelSize},
      {"ui", "scale", &ReadScale},
  };
  return known;
}

// A plain search from the front is enough for a list this short, read once per key of a file. Null
// means the key is unknown, which ParseSettings turns into a warning.
const Known* Find(std::string_view table, std::string_view key) {
  for (const Known& k : KnownSettings()) {
    if (table == k.table && key == k.key) return &k;
  }
  return nullptr;
}

// Lets ParseSettings tell a misspelt table, a warning, from a known one written as something else,
// such as server = 1, an error.
bool KnownTable(std::string_view table) {
  for (const Known& k : KnownSettings()) {
    if (table == k.table) return true;
  }
  return false;
}

// The probe serial numbers are 32-bit USB serial numbers.
constexpr std::int64_t kMaxProbeSerial = 0xFFFFFFFF;

// `number` counts from 1, as people do: the second lane, named left, becomes lane 2 ("left").
std::string LaneLabel(std::size_t number, const LaneSetting& lane) {
  std::string label = "lane " + std::to_string(number);
  if (!lane.name.empty()) label += " (\"" + lane.name + "\")";
  return label;
}

// [[lane]] tables: each a probe serial number and an optional name. A malformed or repeated
// probe would put two lanes on one device, or none: an error naming the lane.
bool ReadLanes(const toml::node& node, const std::string& name, SettingsResult& result) {
  const auto* list = node.as_array();
  if (!list || !list->is_array_of_tables()) {
    result.error = name + ": lane must be written as [[lane]] tables" + Where(node);
    return false;
  }
  // Lanes are gathered here and moved into the settings once all have passed, so an error leaves
  // the settings' lanes as they were; warnings already added stay.
  std::vector<LaneSetting> lanes;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table& table = *list->get(i)->as_table();
    LaneSetting lane;
    if (const auto* laneName = table.get("name")) {
      if (!laneName->as_string()) {
        result.error = name + ": lane " + std::to_string(i + 1) + ": name must be a text" + Where(*laneName);
        return false;
      }
      if (HasControlCharacter(laneName->as_string()->get())) {
        result.error = name + ": " + ControlCharacterError("lane " + std::to_string(i + 1) + ": name", *laneName);
        return false;
      }
      lane.name = laneName->as_string()->get();
    }
    // Built only after the name has been checked, so a name with control characters cannot get
    // into the later messages; errors about the name itself use the number alone.
    const std::string label = LaneLabel(i + 1, lane);
    for (const auto& [key, value] : table) {
      if (key.str() != "name" && key.str() != "probe" && key.str() != "gdb_server") {
        result.warnings.push_back(name + ": unknown setting of " + label + ": " + std::string(key.str()) + Where(value));
      }
    }
    if (const auto* probe = table.get("probe")) {
      const auto* number = probe->as_integer();
      // The limit is tested on the 64-bit value, which makes the cast to 32 bits below exact. Zero
      // is a valid serial number here; a lane without one is marked by the unset optional instead.
      if (!number || number->get() < 0 || number->get() > kMaxProbeSerial) {
        result.error = name + ": " + label + ": probe must be the probe's serial number, a whole number from 0 to " +
                       std::to_string(kMaxProbeSerial) + Where(*probe);
        return false;
      }
      lane.probe = static_cast<std::uint32_t>(number->get());
      // Comparing with the earlier lanes covers every pair. With probes 11, 12 and 11, the third
      // lane matches at j = 0 and is reported as using the probe of lane 1. Lanes with no probe
      // cannot match, since an unset optional differs from a set one.
      for (std::size_t j = 0; j < lanes.size(); ++j) {
        if (lanes[j].probe == lane.probe) {
          result.error = name + ": " + label + ": probe " + std::to_string(*lane.probe) + " is already the probe of " +
                         LaneLabel(j + 1, lanes[j]) + Where(*probe);
          return false;
        }
      }
    }
    if (const auto* server = table.get("gdb_server")) {
      const auto* text = server->as_string();
      if (!text || text->get().empty() || HasControlCharacter(text->get())) {
        result.error = name + ": " + label + ": gdb_server must be \"HOST:PORT\" or a serial device" + Where(*server);
        return false;
      }
      lane.gdbServer = text->get();
      // Earlier lanes without a server hold an empty text and cannot match, because an empty
      // gdb_server was refused above. Servers are compared as written.
      for (std::size_t j = 0; j < lanes.size(); ++j) {
        if (lanes[j].gdbServer == lane.gdbServer) {
          result.error = name + ": " + label + ": gdb_server " + lane.gdbServer + " is already the GDB server of " +
                         LaneLabel(j + 1, lanes[j]) + Where(*server);
          return false;
        }
      }
    }
    lanes.push_back(std::move(lane));
  }
  result.settings.lanes = std::move(lanes);
  return true;
}

// Once every table is read: each lane reaches its own target, through the kind of probe set.
bool CheckLaneProbes(const toml::table& root, const std::string& name, SettingsResult& result) {
  const Settings& s = result.settings;
  // ReadLanes cannot make these checks: toml++ goes through a table in key order, so "lane" is
  // read before "probe" and the kind is not known yet.
  const bool gdb = s.probeKind == "gdb";
  const auto* list = root.get("lane") ? root.get("lane")->as_array() : nullptr;
  // Index i fits both lists, because ReadLanes adds exactly one lane for each table. Without a
  // list the message simply has no line.
  const auto where = [list](std::size_t i) { return list && list->get(i) ? Where(*list->get(i)) : std::string(); };
  // With no lane or one, the server may come from probe.gdb_server or from the lane itself; it is
  // an error only when both are empty.
  if (gdb && s.lanes.size() <= 1 && s.gdbServer.empty() && (s.lanes.empty() || s.lanes[0].gdbServer.empty())) {
    result.error = name + ": probe.gdb_server must be given when probe.kind is \"gdb\"";
    return false;
  }
  // A single lane may leave out its probe number. From two lanes on, each must name its own, and
  // probe.gdb_server does not stand in for a lane's missing server, as it would lead several lanes
  // to one target.
  if (s.lanes.size() < 2) return true;
  for (std::size_t i = 0; i < s.lanes.size(); ++i) {
    if (gdb && s.lanes[i].gdbServer.empty()) {
      result.error = name + ": " + LaneLabel(i + 1, s.lanes[i]) +
                     ": gdb_server must be given when several lanes are listed and probe.kind is \"gdb\"" + where(i);
      return false;
    }
    if (!gdb && !s.lanes[i].probe) {
      result.error = name + ": " + LaneLabel(i + 1, s.lanes[i]) + ": probe must be given when several lanes are listed" +
                     where(i);
      return false;
    }
  }
  return true;
}

// [[label.model]] tables: a model's name and its GTIN-14. A GTIN whose check digit is wrong
// would put a wrong UDI on every unit of the model: an error naming it.
bool ReadLabelModels(const toml::node& node, const std::string& name, SettingsResult& result) {
  const auto* list = node.as_array();
  if (!list || !list->is_array_of_tables()) {
    result.error = name + ": label.model must be written as [[label.model]] tables" + Where(node);
    return false;
  }
  std::vector<LabelModel> models;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table& table = *list->get(i)->as_table();
    const std::string label = "label.model " + std::to_string(i + 1);
    LabelModel model;
    const auto* modelName = table.get("name");
    if (!modelName || !modelName->as_string() || modelName->as_string()->get().empty()) {
      // A missing name has no node of its own, so the line of the whole table is given instead;
      // the missing gtin below is handled the same way.
      result.error = name + ": " + label + ": name must be the name of a model" + Where(modelName ? *modelName : *list->get(i));
      return false;
    }
    if (HasControlCharacter(modelName->as_string()->get())) {
      result.error = name + ": " + ControlCharacterError(label + ": name", *modelName);
      return false;
    }
    model.name = modelName->as_string()->get();
    const auto* gtin = table.get("gtin");
    // The GTIN has to be a quoted text because it can begin with zeros, which a TOML integer may
    // not have.
    if (!gtin || !gtin->as_string()) {
      result.error = name + ": " + label + " (\"" + model.name + "\"): gtin must be a text of 14 digits" +
                     Where(gtin ? *gtin : *list->get(i));
      return false;
    }
    model.gtin = gtin->as_string()->get();
    if (auto wrong = label::GtinError(model.gtin); !wrong.empty()) {
      result.error = name + ": " + label + " (\"" + model.name + "\"): " + wrong + Where(*gtin);
      return false;
    }
    for (const auto& [key, value] : table) {
      if (key.str() != "name" && key.str() != "gtin") {
        result.warnings.push_back(name + ": unknown setting of " + label + ": " + std::string(key.str()) + Where(value));
      }
    }
    // Only names must be unique: two models may carry the same GTIN, but one name with two entries
    // would leave open which GTIN applies.
    for (const LabelModel& earlier : models) {
      if (earlier.name == model.name) {
        result.error = name + ": " + label + ": model \"" + model.name + "\" is listed twice" + Where(*modelName);
        return false;
      }
    }
    models.push_back(std::move(model));
  }
  result.settings.label.models = std::move(models);
  return true;
}

// A settings file is a regular file: a FIFO or a device in its place would hang the station.
std::string ReadAll(const std::filesystem::path& file, std::string& error) {
  platform::FileBytes read = platform::ReadRegularFile(file.string(), kMaxSettingsBytes);
  // The error is handed out through the parameter; LoadSettings has to test it before it uses the
  // returned text.
  error = std::move(read.error);
  return std::move(read.bytes);
}

}  // namespace

// Settings start from their defaults and a key that is absent leaves its default alone, so an
// empty text is valid TOML and goes straight to the lane check. `name` is used only in messages.
// The first error ends the reading, and the warnings collected until then are returned with it.
SettingsResult ParseSettings(std::string_view text, const std::string& name) {
  SettingsResult result;
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    // No node exists when the syntax is wrong, so the line comes from the exception, in the form
    // name:line: text.
    result.error = name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return result;
  }

  for (const auto& [tableKey, tableNode] : root) {
    const std::string_view table = tableKey.str();
    // Handled before the table check because [[lane]] is an array in TOML: as_table would give
    // null and the lanes would end up as an unknown setting.
    if (table == "lane") {
      if (!ReadLanes(tableNode, name, result)) return result;
      continue;
    }
    const auto* keys = tableNode.as_table();
    if (!keys) {
      if (KnownTable(table)) {
        result.error = name + ": " + std::string(table) + " must be a table" + Where(tableNode);
        return result;
      }
      result.warnings.push_back(name + ": unknown setting " + std::string(table) + Where(tableNode));
      continue;
    }
    if (!KnownTable(table)) {
      result.warnings.push_back(name + ": unknown table [" + std::string(table) + "]" + Where(tableNode));
      continue;
    }
    for (const auto& [key, node] : *keys) {
      // The models sit inside [label] but are a list of tables with no row in KnownSettings;
      // without this branch Find would fail and they would be skipped with a warning.
      if (table == "label" && key.str() == "model") {
        if (!ReadLabelModels(node, name, result)) return result;
        continue;
      }
      const Known* known = Find(table, key.str());
      if (!known) {
        result.warnings.push_back(name + ": unknown setting " + std::string(table) + "." + std::string(key.str()) +
                                  Where(node));
        continue;
      }
      std::string error;
      // Readers do not know which file they read, so its name is put in front of their message
      // here.
      if (!known->read(node, result.settings, error)) {
        result.error = name + ": " + error;
        return result;
      }
      // The settings file is readable by every account of the station: say so, never what it holds.
      if (table == "record" && key.str() == "url" && record::UrlHasPassword(result.settings.recordUrl)) {
        result.warnings.push_back(name + ": record.url holds a password" + Where(node) +
                                  "; anyone who can read this file can read it: give it in PGPASSWORD or a "
                                  "password file (PGPASSFILE) instead");
      }
    }
  }
  (void)CheckLaneProbes(root, name, result);
  // The lane check leaves its message in result.error, which is why its return value is not
  // needed.
  return result;
}

SettingsResult LoadSettings(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file is not an error: the station runs on the defaults, and the empty `file` in the
  // result shows that nothing was read.
  if (!std::filesystem::exists(file, ec)) return {};
  SettingsResult result;
  const std::string text = ReadAll(file, result.error);
  if (!result.ok()) return result;
  result = ParseSettings(text, file.string());
  // Set after the parse because the assignment above replaces the whole result; it is filled in
  // even when the text was wrong.
  result.file = file.string();
  return result;
}

namespace {

// An empty folder stays empty: adding a slash would turn it into the root folder.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// The two texts are joined with nothing between them, so `stationDir` must end with a slash. An
// absolute path is kept, and an empty one stays empty so that callers can still see it was not
// given.
std::string FromStation(const std::string& stationDir, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return stationDir + path;
}

}  // namespace

SettingsResult LoadStationSettings(const std::string& stationDir) {
  SettingsResult first = LoadSettings(stationDir + kSettingsFileName);
  // Without station.config the station folder's file is the whole answer. With it, that file only
  // points the way: its other settings are not merged into the second file's, and just its
  // warnings are carried over.
  if (!first.ok() || first.settings.configFile.empty()) return first;
  const std::string config = FromStation(stationDir, first.settings.configFile);
  std::error_code ec;
  // Tested here because LoadSettings takes a missing file for a set of defaults, and a mistyped
  // station.config would then start the station with none of its settings.
  if (!std::filesystem::exists(config, ec)) {
    first.error = stationDir + kSettingsFileName + ": station.config names " + config + ", which does not exist";
    return first;
  }
  SettingsResult second = LoadSettings(config);
  second.warnings.insert(second.warnings.begin(), first.warnings.begin(), first.warnings.end());
  // The second file may name itself, compared as files and not as text, so a link or another
  // spelling passes. Naming any other file is an error, so there is no chain of files to follow
  // and no loop. A relative name is resolved from the station folder, not from the folder of the
  // second file.
  if (second.ok() && !second.settings.configFile.empty() &&
      !std::filesystem::equivalent(FromStation(stationDir, second.settings.configFile), config, ec)) {
    second.error = config + ": station.config may only be given in the station folder's " + kSettingsFileName;
  }
  return second;
}

// Gives the data folder that belongs to an installed programs folder, or an empty text when the
// station runs from elsewhere. The slash is added first, so the folder is recognised with or
// without it.
std::string InstalledDataDirOf(const std::string& stationDir) {
  static constexpr std::string_view kPrograms = "/usr/lib/pelmo-station/";
  const std::string dir = WithSlash(stationDir);
  if (!dir.ends_with(kPrograms)) return {};
  // Whatever stands before the installed path is kept: programs under /tmp/stage/usr/lib get their
  // data under /tmp/stage/var/lib, and with nothing before it the result starts at /var/lib.
  return dir.substr(0, dir.size() - kPrograms.size()) + "/var/lib/pelmo-station/";
}

std::string DataDirOf(const std::string& stationDir, const Settings& settings) {
  if (settings.dataDir.empty()) {
    // The installed programs' folder is the package's, never to be written.
    const std::string installed = InstalledDataDirOf(stationDir);
    // Outside the installed folder the station keeps its data beside its programs, and
    // `stationDir` is returned unchanged, without a slash added.
    return installed.empty() ? stationDir : installed;
  }
  // From /srv/a/ a data_dir of "data" gives /srv/a/data/, while "/data" gives /data/. The final
  // slash is what lets RecordFileIn append a file name directly.
  return WithSlash(FromStation(stationDir, settings.dataDir));
}

std::string RecordPathOf(const std::string& stationDir, const Settings& settings) {
  return RecordFileIn(DataDirOf(stationDir, settings), settings);
}

// For callers that already have the data folder. With /srv/a/data/ a record.path of "r.db" gives
// /srv/a/data/r.db; an absolute path ignores the folder, and an empty one gives an empty result,
// not the folder itself.
std::string RecordFileIn(const std::string& dataDir, const Settings& settings) {
  return FromStation(dataDir, settings.recordPath);
}

}  // namespace pelmo::station
