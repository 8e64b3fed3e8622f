// pelmo-cli label: the UDI label of a verified unit, taken from the production record and never
// typed: written as a PDF (--pdf), or printed again and the reprint recorded.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_context.h"
#include "station/station_files.h"
#include "station/texts.h"
#include "station/unit_label.h"

namespace pelmo::cli {
namespace {

// One LabelOptions, shared between the parser and the runner, is filled during parsing and handed
// to Run, which opens the folder and takes one of two paths. For a PDF it looks the serial up
// itself and leaves the target check, the rendering and the writing to WritePdf. For a print,
// ReprintLabel does the lookup, the printing and the recording in one call. Both paths end with 2
// when the folder, the record or the target file stands in the way, and with 1 when the label
// cannot be made, printed or recorded.
struct LabelOptions {
  int serial = 0;
  std::string pdf;
  std::string printer;
};

// The label goes to a new file outside the data folder, or replaces a label PDF written before.
int WritePdf(const station::SerialLabel& unit, const station::StationFolder& folder, const std::string& file) {
  const station::Settings& settings = folder.settings;
  const std::string& dataDir = folder.dataDir;
  // The pending-record file is guarded in every case. The record location joins it only without a
  // record.url, when it is a file that a PDF could overwrite.
  std::vector<std::string> guarded{dataDir + station::kPendingRecordName};
  if (settings.recordUrl.empty()) guarded.push_back(folder.recordLocation);
  if (auto refusal = station::PdfTargetRefusal(file, dataDir, guarded); !refusal.empty()) {
    std::cerr << "label: " << refusal << std::endl;
    return 2;
  }
  // Rendering comes before any writing, so a label that cannot be drawn leaves the target file as
  // it was.
  const label::PdfResult pdf = label::RenderLabelPdf(unit.content, {settings.label.widthMm, settings.label.heightMm});
  if (!pdf.ok()) {
    std::cerr << "label: " << pdf.error << std::endl;
    return 1;
  }
  if (auto error = station::WriteLabelPdf(file, pdf.pdf, dataDir, guarded); !error.empty()) {
    std::cerr << "label: " << error << std::endl;
    return 2;
  }
  std::cout << label::HumanReadable(unit.content.fields) << "\n" << file << std::endl;
  return 0;
}

int Run(const CliContext& ctx, const LabelOptions& o, bool toPdf) {
  const auto folder = ctx.OpenFolder();
  if (!folder) return 2;
  const station::Settings& settings = folder->settings;
  // A PDF only reads the record; a print is recorded.
  if (toPdf) {
    auto opened = record::OpenDatabase(folder->recordLocation);
    if (!opened.ok()) {
      std::cerr << "label: " << opened.error << std::endl;
      return 2;
    }
    const station::SerialLabel unit = station::LabelOfSerial(*opened.record, settings.label, o.serial);
    if (!unit.ok()) {
      std::cerr << "label: " << unit.error << std::endl;
      return 1;
    }
    return WritePdf(unit, *folder, o.pdf);
  }
  auto opened = record::OpenLocation(folder->recordLocation);
  if (!opened.ok()) {
    std::cerr << "label: " << opened.error << std::endl;
    return 2;
  }
  record::Record& rec = *opened.value;
  const station::Reprint reprint = station::ReprintLabel(rec, settings.label, o.serial, o.printer);
  if (!reprint.label.ok()) {
    std::cerr << "label: " << reprint.label.error << std::endl;
    return 1;
  }
  const std::string udi = label::HumanReadable(reprint.label.content.fields);
  if (reprint.print.printed) {
    std::cout << station::Render({station::TextId::LabelPrinted, {udi}}) << std::endl;
  } else {
    std::cout << station::Render({station::TextId::LabelPrintFailed, {reprint.print.reason}}) << std::endl;
  }
  // Checked after the print message, so the operator still learns whether a label came out: one
  // printed but not recorded reports both and exits 1, not 0.
  if (!reprint.recordError.empty()) {
    std::cerr << "label: the reprint is not in the record: " << reprint.recordError << std::endl;
    return 1;
  }
  return reprint.print.printed ? 0 : 1;
}

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  auto o = std::make_shared<LabelOptions>();
  sub = app.add_subcommand("label", "Write or print again the UDI label of the verified unit carrying a serial");
  sub->add_option("--serial", o->serial, "The unit's serial")->required();
  auto* pdf = sub->add_option("--pdf", o->pdf, "Write the label to this PDF file instead of printing it");
  sub->add_option("--printer", o->printer, "The CUPS queue (default: label.printer, else the default printer)");
  // The count is asked when the command runs; at registration nothing is parsed yet and it would
  // be 0.
  return [&ctx, o, pdf]() { return Run(ctx, *o, pdf->count() > 0); };
});

}  // namespace
}  // namespace pelmo::cli
