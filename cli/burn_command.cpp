// pelmo-cli burn: the station's start-up login, then one press of the burn button.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "cli/cli_context.h"
#include "cli/credentials.h"
#include "cli/status_line.h"
#include "platform/interrupt.h"
#include "record/serial_range.h"

namespace pelmo::cli {
namespace {

// Exit codes of `burn`, as scripts rely on them.
constexpr int kVerified = 0;
constexpr int kFailed = 1;
constexpr int kNotStarted = 2;
constexpr int kNotVerified = 3;

int ExitCode(station::BurnOutcome o) {
  switch (o) {
    case station::BurnOutcome::Verified: return kVerified;
    case station::BurnOutcome::NotVerified: return kNotVerified;
    case station::BurnOutcome::NotStarted: return kNotStarted;
    case station::BurnOutcome::IdFailed:
    case station::BurnOutcome::FlashFailed:
    case station::BurnOutcome::Interrupted:
    case station::BurnOutcome::Refused: return kFailed;
  }
  return kFailed;
}

toml::table ReportJson(const station::BurnReport& r) {
  toml::array images;
  for (const auto& image : r.images) {
    toml::array runs;
    for (const auto& run : image.runs) {
      toml::table one{{"attempt", run.attempt},
                      {"duration_ms", static_cast<std::int64_t>(run.duration.count())},
                      {"result", loader::AttemptResultCode(run.result)}};
      if (!run.errorLine.empty()) one.insert("error_line", run.errorLine);
      if (run.result != loader::AttemptResult::Passed && !run.logPath.empty()) one.insert("log", run.logPath);
      runs.push_back(std::move(one));
    }
    images.push_back(toml::table{
        {"name", image.name}, {"attempts", image.attempts}, {"flashed", image.flashed}, {"runs", runs}});
  }
  toml::table out{{"chip_id", r.chipId},
                  {"serial", r.serial},
                  {"encoded_id", r.encodedId},
                  {"images", images},
                  {"verdict", station::BurnOutcomeCode(r.outcome)},
                  {"next_serial", r.nextSerial},
                  {"duration_ms", static_cast<std::int64_t>(r.duration.count())}};
  if (r.failure) {
    out.insert("failure", toml::table{{"step", station::FailureStepCode(r.failure->step)},
                                      {"image", r.failure->image},
                                      {"attempt", r.failure->attempt},
                                      {"code", station::FailureCodeWord(r.failure->code)},
                                      {"reason", r.failure->reason}});
  }
  return out;
}

void PrintJson(const station::BurnReport& r) { std::cout << toml::json_formatter{ReportJson(r)} << std::endl; }

// With lanes: one object per lane, each also naming its lane and probe.
void PrintLanesJson(const std::vector<station::BurnReport>& reports) {
  toml::array list;
  for (const auto& r : reports) {
    toml::table one = ReportJson(r);
    one.insert("lane", r.lane);
    if (r.probe) one.insert("probe", static_cast<std::int64_t>(*r.probe));
    list.push_back(std::move(one));
  }
  std::cout << toml::json_formatter{list} << std::endl;
}

std::string LaneLabel(const station::Lane& lane) {
  std::string label = "lane " + std::to_string(lane.number);
  if (!lane.name.empty()) label += " (" + lane.name + ")";
  return label;
}

// What a lane's lines start with when several lanes burn.
std::string LanePrefix(const station::Lane& lane) { return "[" + LaneLabel(lane) + "] "; }

// One line per lane: who, which probe, what came of it.
void PrintLanesSummary(const std::vector<station::Lane>& lanes, const std::vector<station::BurnReport>& reports) {
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    std::cout << LaneLabel(lanes[i]) << ": probe " << (r.probe ? std::to_string(*r.probe) : std::string("default"))
              << ", serial " << r.serial << ", chip " << (r.chipId.empty() ? "-" : r.chipId) << ", result "
              << station::BurnOutcomeCode(r.outcome);
    if (r.failure && r.outcome != station::BurnOutcome::Verified) std::cout << " (" << r.failure->reason << ")";
    std::cout << "\n";
  }
  std::cout << std::flush;
}

// Exit code of a burn on its lanes: 0 only when every lane verified; 2 when none started; 1
// when any lane failed or did not start; else 3 (some not verified). One lane's is its outcome's.
int LanesExitCode(const std::vector<station::BurnReport>& reports) {
  bool anyStarted = false;
  bool anyFailed = false;
  bool anyNotVerified = false;
  for (const auto& r : reports) {
    const int code = ExitCode(r.outcome);
    anyStarted = anyStarted || code != kNotStarted;
    anyFailed = anyFailed || code == kFailed || code == kNotStarted;
    anyNotVerified = anyNotVerified || code == kNotVerified;
  }
  if (!anyStarted) return kNotStarted;
  if (anyFailed) return kFailed;
  return anyNotVerified ? kNotVerified : kVerified;
}

// Each lane's lines on stdout with its lane in front, its boxes on stderr the same way.
class LaneTerminalUi : public TerminalUi {
 public:
  LaneTerminalUi(std::string programName, std::string prefix)
      : TerminalUi(std::move(programName)), m_prefix(std::move(prefix)) {}
  void AppendLog(const std::string& line) override { TerminalUi::AppendLog(m_prefix + line); }
  void ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon icon) override {
    TerminalUi::ShowMessage(m_prefix + text, caption, icon);
  }

