// The update status line of the main window and its texts (declared in update/update_download.h).
#include <charconv>
#include <cstdint>
#include <string>

#include "text/encoding.h"
#include "toolkit/main_window_layout.h"
#include "update/update_download.h"

namespace sonavo::update {

using namespace text::literals;

namespace {

std::string FormatNumber(double value) {
    // "%.13g" without the locale's decimal comma (the Qt program runs under the user's locale).
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
    return std::string(buffer, result.ptr);
}

} // namespace

std::string UpdateFailedText() {
    return "抱歉，自动更新失败，请到官网下载，下载后，把文件复制到当前目录"_gbk;
}

void WriteUpdateStatus(Toolkit& tk, const std::string& gbkText) {
    const ControlRef status = MainControl(names::kUpdateStatus);
    tk.WriteText(status, gbkText);
    tk.WriteVisible(status, true);
}

std::string ProgressText(std::int64_t total, std::int64_t done) {
    const double kbDone = static_cast<double>(done) / 1024.0;
    const double kbTotal = static_cast<double>(total) / 1024.0;
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return "已下载："_gbk + FormatNumber(kbDone) + "kb/" + FormatNumber(kbTotal) + "kb\r\n进度："_gbk +
           FormatNumber(percent) + "%";
}

} // namespace sonavo::update
