#include "station/unit_label.h"

#include "record/identity.h"

namespace pelmo::station {

std::optional<std::string> GtinOfModel(const LabelSettings& settings, const std::string& model) {
  for (const LabelModel& m : settings.models) {
    if (m.name == model) return m.gtin;
  }
  return std::nullopt;
}

std::string ProductionDate(const std::string& localTime) {
  // "YYYY-MM-DD..." -> "YYMMDD"
  if (localTime.size() < 10 || localTime[4] != '-' || localTime[7] != '-') return {};
  return localTime.substr(2, 2) + localTime.substr(5, 2) + localTime.substr(8, 2);
}

label::UdiFields UnitUdi(const std::string& gtin, const std::string& date, int serial, const LabelSettings& settings) {
  return {gtin, date, std::to_string(serial), settings.lot.empty() ? date : settings.lot};
}

label::PrintOutcome PrintLabel(const label::LabelContent& content, const LabelSettings& settings,
                               const std::string& queue) {
  const label::PdfResult pdf = label::RenderLabelPdf(content, {settings.widthMm, settings.heightMm});
  if (!pdf.ok()) {
    label::PrintOutcome out;
    out.printer = queue.empty() ? settings.printer : queue;
    out.reason = pdf.error;
    return out;
  }
  return label::PrintPdf(pdf.pdf, queue.empty() ? settings.printer : queue, "label-" + content.fields.serial,
                         kLabelPrintLimit);
}

namespace {

// The burn of the unit that carries `serial` and `chipId` (the one just verified).
std::string BurnOfUnit(record::Record& record, int serial, const std::string& chipId, std::string& error) {
  const auto use = record.SerialUse(serial);
  if (!use.ok()) {
    error = use.error;
    return {};
  }
  if (!use.value || use.value->chipId != chipId) {
    error = "record " + record.path() + ": no burn of chip " + chipId + " carries serial " + std::to_string(serial);
    return {};
  }
  return use.value->uuid;
}

}  // namespace

void UnitLabels::AfterVerdict(const BurnReport& report, StationUi& ui, record::Record* record) {
  if (!m_settings.enabled || report.outcome != BurnOutcome::Verified) return;
  const auto gtin = GtinOfModel(m_settings, report.model);
  if (!gtin) {
    bool first = false;
    {
      const std::lock_guard lock(m_mutex);
      first = m_toldWithoutGtin.insert(report.model).second;
    }
    if (first) ui.AppendText({TextId::LabelNoModel, {report.model}});
    return;
  }
  const std::string endedAt = record::FormatLocalTime(report.startedAt + report.duration);
  const label::LabelContent content{UnitUdi(*gtin, ProductionDate(endedAt), report.serial, m_settings), report.model,
                                    report.chipId};
  const label::PrintOutcome print = PrintLabel(content, m_settings);
  const std::string udi = label::HumanReadable(content.fields);
  if (print.printed) {
    ui.AppendText({TextId::LabelPrinted, {udi}});
  } else {
    ui.AppendText({TextId::LabelPrintFailed, {print.reason}});
  }
  if (!record) return;
  std::string error;
  const std::string uuid = BurnOfUnit(*record, report.serial, report.chipId, error);
  if (error.empty()) {
    error = record->AddLabel({uuid, record::FormatLocalTime(std::chrono::system_clock::now()), udi, print.printed,
                              print.printer, print.reason, false})
                .error;
  }
  if (!error.empty()) ui.AppendText({TextId::RecordUnavailable, {record->path(), error}});
}

SerialLabel LabelOfSerial(record::Record& record, const LabelSettings& settings, int serial) {
  SerialLabel out;
  const std::string serialText = std::to_string(serial);
  record::QueryFilter filter;
  filter.serial = serial;
  filter.limit = 1;
  const auto burns = record.Query(filter);
  if (!burns.ok()) {
    out.error = burns.error;
    return out;
  }
  // The unit that carries the serial is the one a label may name; the newest burn of the serial
  // tells why there is none.
  const auto use = record.SerialUse(serial);
  if (!use.ok()) {
    out.error = use.error;
    return out;
  }
  std::optional<record::BurnEntry> burn;
  if (use.value) {
    record::QueryFilter carried;
    carried.serial = serial;
    carried.chipId = use.value->chipId;
    carried.limit = 100;
    const auto rows = record.Query(carried);
    if (!rows.ok()) {
      out.error = rows.error;
      return out;
    }
    for (const auto& e : rows.value) {
      if (e.row.uuid == use.value->uuid) burn = e;
    }
  }
  if (!burn) {
    if (burns.value.empty()) {
      out.error = "serial " + serialText + " is not in the record " + record.path();
    } else {
      const record::BurnRow& last = burns.value.front().row;
      out.error = "serial " + serialText + " is on no verified unit: its last burn ended " +
                  std::string(record::OutcomeText(last.outcome)) +
                  (last.failureReason.empty() ? std::string() : " (" + last.failureReason + ")");
    }
    return out;
  }
  const record::BurnRow& row = burn->row;
  if (row.outcome != record::Outcome::Verified) {
    out.error = "serial " + serialText + " is not verified: its unit's burn ended " +
                std::string(record::OutcomeText(row.outcome)) +
                (row.failureReason.empty() ? std::string() : " (" + row.failureReason + ")");
    return out;
  }
  out.burnUuid = row.uuid;
  out.content.model = row.model;
  out.content.chipId = row.chipId;
  // A label printed before is printed again as it was, whatever the settings say today.
  const auto labels = record.Labels(row.uuid);
  if (!labels.ok()) {
    out.error = labels.error;
    return out;
  }
  if (!labels.value.empty()) {
    if (const auto fields = label::ParseHumanReadable(labels.value.back().elementString)) {
      out.content.fields = *fields;
      return out;
    }
  }
  const auto gtin = GtinOfModel(settings, row.model);
  if (!gtin) {
    out.error = "model " + row.model + " has no [[label.model]] table with its GTIN";
    return out;
  }
  out.content.fields = UnitUdi(*gtin, ProductionDate(row.endedAt), serial, settings);
  return out;
}

Reprint ReprintLabel(record::Record& record, const LabelSettings& settings, int serial, const std::string& queue) {
  Reprint out;
  out.label = LabelOfSerial(record, settings, serial);
  if (!out.label.ok()) return out;
  out.print = PrintLabel(out.label.content, settings, queue);
  out.recordError = record
                        .AddLabel({out.label.burnUuid, record::FormatLocalTime(std::chrono::system_clock::now()),
                                   label::HumanReadable(out.label.content.fields), out.print.printed, out.print.printer,
                                   out.print.reason, true})
                        .error;
  return out;
}

OperatorText DescribeReprint(const Reprint& reprint) {
  if (!reprint.label.ok()) return {TextId::LabelPrintFailed, {reprint.label.error}};
  if (!reprint.print.printed) return {TextId::LabelPrintFailed, {reprint.print.reason}};
  // Printed, but the record lacks the reprint: said, not lost.
  if (!reprint.recordError.empty()) return {TextId::RecordUnavailable, {reprint.recordError, {}}};
  return {TextId::LabelPrinted, {label::HumanReadable(reprint.label.content.fields)}};
}

}  // namespace pelmo::station
