/*
 * Holds the dashboard's wording in Chinese and English and picks between the two. ChooseLang turns
 * a request's parameter and header into a Lang, which Tr and OutcomeName take to look up a fixed
 * text or an outcome. Both search small constant tables from the top, so there is no state to set
 * up or share between calls. A key that is not found is no error: Tr gives an empty text and
 * OutcomeName the outcome itself.
 */
#include "line/texts.h"

#include <array>
#include <utility>

namespace pelmo::line {
namespace {

// The key travels with its two wordings, so rows can stand in any order, whatever the order of
// Text.
struct Pair {
  Text key;
  const char* zh;
  const char* en;
};

// A new Text needs a row here, or Tr returns an empty string for it. The {n} in IdleMinutes is
// plain text that Tr does not fill in; the number has to be put in by whoever uses it.
constexpr Pair kTexts[] = {
    {Text::Title, "产线看板", "Line dashboard"},
    {Text::Line, "产线", "Line"},
    {Text::Production, "产量", "Production"},
    {Text::Failures, "故障", "Failures"},
    {Text::Serials, "序列号", "Serials"},
    {Text::Search, "查找", "Search"},
    {Text::SearchHint, "序列号或芯片ID", "serial or chip ID"},
    {Text::Station, "工作站", "Station"},
    {Text::Lane, "通道", "Lane"},
    {Text::Probe, "调试器", "Probe"},
    {Text::State, "状态", "State"},
    {Text::Burning, "烧录中", "burning"},
    {Text::Idle, "空闲", "idle"},
    {Text::LastUnit, "上一个产品", "Last unit"},
    {Text::Serial, "序列号", "Serial"},
    {Text::Chip, "芯片ID", "Chip"},
    {Text::Time, "时间", "Time"},
    {Text::Today, "今天", "Today"},
    {Text::FirstPassYield, "直通率", "First-pass yield"},
    {Text::Units, "产品数", "Units"},
    {Text::UnitsPerHour, "每小时产量", "Units per hour"},
    {Text::Day, "日期", "Day"},
    {Text::AllStations, "整条产线", "Whole line"},
    {Text::Show, "显示", "Show"},
    {Text::Model, "型号", "Model"},
    {Text::Shift, "班次", "Shift"},
    {Text::Count, "次数", "Count"},
    {Text::Step, "步骤", "Step"},
    {Text::Code, "代码", "Code"},
    {Text::Reason, "原因", "Reason"},
    {Text::Burns, "烧录次数", "Burns"},
    {Text::FailureCauses, "故障原因", "Failure causes"},
    {Text::FailuresByLane, "各工作站和通道的故障", "Failures by station and lane"},
    {Text::Range, "范围", "Range"},
    {Text::Used, "已使用", "Used"},
    {Text::Bound, "已分配给芯片", "Bound to a chip"},
    {Text::Reserved, "已预留", "Reserved"},
    {Text::Skipped, "已跳过", "Skipped"},
    {Text::Gaps, "空缺", "Gaps"},
    {Text::NoGaps, "无空缺", "no gaps"},
    {Text::From, "从", "From"},
    {Text::To, "到", "To"},
    {Text::UnitHistory, "产品履历", "Unit history"},
    {Text::NoUnit, "记录中没有这个产品", "The record has no such unit"},
    {Text::Outcome, "结果", "Outcome"},
    {Text::Started, "开始", "Started"},
    {Text::Ended, "结束", "Ended"},
    {Text::Operator, "操作员", "Operator"},
    {Text::Firmware, "固件", "Firmware"},
    {Text::Image, "映像", "Image"},
    {Text::Attempt, "第几次", "Attempt"},
    {Text::Duration, "用时(毫秒)", "Duration (ms)"},
    {Text::Result, "结果", "Result"},
    {Text::ErrorLine, "错误行", "Error line"},
    {Text::EncodedId, "编码ID", "Encoded ID"},
    {Text::Verdict, "结论", "Verdict"},
    {Text::Print, "打印", "Print"},
    {Text::RecordError, "无法读取生产记录", "The production record cannot be read"},
    {Text::NotFound, "没有这个页面", "No such page"},
    {Text::Total, "合计", "Total"},
    {Text::UnitsToday, "今天各结果的产品数", "Units today by outcome"},
    {Text::NoBurns, "还没有烧录记录", "No burns yet"},
    {Text::StripToday, "今天产量", "Units today"},
    {Text::StripHour, "最近一小时", "Last hour"},
    {Text::Target, "目标/小时", "Target per hour"},
    {Text::OffTarget, "与目标相差", "off target"},
    {Text::NotSet, "未设定", "not set"},
    {Text::YieldDefinition, "产量：验证通过的产品数。直通率 = 首次烧录即验证通过的产品数 ÷ 烧录的产品数（ID失败也计入，读不到芯片的也算一个产品）。",
     "Units: units verified. First-pass yield = units verified at their first press ÷ units pressed (ID failures count, a chip never read as a unit of its own)."},
    {Text::IdleMinutes, "空闲 {n} 分钟", "idle {n} min"},
    {Text::NoData, "无数据", "no data"},
};

// Keys are matched exactly, hyphens included. In each array index 0 is Chinese and 1 is English,
// which OutcomeName relies on.
constexpr std::pair<const char*, std::array<const char*, 2>> kOutcomes[] = {
    {"verified", {"通过", "verified"}},
    {"not-verified", {"未验证", "not verified"}},
    {"flash-failed", {"烧录失败", "flash failed"}},
    {"id-failed", {"ID失败", "ID failed"}},
    {"refused", {"被拒绝", "refused"}},
    {"interrupted", {"中断", "interrupted"}},
    {"in-progress", {"烧录中", "in progress"}},
};

}  // namespace

// Matches lower-case prefixes, so en-GB counts as en; a parameter in neither language, such as fr,
// is passed over in favour of the header.
Lang ChooseLang(std::string_view langParam, std::string_view acceptLanguage) {
  if (langParam.starts_with("en")) return Lang::En;
  if (langParam.starts_with("zh")) return Lang::Zh;
  // Cuts at the first comma or semicolon, or takes the whole header when there is neither. For
  // en-US,en;q=0.9 this gives en-US and so English; for fr-FR,en;q=0.8 it gives fr-FR and so
  // Chinese, although English comes later in the list.
  const auto first = acceptLanguage.substr(0, acceptLanguage.find_first_of(",;"));
  return first.starts_with("en") ? Lang::En : Lang::Zh;
}

// The result points to a string literal, so it stays valid for the whole run and is never null.
const char* Tr(Lang lang, Text text) {
  for (const auto& p : kTexts) {
    if (p.key == text) return lang == Lang::En ? p.en : p.zh;
  }
  return "";
}

std::string OutcomeName(Lang lang, std::string_view outcome) {
  for (const auto& [key, names] : kOutcomes) {
    if (outcome == key) return names[lang == Lang::En ? 1 : 0];
  }
  // An outcome with no row still shows, under its raw name, and the copy does not depend on the
  // view passed in.
  return std::string(outcome);
}

}  // namespace pelmo::line