 private:
  std::string m_prefix;
};

// Each failed loader attempt with what its log said, and where the last one's log lies: the
// window's "烧录失败" alone leaves a line engineer searching logs/.
void PrintLoaderFailures(const station::BurnReport& r, const std::string& prefix) {
  std::string lastLog;
  for (const auto& image : r.images) {
    for (const auto& run : image.runs) {
      if (run.result == loader::AttemptResult::Passed) continue;
      std::cerr << prefix << "loader: " << image.name << " attempt " << run.attempt << ": "
                << (run.errorLine.empty() ? run.reason : run.errorLine) << "\n";
      lastLog = run.logPath;
    }
  }
  if (!lastLog.empty()) std::cerr << prefix << "loader log: " << lastLog << "\n";
  std::cerr << std::flush;
}

void PrintSummary(const station::BurnReport& r) {
  std::cout << "result: " << station::BurnOutcomeCode(r.outcome) << "\n"
            << "next serial: " << r.nextSerial << std::endl;
}

struct BurnArgs {
  std::string model;
  int index = -1;
  std::string serial;
  bool params = false;
  bool reserialise = false;
  CredentialArgs login;
  bool json = false;
  bool lanes = false;
};

// The model by name (its letters in any case) or by index in the catalogue; nullopt when there
// is no such product.
std::optional<int> FindModel(const std::vector<std::string>& items, const BurnArgs& a) {
  if (!a.model.empty()) return station::ModelIndex(items, a.model);
  if (a.index >= 0 && static_cast<std::size_t>(a.index) < items.size()) return a.index;
  return std::nullopt;
}

