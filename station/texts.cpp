#include "station/texts.h"

namespace pelmo::station {

const char* TextPattern(TextId id) {
  switch (id) {
    case TextId::Verbatim: return "%1";
    case TextId::LoaderStart: return "烧录:%1...";
    case TextId::LoaderFailed: return "烧录失败";
    case TextId::LoaderTimedOut: return "超时,烧录未成功";
    case TextId::Retry: return "重试[%1]";
    case TextId::BurnFailed: return "本次烧录失败，请重试";
    case TextId::BurnInterrupted: return "烧录被中断";
    case TextId::NoHexSelected: return "没有选中HEX文件";
    case TextId::SerialOutOfRange: return "请输入一个 100000 至 999999 之间的整数。";
    case TextId::NoValidId: return "没有生成正确的ID信息，请重试或联系芯片厂家";
    case TextId::ChipIdLine: return "CHIP ID:%1";
    case TextId::SerialLine: return "序列号:%1";
    case TextId::ErrorCode: return "错误代码:%1";
    case TextId::IdImageWritten: return "dst_foo.hex 已经生成";
    case TextId::Verified: return "验证烧录的hex:已烧录!!!!";
    case TextId::NotVerified: return "验证烧录的hex:疑似未烧录,请重试，或手工执行flashloader.exe";
    case TextId::Mismatch: return "校验不一致:%1 %2";
    case TextId::ReplyError: return "返回信息错误";
    case TextId::NoDownloadAddress: return "没有下载地址:%1";
    case TextId::DownloadFailed: return "下载失败:%1";
    case TextId::BadProductName: return "产品名无效:%1";
    case TextId::ProductDownloadFailed: return "产品HEX文件下载失败:%1";
    case TextId::OpenFileFailed: return "打开文件失败:%1";
    case TextId::FormatWrongCaption: return "格式不对";
    case TextId::ChipReadFailed: return "读取芯片ID失败:%1";
    case TextId::ChipCaseNoDriver: return "无法加载驱动";
    case TextId::ChipCaseNotOpen: return "调试器未打开";
    case TextId::ChipCaseReadError: return "读取错误 %1";
    case TextId::ChipCaseInvalid: return "芯片ID无效";
    case TextId::ChipCaseNoProbe: return "未找到调试器 %1";
    case TextId::HexInvalid: return "HEX文件无效:%1 %2";
    case TextId::ParametersInvalid: return "验配参数无效，请重新导入参数文件";
    case TextId::TemplateNoMarker: return "ID模板缺少标记行:%1";
    case TextId::FolderInUse: return "另一个工作站程序正在使用此文件夹:%1";
    case TextId::RecordUnavailable: return "生产记录无法写入:%1 %2";
    case TextId::SerialUsedOnChip: return "序列号%1已用于芯片%2";
    case TextId::ChipBurnedBefore: return "该芯片已于%1烧录，序列号%2";
    case TextId::InterruptedBurnsMarked: return "上次未完成的烧录已记录为中断:%1 条";
  }
  return "";
}

std::string FillPattern(const std::string& pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (pattern[i] == '%' && next >= '1' && next <= '9') {
      const auto n = static_cast<std::size_t>(next - '1');
      if (n < args.size()) out += args[n];
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

std::string Render(const OperatorText& text) { return FillPattern(TextPattern(text.id), text.args); }

const std::vector<TextId>& AllTexts() {
  static const std::vector<TextId> all = [] {
    std::vector<TextId> ids;
    for (int i = 0; i <= static_cast<int>(TextId::ChipCaseNoProbe); ++i) ids.push_back(static_cast<TextId>(i));
    return ids;
  }();
  return all;
}

}  // namespace pelmo::station
