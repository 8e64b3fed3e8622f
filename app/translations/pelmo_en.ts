<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>TextTable</name>
    <message>
        <source>%1</source>
        <translation>%1</translation>
    </message>
    <message>
        <source>烧录:%1...</source>
        <translation>Flashing: %1...</translation>
    </message>
    <message>
        <source>烧录失败</source>
        <translation>Flashing failed</translation>
    </message>
    <message>
        <source>超时,烧录未成功</source>
        <translation>Timed out: not flashed</translation>
    </message>
    <message>
        <source>重试[%1]</source>
        <translation>Retry [%1]</translation>
    </message>
    <message>
        <source>本次烧录失败，请重试</source>
        <translation>This burn failed, please try again</translation>
    </message>
    <message>
        <source>烧录被中断</source>
        <translation>The burn was interrupted</translation>
    </message>
    <message>
        <source>没有选中HEX文件</source>
        <translation>No HEX file selected</translation>
    </message>
    <message>
        <source>请输入一个 100000 至 999999 之间的整数。</source>
        <translation>Please enter an integer between 100000 and 999999.</translation>
    </message>
    <message>
        <source>没有生成正确的ID信息，请重试或联系芯片厂家</source>
        <translation>No valid ID was generated, please try again or contact the chip maker</translation>
    </message>
    <message>
        <source>CHIP ID:%1</source>
        <translation>CHIP ID:%1</translation>
    </message>
    <message>
        <source>序列号:%1</source>
        <translation>Serial: %1</translation>
    </message>
    <message>
        <source>错误代码:%1</source>
        <translation>Error code: %1</translation>
    </message>
    <message>
        <source>dst_foo.hex 已经生成</source>
        <translation>dst_foo.hex has been written</translation>
    </message>
    <message>
        <source>验证烧录的hex:已烧录!!!!</source>
        <translation>Verified: all images flashed</translation>
    </message>
    <message>
        <source>验证烧录的hex:疑似未烧录,请重试，或手工执行flashloader.exe</source>
        <translation>Not verified: the images may not be flashed. Try again, or run the flash loader by hand</translation>
    </message>
    <message>
        <source>校验不一致:%1 %2</source>
        <translation>Read-back differs: %1 %2</translation>
    </message>
    <message>
        <source>返回信息错误</source>
        <translation>The server&apos;s answer is wrong</translation>
    </message>
    <message>
        <source>没有下载地址:%1</source>
        <translation>No download address: %1</translation>
    </message>
    <message>
        <source>下载失败:%1</source>
        <translation>Download failed: %1</translation>
    </message>
    <message>
        <source>产品名无效:%1</source>
        <translation>Invalid product name: %1</translation>
    </message>
    <message>
        <source>产品HEX文件下载失败:%1</source>
        <translation>The product HEX file could not be downloaded: %1</translation>
    </message>
    <message>
        <source>打开文件失败:%1</source>
        <translation>Cannot open the file: %1</translation>
    </message>
    <message>
        <source>格式不对</source>
        <translation>Wrong format</translation>
    </message>
    <message>
        <source>读取芯片ID失败:%1</source>
        <translation>Reading the chip ID failed: %1</translation>
    </message>
    <message>
        <source>无法加载驱动</source>
        <translation>probe driver missing</translation>
    </message>
    <message>
        <source>调试器未打开</source>
        <translation>probe not connected</translation>
    </message>
    <message>
        <source>读取错误 %1</source>
        <translation>probe read error %1</translation>
    </message>
    <message>
        <source>芯片ID无效</source>
        <translation>invalid chip ID</translation>
    </message>
    <message>
        <source>未找到调试器 %1</source>
        <translation>probe %1 not connected</translation>
    </message>
    <message>
        <source>HEX文件无效:%1 %2</source>
        <translation>Invalid HEX file: %1 %2</translation>
    </message>
    <message>
        <source>验配参数无效，请重新导入参数文件</source>
        <translation>The fitting parameters are invalid, please import the parameter file again</translation>
    </message>
    <message>
        <source>ID模板缺少标记行:%1</source>
        <translation>The ID template has no marker line: %1</translation>
    </message>
    <message>
        <source>另一个工作站程序正在使用此文件夹:%1</source>
        <translation>Another station program is using this folder: %1</translation>
    </message>
    <message>
        <source>生产记录无法写入:%1 %2</source>
        <translation>The production record cannot be written: %1 %2</translation>
    </message>
    <message>
        <source>生产记录版本过新:%1，本程序支持%2</source>
        <translation>The production record&apos;s version is too new: %1, this program supports %2</translation>
    </message>
    <message>
        <source>序列号%1已分配给芯片%2，改用%3</source>
        <translation>Serial %1 is bound to chip %2; using %3 instead</translation>
    </message>
    <message>
        <source>序列号%1已分配给芯片%2，请使用%3</source>
        <translation>Serial %1 is bound to chip %2; please use %3</translation>
    </message>
    <message>
        <source>芯片ID不一致:%1 %2</source>
        <translation>The chip changed during the burn: %1 %2</translation>
    </message>
    <message>
        <source>芯片%1正在通道%2烧录</source>
        <translation>Chip %1 is being burned on lane %2</translation>
    </message>
    <message>
        <source>芯片%1正在工作站%2的通道%3烧录</source>
        <translation>Chip %1 is being burned on station %2, lane %3</translation>
    </message>
    <message>
        <source>序列号%1已用于芯片%2</source>
        <translation>Serial %1 is already on chip %2</translation>
    </message>
    <message>
        <source>该芯片已于%1烧录，序列号%2</source>
        <translation>This chip was burned on %1, serial %2</translation>
    </message>
    <message>
        <source>上次未完成的烧录已记录为中断:%1 条</source>
        <translation>Unfinished burns of the last run recorded as interrupted: %1</translation>
    </message>
    <message>
        <source>通过</source>
        <translation>PASS</translation>
    </message>
    <message>
        <source>未验证</source>
        <translation>UNVERIFIED</translation>
    </message>
    <message>
        <source>失败</source>
        <translation>FAIL</translation>
    </message>
    <message>
        <source>未选择产品型号</source>
        <translation>No model selected</translation>
    </message>
    <message>
        <source>序列号超出范围</source>
        <translation>Serial out of range</translation>
    </message>
    <message>
        <source>序列号%1已用于其他芯片</source>
        <translation>Serial %1 is already on another chip</translation>
    </message>
    <message>
        <source>生产记录无法写入</source>
        <translation>The production record cannot be written</translation>
    </message>
    <message>
        <source>%1 下载失败</source>
        <translation>%1 could not be downloaded</translation>
    </message>
    <message>
        <source>没有验配参数镜像，请导入参数文件</source>
        <translation>No fitting-parameter image, please import the parameter file</translation>
    </message>
    <message>
        <source>%1 无效</source>
        <translation>%1 is invalid</translation>
    </message>
    <message>
        <source>读取芯片ID失败</source>
        <translation>Reading the chip ID failed</translation>
    </message>
    <message>
        <source>服务器未给出ID</source>
        <translation>The server gave no ID</translation>
    </message>
    <message>
        <source>ID镜像无法生成</source>
        <translation>The ID image could not be written</translation>
    </message>
    <message>
        <source>%1 烧录三次均失败</source>
        <translation>%1 failed all three attempts</translation>
    </message>
    <message>
        <source>%1 烧录%2次均失败</source>
        <translation>%1 failed all %2 attempts</translation>
    </message>
    <message>
        <source>读回的ID不一致</source>
        <translation>The ID read back differs</translation>
    </message>
    <message>
        <source>%1 读回数据不一致</source>
        <translation>%1 reads back different data</translation>
    </message>
    <message>
        <source>无法读回数据</source>
        <translation>The data could not be read back</translation>
    </message>
    <message>
        <source>标签已打印:%1</source>
        <translation>Label printed: %1</translation>
    </message>
    <message>
        <source>标签打印失败:%1</source>
        <translation>Label printing failed: %1</translation>
    </message>
    <message>
        <source>型号%1没有标签设置,不打印标签</source>
        <translation>Model %1 has no label settings; no label is printed</translation>
    </message>
    <message>
        <source>无法连接服务器:%1 %2</source>
        <translation>Cannot reach the server: %1 %2</translation>
    </message>
    <message>
        <source>连接被拒绝</source>
        <translation>connection refused</translation>
    </message>
    <message>
        <source>连接超时</source>
        <translation>timed out</translation>
    </message>
    <message>
        <source>找不到服务器名称</source>
        <translation>host name not found</translation>
    </message>
    <message>
        <source>证书不受信任</source>
        <translation>certificate not trusted</translation>
    </message>
    <message>
        <source>HTTP状态%1</source>
        <translation>HTTP status %1</translation>
    </message>
    <message>
        <source>调试器未连接:%1</source>
        <translation>Probe not connected: %1</translation>
    </message>
    <message>
        <source>数据文件夹中有链接:%1</source>
        <translation>A link in the data folder: %1</translation>
    </message>
    <message>
        <source>日志文件无效:%1</source>
        <translation>Invalid log file: %1</translation>
    </message>
    <message>
        <source>文件无法写入:%1 %2</source>
        <translation>Cannot write the file: %1 %2</translation>
    </message>
    <message>
        <source>该磁盘剩余空间:%1</source>
        <translation>Free space on its disk: %1</translation>
    </message>
    <message>
        <source>数据文件夹无法写入:%1 %2</source>
        <translation>Cannot write to the data folder: %1 %2</translation>
    </message>
    <message>
        <source>生产记录连接中断，正在重连...%1秒</source>
        <translation>Connection to the production record lost, reconnecting... %1 s</translation>
    </message>
    <message>
        <source>序列号已用完(%1)</source>
        <translation>Serial numbers used up (%1)</translation>
    </message>
    <message>
        <source>生产记录日志文件丢失或损坏:%1 %2</source>
        <translation>The production record&apos;s journal is missing or damaged: %1 %2</translation>
    </message>
    <message>
        <source>生产记录日志中的记录未发送:%1 %2</source>
        <translation>A burn in the record&apos;s journal was not sent: %1 %2</translation>
    </message>
    <message>
        <source>此设备的记录无法保存，请记下:%1</source>
        <translation>This unit&apos;s record cannot be saved; write it down: %1</translation>
    </message>
    <message>
        <source>该芯片已带序列号%1，确定改为%2?</source>
        <translation>This chip carries serial %1. Change it to %2?</translation>
    </message>
    <message>
        <source>该芯片已于%1烧录，序列号%2，沿用%2</source>
        <translation>This chip was burned on %1, serial %2; it keeps %2</translation>
    </message>
    <message>
        <source>编码ID与记录不一致:%1 %2</source>
        <translation>The encoded ID differs from the record: %1 %2</translation>
    </message>
    <message>
        <source>该芯片已带序列号%1</source>
        <translation>The chip carries serial %1</translation>
    </message>
    <message>
        <source>生产记录备用服务器未确认:%1</source>
        <translation>The production record&apos;s standby server did not confirm: %1</translation>
    </message>
    <message>
        <source>%1