std::string ModelList(const std::vector<std::string>& items) {
  std::string list;
  for (const auto& item : items) list += (list.empty() ? "" : ", ") + item;
  return list.empty() ? "none" : list;
}

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  auto args = std::make_shared<BurnArgs>();
  sub = app.add_subcommand("burn", "Log in, select a model and burn one device");
  auto* model = sub->add_option("--model", args->model, "Model name as listed by the server");
  auto* index = sub->add_option("--index", args->index, "Model by its position in the catalogue (0 = first)")
                    ->check(CLI::NonNegativeNumber);
  model->excludes(index);
  sub->add_option("--serial", args->serial,
                  "Serial number of this device (" + std::to_string(record::kFirstSerial) + "-" +
                      std::to_string(record::kLastSerial) + "), or \"next\": the one after the highest in the record")
      ->required();
  sub->add_flag("--params", args->params, "Burn the fitting-parameter image as well");
  sub->add_flag("--reserialise", args->reserialise,
                "Give a chip that carries a serial the one typed with --serial (answers yes to the question)");
  AddCredentialOptions(*sub, args->login);
  sub->add_flag("--json", args->json, "Print one JSON object at the end instead of the summary");
  sub->add_flag("--lanes", args->lanes,
                "Burn every lane of pelmo.toml at once, serials counting up from --serial (with --json: a list)");

  const auto burn = [&ctx, args, sub]() {
    if (sub->count("--model") == 0 && sub->count("--index") == 0) {
      std::cerr << "burn: give --model NAME or --index I" << std::endl;
      return kNotStarted;
    }
    // "next", or a whole number: anything else cannot start.
    std::optional<int> serial;
    if (args->serial != "next") {
      try {
        std::size_t used = 0;
        serial = std::stoi(args->serial, &used);
        if (used != args->serial.size()) serial.reset();
      } catch (const std::exception&) {
      }
      if (!serial) {
        std::cerr << "burn: --serial takes a whole number or \"next\"" << std::endl;
        return kNotStarted;
      }
    }
    // Ctrl+C, SIGTERM and SIGHUP end the command in order at every step: a wait for the record,
    // the server or the printer ends, the loader is stopped, the burn ends interrupted.
    platform::CatchTerminationSignals();
    TerminalUi ui(ctx.programName);
    ui.AnswerQuestionsWith(args->reserialise);
    // With --json, standard output holds the document alone.
    if (args->json) ui.LogToStderr();
    // The dashboard sees the station running (its heartbeat) for as long as the burn runs.
    const auto opened = ctx.OpenLockedStation(ui, true);
    if (!opened.station) return kNotStarted;
    auto& station = opened.station;
    station->OnStart();
    if (!UseCredentials(*sub, args->login, *station)) return kNotStarted;

    const station::LoginReport login = station->OnLogin();
    // A login without a catalogue has said why in its box: no product can be looked for.
    if (login.refused) return kNotStarted;
    const auto selected = FindModel(login.catalogue, *args);
    if (!selected) {
      std::cerr << "burn: " << (args->model.empty() ? "no model at index " + std::to_string(args->index)
                                                    : "no model " + args->model)
                << " in the catalogue; its models: " << ModelList(login.catalogue) << std::endl;
      return kNotStarted;
    }
    station->SelectModel(*selected);
    if (args->serial != "next") station->SetSerial(*serial);
    station->SetBurnParameters(args->params);

    // One press on the lanes it burns: lane 1 on the command's own terminal, or with --lanes
    // every lane, each lane's lines marked with its lane.
    const auto& lanes = station->lanes();
    std::vector<int> numbers{1};
    std::vector<std::unique_ptr<LaneTerminalUi>> laneUis;
    if (args->lanes) {
      numbers.clear();
      for (const auto& lane : lanes) {
        numbers.push_back(lane.number);
        laneUis.push_back(std::make_unique<LaneTerminalUi>(ctx.programName, LanePrefix(lane)));
        laneUis.back()->AnswerQuestionsWith(args->reserialise);
        if (args->json) laneUis.back()->LogToStderr();
      }
    }
    const auto reports = [&] {
      // One unit on a terminal: the burn's step, image, attempt and time stay in view as it runs.
      std::optional<StatusLine> status;
      if (!args->lanes) {
        status.emplace(STDERR_FILENO);
        status->SetUnit("serial " + std::to_string(station->serial()));
        ui.ShowProgressOn(&*status);
      }
      auto r = station->BurnLanes(numbers, [&](const station::Lane& lane) -> station::StationUi& {
        if (!args->lanes) return ui;
        return *laneUis[static_cast<std::size_t>(lane.number) - 1];
      });
      ui.ShowProgressOn(nullptr);
      return r;
    }();
    for (std::size_t i = 0; i < reports.size(); ++i) {
      PrintLoaderFailures(reports[i], args->lanes ? LanePrefix(lanes[i]) : std::string());
    }
    if (args->lanes && args->json) {
      PrintLanesJson(reports);
    } else if (args->lanes) {
      PrintLanesSummary(lanes, reports);
    } else if (args->json) {
      PrintJson(reports.front());
    } else {
      PrintSummary(reports.front());
    }
    return LanesExitCode(reports);
  };
  // A command told to end says so by its exit code, whatever step it ended in.
  return [burn]() {
    const int code = burn();
    if (const int sig = platform::InterruptSignal(); sig != 0) return 128 + sig;
    return code;
  };
});

}  // namespace
}  // namespace pelmo::cli
