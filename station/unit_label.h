#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "label/cups_print.h"
#include "label/label_pdf.h"
#include "record/record.h"
#include "station/reports.h"
#include "station/settings.h"
#include "station/station_ui.h"

namespace pelmo::station {

/// The longest a burn waits for the label printer after its verdict.
inline constexpr std::chrono::milliseconds kLabelPrintLimit{2000};

/// The GTIN of a model, when a [[label.model]] table gives one.
[[nodiscard]] std::optional<std::string> GtinOfModel(const LabelSettings& settings, const std::string& model);

/// The production date YYMMDD of a local time text ("2026-12-17T10:01:02.345+01:00" gives
/// "261217"); empty for a text that does not start with a date.
[[nodiscard]] std::string ProductionDate(const std::string& localTime);

/// A unit's UDI: the GTIN, the production date, the serial, and label.lot (the date when empty).
[[nodiscard]] label::UdiFields UnitUdi(const std::string& gtin, const std::string& date, int serial,
                                       const LabelSettings& settings);

/// Lays the label out at label.size_mm and sends it to `queue` (empty: label.printer, and when
/// that is empty the print server's default), waiting kLabelPrintLimit at most.
[[nodiscard]] label::PrintOutcome PrintLabel(const label::LabelContent& content, const LabelSettings& settings,
                                             const std::string& queue = {});

/// Prints the UDI label of every verified unit right after its verdict, on the burn's own thread,
/// and notes in the record whether it was printed. A failed print changes no verdict: it logs
/// "标签打印失败:" + the reason. One object per station; lanes call it at once.
class UnitLabels {
 public:
  /// With `severalLanes`, each label carries the number of the lane that burned its unit.
  explicit UnitLabels(LabelSettings settings, bool severalLanes = false)
      : m_settings(std::move(settings)), m_severalLanes(severalLanes) {}

  /// After a burn's report is made: nothing unless labels are on and the unit verified. A model
  /// without a GTIN gets no label and one log line per model for the station's life. With the
  /// record at hand, a serial that no unit carries now (UnitCarrying) gets no label: the log says
  /// why ("标签打印失败:" + the reason) and the record keeps the refusal. A burn whose rows went to
  /// the `journal` gets its label there, and the label reaches the record with the burn.
  void AfterVerdict(const BurnReport& report, StationUi& ui, record::Record* record,
                    record::Record* journal = nullptr);

 private:
  LabelSettings m_settings;
  bool m_severalLanes = false;
  std::mutex m_mutex;
  std::set<std::string> m_toldWithoutGtin;
};

/// The burn of the unit that carries a serial now, or why no unit does.
struct CarriedSerial {
  std::optional<record::BurnEntry> burn;  ///< the unit's verified burn
  std::string refusal;  ///< why no label may name the serial: not in the record, held by two chips,
                        ///< superseded by a rework with another serial, the chip's last burn not verified
  std::string error;    ///< the record could not be read
};

/// The verified unit that carries `serial` now, read from the record: the serial is bound to one
/// chip only, that chip's latest burn that touched it (a refused press touches nothing) used this
/// serial, and it verified. Otherwise the refusal says which of these fails.
[[nodiscard]] CarriedSerial UnitCarrying(record::Record& record, int serial);

/// Copies the labels of burn `uuid` from `from` (the journal) to `to` (the record), each once:
/// those `to` holds already (same time, element string and kind) are left. The error, or empty.
[[nodiscard]] std::string SendLabels(record::Record& from, record::Record& to, const std::string& uuid);

/// Why `file` may not be written as a label PDF; empty when it may. A label is a new file: an
/// existing one is replaced only when it is a label PDF this station wrote (IsLabelPdf), never a
/// file in the data folder `dataDir` or any of `guarded` (the record, its journal), whatever its
/// name, nor anything that is not a regular file.
[[nodiscard]] std::string PdfTargetRefusal(const std::string& file, const std::string& dataDir,
                                           const std::vector<std::string>& guarded);

/// Writes a label PDF to `file` once PdfTargetRefusal allows it, whole or not at all: a new file
/// is never put in place of one that appeared meanwhile. The error, or empty.
[[nodiscard]] std::string WriteLabelPdf(const std::string& file, const std::string& pdf, const std::string& dataDir,
                                        const std::vector<std::string>& guarded);

/// The label of the unit that carries `serial`, taken from the record.
struct SerialLabel {
  label::LabelContent content;
  std::string burnUuid;
  std::string error;  ///< why there is none: no unit with the serial, not verified, no GTIN
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// The label of the verified unit carrying `serial` (UnitCarrying): the element string of its
/// last label when one was made, else one composed from the burn (its model's GTIN, the day it
/// ended, the lot setting). A serial no unit carries now is refused with the reason.
[[nodiscard]] SerialLabel LabelOfSerial(record::Record& record, const LabelSettings& settings, int serial);

/// Prints the label of `serial` again and records the reprint (printed or not).
struct Reprint {
  SerialLabel label;
  label::PrintOutcome print;
  std::string recordError;  ///< the reprint could not be recorded
};
[[nodiscard]] Reprint ReprintLabel(record::Record& record, const LabelSettings& settings, int serial,
                                   const std::string& queue = {});

/// A reprint in the operator's words: "标签已打印:" + the element string, or "标签打印失败:" + why
/// (a unit that gets no label, a failed print), or "生产记录无法写入:" when the record did not
/// take a reprint that was printed.
[[nodiscard]] OperatorText DescribeReprint(const Reprint& reprint);

}  // namespace pelmo::station