%2</source>
        <translation>%1
%2</translation>
    </message>
    <message>
        <source>服务器回答:%1</source>
        <translation>The server answered: %1</translation>
    </message>
    <message>
        <source>服务器没有回答任何内容</source>
        <translation>The server answered nothing</translation>
    </message>
    <message>
        <source>服务器回答:%1，用户名或密码错误</source>
        <translation>The server answered: %1, wrong user name or password</translation>
    </message>
    <message>
        <source>服务器回答:%1，该账号没有可下载的产品</source>
        <translation>The server answered: %1, no product is offered to this account</translation>
    </message>
    <message>
        <source>服务器拒绝:用户%1无效，请重新登录</source>
        <translation>The server refused: user %1 is not valid, log in again</translation>
    </message>
    <message>
        <source>服务器拒绝:芯片ID无效(%1)，请检查调试器与芯片的连接</source>
        <translation>The server refused: chip ID not valid (%1), check the probe and its connection to the chip</translation>
    </message>
    <message>
        <source>服务器拒绝:序列号%1格式无效</source>
        <translation>The server refused: serial %1 is not in the right form</translation>
    </message>
    <message>
        <source>服务器拒绝:序列号%1已分配给另一芯片</source>
        <translation>The server refused: serial %1 is issued to another chip</translation>
    </message>
    <message>
        <source>下次将使用序列号%1</source>
        <translation>The next unit takes serial %1</translation>
    </message>
    <message>
        <source>无法加载调试器驱动:%1 %2</source>
        <translation>Cannot load the probe driver: %1 %2</translation>
    </message>
    <message>
        <source>只有%1组的用户可以写入，加入该组后须重新登录</source>
        <translation>Only users of the group %1 may write it; log in again after joining it</translation>
    </message>
    <message>
        <source>未找到设置文件%1，使用默认设置</source>
        <translation>No settings file %1: the defaults are used</translation>
    </message>
