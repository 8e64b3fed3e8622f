#pragma once

// The window's own texts (UTF-8), in one place so that every control and box uses the same bytes.

namespace pelmo::app::text {

inline constexpr const char* kMainCaption = "Q58批量烧录软件";
inline constexpr const char* kLoginCaption = "登录";
inline constexpr const char* kAboutCaption = "关于 pelmo_2";
/// Followed by the program's version.
inline constexpr const char* kAboutVersion = "pelmo_2，版本 ";
inline constexpr const char* kAboutCommand = "关于 pelmo_2(&A)...";
inline constexpr const char* kRecordsCommand = "生产记录...";
inline constexpr const char* kOk = "确定";

inline constexpr const char* kWelcome1 = "欢迎使用批量生产烧录软件,登录后选择产品型号,点一键烧录";
inline constexpr const char* kWelcome2 = "本程序先烧录HEX文件，然后烧录序列号和出厂验配参数等信息";
inline constexpr const char* kWelcome3 = "最后验证烧录数据是否正确";

inline constexpr const char* kBurnButton = "一键烧录";
inline constexpr const char* kLoginButton = "登录";
inline constexpr const char* kTestButton = "TEST";
inline constexpr const char* kSerialLabel = "6位序列号(自动加1):";
inline constexpr const char* kUserLabel = "用户名:";
inline constexpr const char* kPasswordLabel = "密码:";
inline constexpr const char* kModelLabel = "产品型号:";
inline constexpr const char* kParametersCheck = "同时烧录验配参数";
inline constexpr const char* kImportButton = "导入参数...";

inline constexpr const char* kLoginUserLabel = "用户名";
inline constexpr const char* kLoginPasswordLabel = "密码";
inline constexpr const char* kGuestButton = "以访客登录";

inline constexpr const char* kNotAnInteger = "请输入一个整数。";
inline constexpr const char* kNoWorkingDir = "出错了";
inline constexpr const char* kParameterFileName = "Q57parameters.txt";
inline constexpr const char* kParameterFilter = "文件 (*.txt)";

// The about box's second line.
inline constexpr const char* kAboutSecondLine = "Q58 批量生产烧录工作站";

// The status line under the log list.
inline constexpr const char* kStatusReady = "就绪";
inline constexpr const char* kStatusLogin = "正在登录并下载产品文件";
inline constexpr const char* kStatusImport = "正在导入参数";
inline constexpr const char* kStatusTest = "正在执行测试命令";
inline constexpr const char* kStatusBurnStart = "开始烧录";
inline constexpr const char* kStatusReadingChip = "读取芯片ID";
inline constexpr const char* kStatusRequestingId = "向服务器请求ID";
inline constexpr const char* kStatusWritingImage = "生成ID镜像";
inline constexpr const char* kStatusFlashing = "烧录镜像 %1/%2：%3（第 %4/%5 次）";
inline constexpr const char* kStatusPausing = "%1 秒后重试镜像 %2/%3：%4（第 %5/%6 次）";
inline constexpr const char* kStatusVerifying = "验证烧录数据";
inline constexpr const char* kStatusVerified = "烧录完成，验证通过";
inline constexpr const char* kStatusNotVerified = "烧录完成，验证未通过";
inline constexpr const char* kStatusFailed = "烧录未完成";
inline constexpr const char* kStatusElapsed = "%1 · 用时 %2";
inline constexpr const char* kStatusClosing = "当前操作结束后关闭窗口 · %1";

// Under the status line: this station's burns of the day.
inline constexpr const char* kTodayCounts = "今日本工位：验证通过 %1，验证未通过 %2，失败 %3";
inline constexpr const char* kTodayCountsUnreadable = "今日本工位：生产记录无法读取";

// The production record's dialog.
inline constexpr const char* kRecordsCaption = "生产记录";
inline constexpr const char* kRecordsFilterLabel = "筛选:";
inline constexpr const char* kRecordsFilterHint = "序列号（数字）或芯片ID（十六进制）";
inline constexpr const char* kRecordsExport = "导出CSV...";
inline constexpr const char* kRecordsClose = "关闭";
inline constexpr const char* kRecordsCsvFileName = "pelmo-records.csv";
inline constexpr const char* kRecordsCsvFilter = "CSV 文件 (*.csv)";
inline constexpr const char* kRecordsCannotOpen = "无法打开生产记录：%1";
inline constexpr const char* kRecordsCannotRead = "无法读取生产记录：%1";
inline constexpr const char* kRecordsCannotWrite = "无法写入文件 %1：%2";

inline constexpr const char* kColumnTime = "时间";
inline constexpr const char* kColumnStation = "工位";
inline constexpr const char* kColumnOperator = "操作员";
inline constexpr const char* kColumnModel = "型号";
inline constexpr const char* kColumnChipId = "芯片ID";
inline constexpr const char* kColumnSerial = "序列号";
inline constexpr const char* kColumnEncodedId = "编码ID";
inline constexpr const char* kColumnOutcome = "结果";
inline constexpr const char* kColumnAttempts = "烧录次数";

inline constexpr const char* kOutcomeInProgress = "进行中";
inline constexpr const char* kOutcomeVerified = "验证通过";
inline constexpr const char* kOutcomeNotVerified = "验证未通过";
inline constexpr const char* kOutcomeFlashFailed = "烧录失败";
inline constexpr const char* kOutcomeIdFailed = "ID失败";
inline constexpr const char* kOutcomeRefused = "已拒绝";
inline constexpr const char* kOutcomeInterrupted = "已中断";

}  // namespace pelmo::app::text

