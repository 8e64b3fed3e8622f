/*
 * Turns a text id and its arguments into the sentence an operator reads. A lookup maps each id to
 * a fixed pattern with numbered markers, and rendering puts the arguments into those markers,
 * first rendering nested texts so that they can serve as arguments themselves. The patterns are
 * string literals and the only shared state is a list of ids built on first use, so there is no
 * set-up call to make first.
 */
#include "station/texts.h"

// The patterns are the source texts of the window's translations: PELMO_TEXT marks each one
// for the translation tools (scripts/update-translations), PELMO_TEXT_CONTEXT names their
// context. Both leave the code as it is.
#define PELMO_TEXT_CONTEXT(context)
#define PELMO_TEXT(pattern) pattern

namespace pelmo::station {

// Gives the patterns a scope that the context macro can name; it holds no data and is never
// instantiated here.
struct TextTable {
  PELMO_TEXT_CONTEXT(TextTable)
  static const char* Pattern(TextId id);
};

// The returned pointer refers to a string literal, so it stays valid for the whole run and must
// not be freed. It is never null: an id without a pattern gives "".
const char* TextPattern(TextId id) { return TextTable::Pattern(id); }

const char* TextTable::Pattern(TextId id) {
  // There is no default label, so a compiler that checks switches over enums can report an id
  // added without a pattern.
  switch (id) {
    // Passes its argument through unchanged. Inserted text is not scanned again, so a "%1" inside
    // the argument stays as it is.
    case TextId::Verbatim: return PELMO_TEXT("%1");
    case TextId::LoaderStart: return PELMO_TEXT("烧录:%1...");
    case TextId::LoaderFailed: return PELMO_TEXT("烧录失败");
    case TextId::LoaderTimedOut: return PELMO_TEXT("超时,烧录未成功");
    case TextId::Retry: return PELMO_TEXT("重试[%1]");
    case TextId::BurnFailed: return PELMO_TEXT("本次烧录失败，请重试");
    case TextId::BurnInterrupted: return PELMO_TEXT("烧录被中断");
    case TextId::NoHexSelected: return PELMO_TEXT("没有选中HEX文件");
    // The bounds are part of the text and there is no marker, so arguments cannot change them; a
    // different range needs a different pattern.
    case TextId::SerialOutOfRange: return PELMO_TEXT("请输入一个 100000 至 999999 之间的整数。");
    case TextId::NoValidId: return PELMO_TEXT("没有生成正确的ID信息，请重试或联系芯片厂家");
    case TextId::ChipIdLine: return PELMO_TEXT("CHIP ID:%1");
    case TextId::SerialLine: return PELMO_TEXT("序列号:%1");
    case TextId::ErrorCode: return PELMO_TEXT("错误代码:%1");
    case TextId::IdImageWritten: return PELMO_TEXT("dst_foo.hex 已经生成");
    case TextId::Verified: return PELMO_TEXT("验证烧录的hex:已烧录!!!!");
    case TextId::NotVerified: return PELMO_TEXT("验证烧录的hex:疑似未烧录,请重试，或手工执行flashloader.exe");
    case TextId::Mismatch: return PELMO_TEXT("校验不一致:%1 %2");
    case TextId::ReplyError: return PELMO_TEXT("返回信息错误");
    case TextId::NoDownloadAddress: return PELMO_TEXT("没有下载地址:%1");
    case TextId::DownloadFailed: return PELMO_TEXT("下载失败:%1");
    case TextId::BadProductName: return PELMO_TEXT("产品名无效:%1");
    case TextId::ProductDownloadFailed: return PELMO_TEXT("产品HEX文件下载失败:%1");
    case TextId::OpenFileFailed: return PELMO_TEXT("打开文件失败:%1");
    case TextId::FormatWrongCaption: return PELMO_TEXT("格式不对");
    case TextId::ChipReadFailed: return PELMO_TEXT("读取芯片ID失败:%1");
    case TextId::ChipCaseNoDriver: return PELMO_TEXT("无法加载驱动");
    case TextId::ChipCaseNotOpen: return PELMO_TEXT("调试器未打开");
    case TextId::ChipCaseReadError: return PELMO_TEXT("读取错误 %1");
    case TextId::ChipCaseInvalid: return PELMO_TEXT("芯片ID无效");
    case TextId::ChipCaseNoProbe: return PELMO_TEXT("未找到调试器 %1");
    case TextId::HexInvalid: return PELMO_TEXT("HEX文件无效:%1 %2");
    case TextId::ParametersInvalid: return PELMO_TEXT("验配参数无效，请重新导入参数文件");
    case TextId::TemplateNoMarker: return PELMO_TEXT("ID模板缺少标记行:%1");
    case TextId::FolderInUse: return PELMO_TEXT("另一个工作站程序正在使用此文件夹:%1");
    case TextId::RecordUnavailable: return PELMO_TEXT("生产记录无法写入:%1 %2");
    case TextId::RecordTooNew: return PELMO_TEXT("生产记录版本过新:%1，本程序支持%2");
    case TextId::SerialUsedOnChip: return PELMO_TEXT("序列号%1已用于芯片%2");
    case TextId::ChipBurnedBefore: return PELMO_TEXT("该芯片已于%1烧录，序列号%2");
    case TextId::InterruptedBurnsMarked: return PELMO_TEXT("上次未完成的烧录已记录为中断:%1 条");
    case TextId::ResultVerified: return PELMO_TEXT("通过");
    case TextId::ResultNotVerified: return PELMO_TEXT("未验证");
    case TextId::ResultFailed: return PELMO_TEXT("失败");
    case TextId::ReasonNoModel: return PELMO_TEXT("未选择产品型号");
    case TextId::ReasonSerialOutOfRange: return PELMO_TEXT("序列号超出范围");
    case TextId::ReasonSerialUsed: return PELMO_TEXT("序列号%1已用于其他芯片");
    case TextId::ReasonRecord: return PELMO_TEXT("生产记录无法写入");
    case TextId::ReasonDownload: return PELMO_TEXT("%1 下载失败");
    case TextId::ReasonNoParameters: return PELMO_TEXT("没有验配参数镜像，请导入参数文件");
    case TextId::ReasonImageInvalid: return PELMO_TEXT("%1 无效");
    case TextId::ReasonChip: return PELMO_TEXT("读取芯片ID失败");
    case TextId::ReasonNoId: return PELMO_TEXT("服务器未给出ID");
    case TextId::ReasonIdImage: return PELMO_TEXT("ID镜像无法生成");
    case TextId::ReasonFlashThrice: return PELMO_TEXT("%1 烧录三次均失败");
    case TextId::ReasonFlashTimes: return PELMO_TEXT("%1 烧录%2次均失败");
    case TextId::ReasonIdMismatch: return PELMO_TEXT("读回的ID不一致");
    case TextId::ReasonImageMismatch: return PELMO_TEXT("%1 读回数据不一致");
    case TextId::ReasonNoReadBack: return PELMO_TEXT("无法读回数据");
    case TextId::SerialReassigned: return PELMO_TEXT("序列号%1已分配给芯片%2，改用%3");
    case TextId::SerialBoundElsewhere: return PELMO_TEXT("序列号%1已分配给芯片%2，请使用%3");
    case TextId::ChipChanged: return PELMO_TEXT("芯片ID不一致:%1 %2");
    case TextId::ChipBusyOnLane: return PELMO_TEXT("芯片%1正在通道%2烧录");
    case TextId::ChipBusyOnStation: return PELMO_TEXT("芯片%1正在工作站%2的通道%3烧录");
    case TextId::LabelPrinted: return PELMO_TEXT("标签已打印:%1");
    case TextId::LabelPrintFailed: return PELMO_TEXT("标签打印失败:%1");
    case TextId::LabelNoModel: return PELMO_TEXT("型号%1没有标签设置,不打印标签");
    case TextId::ServerUnreachable: return PELMO_TEXT("无法连接服务器:%1 %2");
    case TextId::LinkCaseRefused: return PELMO_TEXT("连接被拒绝");
    case TextId::LinkCaseTimedOut: return PELMO_TEXT("连接超时");
    case TextId::LinkCaseNameNotFound: return PELMO_TEXT("找不到服务器名称");
    case TextId::LinkCaseCertificate: return PELMO_TEXT("证书不受信任");
    case TextId::LinkCaseHttpStatus: return PELMO_TEXT("HTTP状态%1");
    case TextId::ProbeNotConnected: return PELMO_TEXT("调试器未连接:%1");
    case TextId::DataFolderLink: return PELMO_TEXT("数据文件夹中有链接:%1");
    case TextId::LogInvalid: return PELMO_TEXT("日志文件无效:%1");
    case TextId::FileNotWritten: return PELMO_TEXT("文件无法写入:%1 %2");
    case TextId::FreeSpaceLeft: return PELMO_TEXT("该磁盘剩余空间:%1");
    case TextId::DataFolderNotWritable: return PELMO_TEXT("数据文件夹无法写入:%1 %2");
    // StationRecord passes whole seconds, cut down from milliseconds: a wait of 1500 ms is shown
    // as 1.
    case TextId::RecordReconnecting: return PELMO_TEXT("生产记录连接中断，正在重连...%1秒");
    case TextId::SerialsUsedUp: return PELMO_TEXT("序列号已用完(%1)");
    case TextId::JournalLost: return PELMO_TEXT("生产记录日志文件丢失或损坏:%1 %2");
    case TextId::JournalRowRefused: return PELMO_TEXT("生产记录日志中的记录未发送:%1 %2");
    case TextId::UnitNotWritten: return PELMO_TEXT("此设备的记录无法保存，请记下:%1");
    case TextId::ConfirmReserialise: return PELMO_TEXT("该芯片已带序列号%1，确定改为%2?");
    // The second marker appears twice, and one argument fills both places.
    case TextId::ChipKeepsSerial: return PELMO_TEXT("该芯片已于%1烧录，序列号%2，沿用%2");
    case TextId::EncodedIdDiffers: return PELMO_TEXT("编码ID与记录不一致:%1 %2");
    case TextId::ReasonChipHasSerial: return PELMO_TEXT("该芯片已带序列号%1");
    case TextId::RecordUnconfirmed: return PELMO_TEXT("生产记录备用服务器未确认:%1");
    // Joins two texts with a line break. Given two nested parts and no arguments of its own, the
    // first part becomes %1 and the second %2.
    case TextId::TwoLines: return PELMO_TEXT("%1\n%2");
    case TextId::ServerAnswered: return PELMO_TEXT("服务器回答:%1");
    case TextId::ServerAnsweredNothing: return PELMO_TEXT("服务器没有回答任何内容");
    case TextId::ServerWrongCredentials: return PELMO_TEXT("服务器回答:%1，用户名或密码错误");
    case TextId::ServerNoProducts: return PELMO_TEXT("服务器回答:%1，该账号没有可下载的产品");
    case TextId::RefusedSession: return PELMO_TEXT("服务器拒绝:用户%1无效，请重新登录");
    case TextId::RefusedChipId: return PELMO_TEXT("服务器拒绝:芯片ID无效(%1)，请检查调试器与芯片的连接");
    case TextId::RefusedSerialFormat: return PELMO_TEXT("服务器拒绝:序列号%1格式无效");
    case TextId::RefusedSerialTaken: return PELMO_TEXT("服务器拒绝:序列号%1已分配给另一芯片");
    case TextId::NextSerialWillBe: return PELMO_TEXT("下次将使用序列号%1");
    case TextId::ProbeDriverNotLoaded: return PELMO_TEXT("无法加载调试器驱动:%1 %2");
    case TextId::JoinGroupToWrite: return PELMO_TEXT("只有%1组的用户可以写入，加入该组后须重新登录");
    case TextId::NoSettingsFile: return PELMO_TEXT("未找到设置文件%1，使用默认设置");
    case TextId::kTextCount: break;
  }
  // Reached for the count value and for a number outside the enum. An empty string rather than
  // null matters because Render builds a std::string from the result, which null would make
  // undefined.
  return "";
}

// Copies the pattern byte by byte in one pass, replacing markers %1 to %9. With "%1 %2" and the
// arguments "a" and "b" it gives "a b". Arguments without a marker are ignored.
std::string FillPattern(const std::string& pattern, const std::vector<std::string>& args) {
  std::string out;
  // Only a starting size: long arguments can still make the string grow.
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The '\0' stands in for the byte after the end, so a '%' that closes the pattern is copied as
    // plain text.
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    // Only one digit is read: "%10" is argument 1 followed by a "0". "%0" and "%%" are not markers
    // and are copied as they stand.
    if (pattern[i] == '%' && next >= '1' && next <= '9') {
      // Markers count from 1 and the vector from 0, so "%3" picks index 2.
      const auto n = static_cast<std::size_t>(next - '1');
      // A marker with no matching argument disappears from the output instead of causing an
      // out-of-range read.
      if (n < args.size()) out += args[n];
      // Steps over the digit; the loop's own increment then moves past it, so the digit is not
      // copied as well.
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

// Recursion ends at texts that have no parts, and an error text can thus carry another text as its
// reason.
std::string Render(const OperatorText& text) {
  // A copy, because the rendered parts are added to it while the caller's text stays const.
  std::vector<std::string> args = text.args;
  // Parts are numbered after the plain arguments: with two arguments, the first part fills %3.
  // Adding an argument to a text therefore shifts the markers of its parts.
  for (const OperatorText& part : text.parts) args.push_back(Render(part));
  return FillPattern(TextPattern(text.id), args);
}

// The reference is to a static that lives until the program ends, so callers may keep it.
const std::vector<TextId>& AllTexts() {
  // Built once, on the first call; the language makes other threads arriving at the same time wait
  // until it is complete.
  static const std::vector<TextId> all = [] {
    std::vector<TextId> ids;
    // Relies on the ids running from 0 without gaps and on the count value coming last. An id
    // given an explicit value beyond it would be left out of the list.
    for (int i = 0; i < static_cast<int>(TextId::kTextCount); ++i) ids.push_back(static_cast<TextId>(i));
    return ids;
  }();
  return all;
}

}  // namespace pelmo::station
