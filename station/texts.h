#pragma once

#include <string>
#include <vector>

namespace pelmo::station {

/// Every text the station shows an operator: log lines, box texts and box captions. Each entry
/// has a fixed pattern with placeholders "%1", "%2" for its arguments; `Render` gives today's
/// Chinese text, a front end may render the same entry in another language.
enum class TextId {
  Verbatim,              ///< %1 as it is (a block's own text in its box)
  LoaderStart,           ///< "烧录:%1..."
  LoaderFailed,          ///< "烧录失败"
  LoaderTimedOut,        ///< "超时,烧录未成功"
  Retry,                 ///< "重试[%1]"
  BurnFailed,            ///< "本次烧录失败，请重试"
  BurnInterrupted,       ///< "烧录被中断"
  NoHexSelected,         ///< "没有选中HEX文件"
  SerialOutOfRange,      ///< "请输入一个 100000 至 999999 之间的整数。"
  NoValidId,             ///< "没有生成正确的ID信息，请重试或联系芯片厂家"
  ChipIdLine,            ///< "CHIP ID:%1"
  SerialLine,            ///< "序列号:%1"
  ErrorCode,             ///< "错误代码:%1"
  IdImageWritten,        ///< "dst_foo.hex 已经生成"
  Verified,              ///< "验证烧录的hex:已烧录!!!!"
  NotVerified,           ///< "验证烧录的hex:疑似未烧录,请重试，或手工执行flashloader.exe"
  Mismatch,              ///< "校验不一致:%1 %2" (image name, "0x%08X" address)
  ReplyError,            ///< "返回信息错误"
  NoDownloadAddress,     ///< "没有下载地址:%1"
  DownloadFailed,        ///< "下载失败:%1"
  BadProductName,        ///< "产品名无效:%1"
  ProductDownloadFailed, ///< "产品HEX文件下载失败:%1"
  OpenFileFailed,        ///< "打开文件失败:%1"
  FormatWrongCaption,    ///< "格式不对"
  ChipReadFailed,        ///< "读取芯片ID失败:%1" (one of the cases below)
  ChipCaseNoDriver,      ///< "无法加载驱动"
  ChipCaseNotOpen,       ///< "调试器未打开"
  ChipCaseReadError,     ///< "读取错误 %1"
  ChipCaseInvalid,       ///< "芯片ID无效"
  ChipCaseNoProbe,       ///< "未找到调试器 %1" (a lane's probe serial number: not attached, or not selectable)
  HexInvalid,            ///< "HEX文件无效:%1 %2"
  ParametersInvalid,     ///< "验配参数无效，请重新导入参数文件"
  TemplateNoMarker,      ///< "ID模板缺少标记行:%1"
  FolderInUse,           ///< "另一个工作站程序正在使用此文件夹:%1"
  RecordUnavailable,     ///< "生产记录无法写入:%1 %2" (file, reason)
  RecordTooNew,          ///< "生产记录版本过新:%1，本程序支持%2" (the record's version, this program's)
  SerialUsedOnChip,      ///< "序列号%1已用于芯片%2"
  ChipBurnedBefore,      ///< "该芯片已于%1烧录，序列号%2"
  InterruptedBurnsMarked,///< "上次未完成的烧录已记录为中断:%1 条"
  // The result of a burn at a glance: a headline, then the serial or the reason in words.
  ResultVerified,        ///< "通过"
  ResultNotVerified,     ///< "未验证"
  ResultFailed,          ///< "失败"
  ReasonNoModel,         ///< "未选择产品型号"
  ReasonSerialOutOfRange,///< "序列号超出范围"
  ReasonSerialUsed,      ///< "序列号%1已用于其他芯片"
  ReasonRecord,          ///< "生产记录无法写入"
  ReasonDownload,        ///< "%1 下载失败"
  ReasonNoParameters,    ///< "没有验配参数镜像，请导入参数文件"
  ReasonImageInvalid,    ///< "%1 无效"
  ReasonChip,            ///< "读取芯片ID失败"
  ReasonNoId,            ///< "服务器未给出ID"
  ReasonIdImage,         ///< "ID镜像无法生成"
  ReasonFlashThrice,     ///< "%1 烧录三次均失败"
  ReasonFlashTimes,      ///< "%1 烧录%2次均失败"
  ReasonIdMismatch,      ///< "读回的ID不一致"
  ReasonImageMismatch,   ///< "%1 读回数据不一致"
  ReasonNoReadBack,      ///< "无法读回数据"
  SerialReassigned,      ///< "序列号%1已分配给芯片%2，改用%3" (the proposed serial is bound to another chip)
  SerialBoundElsewhere,  ///< "序列号%1已分配给芯片%2，请使用%3" (a typed serial bound to another chip)
  ChipChanged,           ///< "芯片ID不一致:%1 %2" (the chip at the start, the chip at the end)
  ChipBusyOnLane,        ///< "芯片%1正在通道%2烧录"
  ChipBusyOnStation,     ///< "芯片%1正在工作站%2的通道%3烧录" (chip, the other station's name, its lane)
  // The UDI label of a verified unit.
  LabelPrinted,          ///< "标签已打印:%1" (the element string)
  LabelPrintFailed,      ///< "标签打印失败:%1" (the reason)
  LabelNoModel,          ///< "型号%1没有标签设置,不打印标签"
  ServerUnreachable,     ///< "无法连接服务器:%1 %2" (base URL, one of the cases below)
  LinkCaseRefused,       ///< "连接被拒绝"
  LinkCaseTimedOut,      ///< "连接超时"
  LinkCaseNameNotFound,  ///< "找不到服务器名称"
  LinkCaseCertificate,   ///< "证书不受信任"
  LinkCaseHttpStatus,    ///< "HTTP状态%1"
  ProbeNotConnected,     ///< "调试器未连接:%1" (the driver's reason)
  // A data folder shared by a group of operators.
  DataFolderLink,        ///< "数据文件夹中有链接:%1" (the link's path)
  LogInvalid,            ///< "日志文件无效:%1" (the loader log's path)
  FileNotWritten,        ///< "文件无法写入:%1 %2" (file, reason)
  FreeSpaceLeft,         ///< "该磁盘剩余空间:%1" (the free space of the file's file system, e.g. "0 B")
  DataFolderNotWritable, ///< "数据文件夹无法写入:%1 %2" (folder, reason)
  RecordReconnecting,    ///< "生产记录连接中断，正在重连...%1秒" (seconds waited so far)
  SerialsUsedUp,         ///< "序列号已用完(%1)" (the last serial of the range)
  JournalLost,           ///< "生产记录日志文件丢失或损坏:%1 %2" (the journal, its units: chip serial encoded ID; ...)
  JournalRowRefused,     ///< "生产记录日志中的记录未发送:%1 %2" (the burn's uuid, why)
  UnitNotWritten,        ///< "此设备的记录无法保存，请记下:%1" (chip serial encoded ID; the next press waits for it)
  ConfirmReserialise,    ///< "该芯片已带序列号%1，确定改为%2?" (the serial it carries, the one typed)
  ChipKeepsSerial,       ///< "该芯片已于%1烧录，序列号%2，沿用%2" (when, the serial it carries and takes again)
  EncodedIdDiffers,      ///< "编码ID与记录不一致:%1 %2" (the recorded encoded ID, the server's answer now)
  ReasonChipHasSerial,   ///< "该芯片已带序列号%1"
  RecordUnconfirmed,     ///< "生产记录备用服务器未确认:%1" (the reason)
  // Why, and what to do next: a second line after a text above.
  TwoLines,              ///< "%1\n%2" (two parts, one a line)
  ServerAnswered,        ///< "服务器回答:%1" (the answer's first line, cleaned)
  ServerAnsweredNothing, ///< "服务器没有回答任何内容"
  ServerWrongCredentials,///< "服务器回答:%1，用户名或密码错误"
  ServerNoProducts,      ///< "服务器回答:%1，该账号没有可下载的产品"
  RefusedSession,        ///< "服务器拒绝:用户%1无效，请重新登录" (the user name sent)
  RefusedChipId,         ///< "服务器拒绝:芯片ID无效(%1)，请检查调试器与芯片的连接" (the chip-ID text sent)
  RefusedSerialFormat,   ///< "服务器拒绝:序列号%1格式无效"
  RefusedSerialTaken,    ///< "服务器拒绝:序列号%1已分配给另一芯片"
  NextSerialWillBe,      ///< "下次将使用序列号%1"
  ProbeDriverNotLoaded,  ///< "无法加载调试器驱动:%1 %2" (the driver file, the reason)
  JoinGroupToWrite,      ///< "只有%1组的用户可以写入，加入该组后须重新登录" (the folder's group)
  NoSettingsFile,        ///< "未找到设置文件%1，使用默认设置" (the file looked for)
  kTextCount             ///< not a text: the number of entries
};

/// One operator text: an entry of the table and its arguments. An argument that is itself an
/// entry of the table goes into `parts`, so that it is rendered in the same language; parts
/// follow the plain arguments ("%1" ... for `args`, then the next numbers for `parts`).
struct OperatorText {
  TextId id = TextId::Verbatim;
  std::vector<std::string> args;
  std::vector<OperatorText> parts{};
};

/// The pattern of an entry, with its placeholders.
[[nodiscard]] const char* TextPattern(TextId id);

/// Fills a pattern's "%1" ... "%9" with the arguments, each read once.
[[nodiscard]] std::string FillPattern(const std::string& pattern, const std::vector<std::string>& args);

/// The station's own (Chinese) text of an entry.
[[nodiscard]] std::string Render(const OperatorText& text);

/// Every entry of the table, for front ends that translate them.
[[nodiscard]] const std::vector<TextId>& AllTexts();

}  // namespace pelmo::station
