/*
 * Holds the literals behind the window's captions, labels, status lines, dialogs and record
 * columns as constants, with no logic of its own. `QT_TRANSLATE_NOOP` yields its second argument
 * unchanged at compile time, so each constant is plain source-language text until it is passed
 * through a lookup at run time. Qt finds a translation by context and source text together, so
 * editing a literal detaches it from its existing translation until the translation files are
 * updated as well. The numbered placeholders are a contract with the code that fills them: their
 * numbers and meaning have to stay the same here, at the caller and in every translation.
 */
#pragma once

// The window's own texts (UTF-8), in one place so that every control and box uses the same bytes.
// QT_TRANSLATE_NOOP marks them for the translation tools; `Tr` (translation.h) shows them in the
// window's language. File names stay as they are.

#include <QtGlobal>

namespace pelmo::app::text {

// The context is written out as a literal in each macro because the translation tools read the
// source text and do not evaluate constants. It has to stay equal to `kWindowContext`.
inline constexpr const char* kMainCaption = QT_TRANSLATE_NOOP("Window", "Q58批量烧录软件");
inline constexpr const char* kLoginCaption = QT_TRANSLATE_NOOP("Window", "登录");
inline constexpr const char* kAboutCaption = QT_TRANSLATE_NOOP("Window", "关于 pelmo_2");
/// Followed by the program's version.
inline constexpr const char* kAboutVersion = QT_TRANSLATE_NOOP("Window", "pelmo_2，版本 ");
// In Qt menu and button texts, & marks the next letter as the keyboard mnemonic, here A. A
// translation needs its own & to keep one.
inline constexpr const char* kAboutCommand = QT_TRANSLATE_NOOP("Window", "关于 pelmo_2(&A)...");
inline constexpr const char* kRecordsCommand = QT_TRANSLATE_NOOP("Window", "生产记录...");
inline constexpr const char* kOk = QT_TRANSLATE_NOOP("Window", "确定");

// The three welcome lines are separate translation entries, so a translation has to break its
// sentences at the same places.
inline constexpr const char* kWelcome1 = QT_TRANSLATE_NOOP("Window", "欢迎使用批量生产烧录软件,登录后选择产品型号,点一键烧录");
inline constexpr const char* kWelcome2 = QT_TRANSLATE_NOOP("Window", "本程序先烧录HEX文件，然后烧录序列号和出厂验配参数等信息");
inline constexpr const char* kWelcome3 = QT_TRANSLATE_NOOP("Window", "最后验证烧录数据是否正确");

inline constexpr const char* kBurnButton = QT_TRANSLATE_NOOP("Window", "一键烧录");
// Same context and same source text as `kLoginCaption`, so both share a single translation entry
// and cannot be translated differently without a disambiguation.
inline constexpr const char* kLoginButton = QT_TRANSLATE_NOOP("Window", "登录");
// Not marked, so the translation tools do not collect it.
inline constexpr const char* kTestButton = "TEST";
// The label promises six digits and a step of one, so a change to either rule in the station has
// to be made here too.
inline constexpr const char* kSerialLabel = QT_TRANSLATE_NOOP("Window", "6位序列号(自动加1):");
inline constexpr const char* kUserLabel = QT_TRANSLATE_NOOP("Window", "用户名:");
inline constexpr const char* kPasswordLabel = QT_TRANSLATE_NOOP("Window", "密码:");
inline constexpr const char* kModelLabel = QT_TRANSLATE_NOOP("Window", "产品型号:");
inline constexpr const char* kParametersCheck = QT_TRANSLATE_NOOP("Window", "同时烧录验配参数");
inline constexpr const char* kImportButton = QT_TRANSLATE_NOOP("Window", "导入参数...");

// Without the colon these are different source texts from `kUserLabel` and `kPasswordLabel`, and
// need translations of their own.
inline constexpr const char* kLoginUserLabel = QT_TRANSLATE_NOOP("Window", "用户名");
inline constexpr const char* kLoginPasswordLabel = QT_TRANSLATE_NOOP("Window", "密码");
inline constexpr const char* kGuestButton = QT_TRANSLATE_NOOP("Window", "以访客登录");

inline constexpr const char* kNotAnInteger = QT_TRANSLATE_NOOP("Window", "请输入一个整数。");
// The text says only that something went wrong; the cause is in the constant's name, not in what
// the operator reads.
inline constexpr const char* kNoWorkingDir = QT_TRANSLATE_NOOP("Window", "出错了");
inline constexpr const char* kParameterFileName = "Q57parameters.txt";
// In Qt's file filter syntax the part in parentheses is the pattern that gets matched. A
// translation may change the words before it but has to keep (*.txt).
inline constexpr const char* kParameterFilter = QT_TRANSLATE_NOOP("Window", "文件 (*.txt)");

// The about box's second line.
inline constexpr const char* kAboutSecondLine = QT_TRANSLATE_NOOP("Window", "Q58 批量生产烧录工作站");

// The status line under the log list.
inline constexpr const char* kStatusReady = QT_TRANSLATE_NOOP("Window", "就绪");
inline constexpr const char* kStatusLogin = QT_TRANSLATE_NOOP("Window", "正在登录并下载产品文件");
inline constexpr const char* kStatusImport = QT_TRANSLATE_NOOP("Window", "正在导入参数");
inline constexpr const char* kStatusTest = QT_TRANSLATE_NOOP("Window", "正在执行测试命令");
inline constexpr const char* kStatusBurnStart = QT_TRANSLATE_NOOP("Window", "开始烧录");
inline constexpr const char* kStatusReadingChip = QT_TRANSLATE_NOOP("Window", "读取芯片ID");
inline constexpr const char* kStatusRequestingId = QT_TRANSLATE_NOOP("Window", "向服务器请求ID");
inline constexpr const char* kStatusWritingImage = QT_TRANSLATE_NOOP("Window", "生成ID镜像");
// Image number and image count, a text for the image, then try number and the limit of tries. With
// 2, 3, foo.hex, 1 and 3 it reads 烧录镜像 2/3：foo.hex（第 1/3 次）.
inline constexpr const char* kStatusFlashing = QT_TRANSLATE_NOOP("Window", "烧录镜像 %1/%2：%3（第 %4/%5 次）");
// The seconds come first, so every later placeholder is one higher than its counterpart in
// `kStatusFlashing`: the image number is %2 here and %1 there.
inline constexpr const char* kStatusPausing = QT_TRANSLATE_NOOP("Window", "%1 秒后重试镜像 %2/%3：%4（第 %5/%6 次）");
// The short forms have fewer placeholders than the full ones. `QString::arg` warns when no
// placeholder is left, so they cannot be filled with the full argument list.
inline constexpr const char* kStatusFlashingShort = QT_TRANSLATE_NOOP("Window", "烧录镜像 %1/%2");
inline constexpr const char* kStatusPausingShort = QT_TRANSLATE_NOOP("Window", "%1 秒后重试");
inline constexpr const char* kStatusVerifying = QT_TRANSLATE_NOOP("Window", "验证烧录数据");
inline constexpr const char* kStatusVerified = QT_TRANSLATE_NOOP("Window", "烧录完成，验证通过");
inline constexpr const char* kStatusNotVerified = QT_TRANSLATE_NOOP("Window", "烧录完成，验证未通过");
inline constexpr const char* kStatusFailed = QT_TRANSLATE_NOOP("Window", "烧录未完成");
// %1 takes a complete status text that is already translated. Filling both placeholders in one
// `arg` call keeps a percent sign inside that text from being taken for a placeholder.
inline constexpr const char* kStatusElapsed = QT_TRANSLATE_NOOP("Window", "%1 · 用时 %2");
inline constexpr const char* kStatusClosing = QT_TRANSLATE_NOOP("Window", "当前操作结束后关闭窗口 · %1");

// A lane's panel (a station with several probes); the lane's title also leads its log lines.
inline constexpr const char* kLaneTitle = QT_TRANSLATE_NOOP("Window", "通道 %1");
inline constexpr const char* kLaneProbe = QT_TRANSLATE_NOOP("Window", "调试器 %1");
// Takes no argument, unlike `kLaneProbe`, so the caller has to choose between the two instead of
// passing an empty probe number.
inline constexpr const char* kLaneDefaultProbe = QT_TRANSLATE_NOOP("Window", "默认调试器");
inline constexpr const char* kLaneChip = QT_TRANSLATE_NOOP("Window", "芯片ID：%1");
inline constexpr const char* kLaneSerial = QT_TRANSLATE_NOOP("Window", "序列号：%1");
inline constexpr const char* kLaneBurning = QT_TRANSLATE_NOOP("Window", "烧录中");
// The status line while lanes burn and no handler runs.
inline constexpr const char* kStatusLanesBurning = QT_TRANSLATE_NOOP("Window", "%1 个通道烧录中");

// Under the status line: this station's burns of the day.
inline constexpr const char* kTodayCounts = QT_TRANSLATE_NOOP("Window", "今日本工位：验证通过 %1，验证未通过 %2，失败 %3");
// A text of its own keeps an unreadable record distinct from a day whose three counts are all 0.
inline constexpr const char* kTodayCountsUnreadable = QT_TRANSLATE_NOOP("Window", "今日本工位：生产记录无法读取");

// The production record's dialog.
inline constexpr const char* kRecordsCaption = QT_TRANSLATE_NOOP("Window", "生产记录");
inline constexpr const char* kRecordsFilterLabel = QT_TRANSLATE_NOOP("Window", "筛选:");
// The quoted words are examples of what to type, so they have to follow what the filter accepts,
// not the wording of the `kOutcome` texts.
inline constexpr const char* kRecordsFilterHint =
    QT_TRANSLATE_NOOP("Window", "序列号、芯片ID、通道（通道 2）或结果（通过、未验证、失败）");
inline constexpr const char* kRecordsExport = QT_TRANSLATE_NOOP("Window", "导出CSV...");
inline constexpr const char* kRecordsClose = QT_TRANSLATE_NOOP("Window", "关闭");
inline constexpr const char* kRecordsPrintLabel = QT_TRANSLATE_NOOP("Window", "打印标签");
inline constexpr const char* kRecordsCsvFileName = "pelmo-records.csv";
inline constexpr const char* kRecordsCsvFilter = QT_TRANSLATE_NOOP("Window", "CSV 文件 (*.csv)");
inline constexpr const char* kRecordsCannotOpen = QT_TRANSLATE_NOOP("Window", "无法打开生产记录：%1");
inline constexpr const char* kRecordsCannotRead = QT_TRANSLATE_NOOP("Window", "无法读取生产记录：%1");
// Here %1 is the file and %2 the reason, while in the two texts above %1 is the reason.
inline constexpr const char* kRecordsCannotWrite = QT_TRANSLATE_NOOP("Window", "无法写入文件 %1：%2");

inline constexpr const char* kColumnTime = QT_TRANSLATE_NOOP("Window", "时间");
inline constexpr const char* kColumnStation = QT_TRANSLATE_NOOP("Window", "工位");
inline constexpr const char* kColumnOperator = QT_TRANSLATE_NOOP("Window", "操作员");
inline constexpr const char* kColumnModel = QT_TRANSLATE_NOOP("Window", "型号");
inline constexpr const char* kColumnChipId = QT_TRANSLATE_NOOP("Window", "芯片ID");
inline constexpr const char* kColumnSerial = QT_TRANSLATE_NOOP("Window", "序列号");
inline constexpr const char* kColumnEncodedId = QT_TRANSLATE_NOOP("Window", "编码ID");
inline constexpr const char* kColumnOutcome = QT_TRANSLATE_NOOP("Window", "结果");
inline constexpr const char* kColumnAttempts = QT_TRANSLATE_NOOP("Window", "烧录次数");
inline constexpr const char* kColumnLane = QT_TRANSLATE_NOOP("Window", "通道");
inline constexpr const char* kColumnProbe = QT_TRANSLATE_NOOP("Window", "调试器");
inline constexpr const char* kColumnReason = QT_TRANSLATE_NOOP("Window", "原因");

// The day's production in the record view.
inline constexpr const char* kDayProductionTitle = QT_TRANSLATE_NOOP("Window", "今日产量");
inline constexpr const char* kDayProductionUnreadable = QT_TRANSLATE_NOOP("Window", "今日产量：生产记录无法读取");
inline constexpr const char* kDayProductionFailed = QT_TRANSLATE_NOOP("Window", "失败");
inline constexpr const char* kDayProductionYield = QT_TRANSLATE_NOOP("Window", "一次通过率");

// The wording for the result of a single burn. `kOutcomeFlashFailed` and `kOutcomeIdFailed` tell
// apart two cases that a plain 失败 would merge.
inline constexpr const char* kOutcomeInProgress = QT_TRANSLATE_NOOP("Window", "进行中");
inline constexpr const char* kOutcomeVerified = QT_TRANSLATE_NOOP("Window", "验证通过");
inline constexpr const char* kOutcomeNotVerified = QT_TRANSLATE_NOOP("Window", "验证未通过");
inline constexpr const char* kOutcomeFlashFailed = QT_TRANSLATE_NOOP("Window", "烧录失败");
inline constexpr const char* kOutcomeIdFailed = QT_TRANSLATE_NOOP("Window", "ID失败");
inline constexpr const char* kOutcomeRefused = QT_TRANSLATE_NOOP("Window", "已拒绝");
inline constexpr const char* kOutcomeInterrupted = QT_TRANSLATE_NOOP("Window", "已中断");

}  // namespace pelmo::app::text