</context>
<context>
    <name>Window</name>
    <message>
        <source>Q58批量烧录软件</source>
        <translation>Q58 batch programming</translation>
    </message>
    <message>
        <source>登录</source>
        <translation>Log in</translation>
    </message>
    <message>
        <source>关于 pelmo_2</source>
        <translation>About pelmo_2</translation>
    </message>
    <message>
        <source>pelmo_2，版本 </source>
        <translation>pelmo_2, version </translation>
    </message>
    <message>
        <source>关于 pelmo_2(&amp;A)...</source>
        <translation>&amp;About pelmo_2...</translation>
    </message>
    <message>
        <source>生产记录...</source>
        <translation>Production record...</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>欢迎使用批量生产烧录软件,登录后选择产品型号,点一键烧录</source>
        <translation>Welcome. Log in, choose the model, press Burn</translation>
    </message>
    <message>
        <source>本程序先烧录HEX文件，然后烧录序列号和出厂验配参数等信息</source>
        <translation>It flashes the HEX file, then the serial and fitting parameters</translation>
    </message>
    <message>
        <source>最后验证烧录数据是否正确</source>
        <translation>Last it verifies that the flashed data is correct</translation>
    </message>
    <message>
        <source>一键烧录</source>
        <translation>Burn</translation>
    </message>
    <message>
        <source>6位序列号(自动加1):</source>
        <translation>Serial (auto +1):</translation>
    </message>
    <message>
        <source>用户名:</source>
        <translation>User:</translation>
    </message>
    <message>
        <source>密码:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>产品型号:</source>
        <translation>Model:</translation>
    </message>
    <message>
        <source>同时烧录验配参数</source>
        <translation>With parameters</translation>
    </message>
    <message>
        <source>导入参数...</source>
        <translation>Import...</translation>
    </message>
    <message>
        <source>用户名</source>
        <translation>User</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>以访客登录</source>
        <translation>Guest</translation>
    </message>
    <message>
        <source>请输入一个整数。</source>
        <translation>Please enter an integer.</translation>
    </message>
    <message>
        <source>出错了</source>
        <translation>Something went wrong</translation>
    </message>
    <message>
        <source>文件 (*.txt)</source>
        <translation>Files (*.txt)</translation>
    </message>
    <message>
        <source>Q58 批量生产烧录工作站</source>
        <translation>Q58 programming station</translation>
    </message>
    <message>
        <source>就绪</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>正在登录并下载产品文件</source>
        <translation>Logging in and downloading the product files</translation>
    </message>
    <message>
        <source>正在导入参数</source>
        <translation>Importing parameters</translation>
    </message>
    <message>
        <source>正在执行测试命令</source>
        <translation>Running the test command</translation>
    </message>
    <message>
        <source>开始烧录</source>
        <translation>Starting the burn</translation>
    </message>
    <message>
        <source>读取芯片ID</source>
        <translation>Reading the chip ID</translation>
    </message>
    <message>
        <source>向服务器请求ID</source>
        <translation>Asking the server for the ID</translation>
    </message>
    <message>
        <source>生成ID镜像</source>
        <translation>Writing the ID image</translation>
    </message>
    <message>
        <source>烧录镜像 %1/%2：%3（第 %4/%5 次）</source>
        <translation>Flashing image %1/%2: %3 (attempt %4/%5)</translation>
    </message>
    <message>
        <source>%1 秒后重试镜像 %2/%3：%4（第 %5/%6 次）</source>
        <translation>Retrying image %2/%3 in %1 s: %4 (attempt %5/%6)</translation>
    </message>
    <message>
        <source>验证烧录数据</source>
        <translation>Verifying the flashed data</translation>
    </message>
    <message>
        <source>烧录完成，验证通过</source>
        <translation>Burn complete, verified</translation>
    </message>
    <message>
        <source>烧录完成，验证未通过</source>
        <translation>Burn complete, not verified</translation>
    </message>
    <message>
        <source>烧录未完成</source>
        <translation>Burn not completed</translation>
    </message>
    <message>
        <source>%1 · 用时 %2</source>
        <translation>%1 · %2 elapsed</translation>
    </message>
    <message>
        <source>当前操作结束后关闭窗口 · %1</source>
        <translation>The window closes when this operation ends · %1</translation>
    </message>
    <message>
        <source>今日本工位：验证通过 %1，验证未通过 %2，失败 %3</source>
        <translation>Today at this station: verified %1, not verified %2, failed %3</translation>
    </message>
    <message>
        <source>今日本工位：生产记录无法读取</source>
        <translation>Today at this station: the production record cannot be read</translation>
    </message>
    <message>
        <source>生产记录</source>
        <translation>Production record</translation>
    </message>
    <message>
        <source>筛选:</source>
        <translation>Filter:</translation>
    </message>
    <message>
        <source>序列号、芯片ID、通道（通道 2）或结果（通过、未验证、失败）</source>
        <translation>Serial, chip ID, lane (Lane 2) or result (PASS, UNVERIFIED, FAIL)</translation>
    </message>
    <message>
        <source>导出CSV...</source>
        <translation>Export CSV...</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>打印标签</source>
        <translation>Print label</translation>
    </message>
    <message>
        <source>CSV 文件 (*.csv)</source>
        <translation>CSV files (*.csv)</translation>
    </message>
    <message>
        <source>无法打开生产记录：%1</source>
        <translation>Cannot open the production record: %1</translation>
    </message>
    <message>
        <source>无法读取生产记录：%1</source>
        <translation>Cannot read the production record: %1</translation>
    </message>
    <message>
        <source>无法写入文件 %1：%2</source>
        <translation>Cannot write the file %1: %2</translation>
    </message>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>工位</source>
        <translation>Station</translation>
    </message>
    <message>
        <source>操作员</source>
        <translation>Operator</translation>
    </message>
    <message>
        <source>型号</source>
        <translation>Model</translation>
    </message>
    <message>
        <source>芯片ID</source>
        <translation>Chip ID</translation>
    </message>
    <message>
        <source>序列号</source>
        <translation>Serial</translation>
    </message>
    <message>
        <source>编码ID</source>
        <translation>Encoded ID</translation>
    </message>
    <message>
        <source>结果</source>
        <translation>Result</translation>
    </message>
    <message>
        <source>烧录次数</source>
        <translation>Runs</translation>
    </message>
    <message>
        <source>进行中</source>
        <translation>In progress</translation>
    </message>
    <message>
        <source>验证通过</source>
        <translation>Verified</translation>
    </message>
    <message>
        <source>验证未通过</source>
        <translation>Not verified</translation>
    </message>
    <message>
        <source>烧录失败</source>
        <translation>Flash failed</translation>
    </message>
    <message>
        <source>ID失败</source>
        <translation>ID failed</translation>
    </message>
    <message>
        <source>已拒绝</source>
        <translation>Refused</translation>
    </message>
    <message>
        <source>已中断</source>
        <translation>Interrupted</translation>
    </message>
    <message>
        <source>通道 %1</source>
        <translation>Lane %1</translation>
    </message>
    <message>
        <source>调试器 %1</source>
        <translation>Probe %1</translation>
    </message>
    <message>
        <source>默认调试器</source>
        <translation>Default probe</translation>
    </message>
    <message>
        <source>芯片ID：%1</source>
        <translation>Chip ID: %1</translation>
    </message>
    <message>
        <source>序列号：%1</source>
        <translation>Serial: %1</translation>
    </message>
    <message>
        <source>通道</source>
        <translation>Lane</translation>
    </message>
    <message>
        <source>调试器</source>
        <translation>Probe</translation>
    </message>
    <message>
        <source>原因</source>
        <translation>Reason</translation>
    </message>
    <message>
        <source>今日产量</source>
        <translation>Today&apos;s production</translation>
    </message>
    <message>
        <source>今日产量：生产记录无法读取</source>
        <translation>Today&apos;s production: the production record cannot be read</translation>
    </message>
    <message>
        <source>失败</source>
        <translation>Failed</translation>
    </message>
    <message>
        <source>一次通过率</source>
        <translation>First-pass yield</translation>
    </message>
    <message>
        <source>烧录中</source>
        <translation>BURNING</translation>
    </message>
    <message>
        <source>%1 个通道烧录中</source>
        <translation>Lanes burning: %1</translation>
    </message>
    <message>
        <source>烧录镜像 %1/%2</source>
        <translation>Flashing image %1/%2</translation>
    </message>
    <message>
        <source>%1 秒后重试</source>
        <translation>Retry in %1 s</translation>
    </message>
</context>
</TS>
