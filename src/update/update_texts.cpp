/*
 * Builds the update's messages in GBK, joining arguments to the fixed wording byte for byte, so
 * callers must pass GBK text. The functions keep no state and need no call order; only the
 * progress text calculates.
 */
#include "update/update_texts.h"

#include <charconv>

#include "text/encoding.h"
#include "version.h" // kCurrentVersion

namespace sonavo::update {

using namespace text::literals;

namespace {

std::string FormatNumber(double value) {
    // "%.13g" without the locale's decimal comma (the Qt program runs under the user's locale).
    char buffer[64];
    // Thirteen significant digits need at most 20 characters, even with sign and exponent, so the
    // buffer cannot run out.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
    // to_chars writes no terminating zero; the end pointer gives the length.
    return std::string(buffer, result.ptr);
}

} // namespace

std::string VersionLineText() {
    return "版本v"_gbk + kCurrentVersion;
}

std::string OfferQuestion(const std::string& version, const std::string& notes) {
    return "发现新版本：v"_gbk + version + "，更新内容：\r\n"_gbk + notes;
}

std::string OfferTitle() {
    return "发现新版本，是否更新"_gbk;
}

std::string OfferStatusText(const std::string& notes) {
    return "发现新版本，是否更新\r\n"_gbk + notes;
}

std::string LocationWarningText() {
    return "建议不要把软件放在C盘或者桌面，可以避免80%的软件异常"_gbk;
}

std::string StartedText() {
    return "开始更新"_gbk;
}

std::string FinishedText() {
    return "更新结束"_gbk;
}

std::string UpdateFailedText() {
    return "抱歉，自动更新失败，请到官网下载，下载后，把文件复制到当前目录"_gbk;
}

std::string ProgressText(std::int64_t total, std::int64_t done) {
    const double kbDone = static_cast<double>(done) / 1024.0;
    const double kbTotal = static_cast<double>(total) / 1024.0;
    // For total 4096 and done 1024 the text shows 1kb/4kb and 25%; a third shows as
    // 33.33333333333%.
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return "已下载："_gbk + FormatNumber(kbDone) + "kb/" + FormatNumber(kbTotal) + "kb\r\n进度："_gbk +
           FormatNumber(percent) + "%";
}

std::string OpenButtonCaption(const std::string& fileName) {
    return "打开："_gbk + fileName;
}

std::string UpgradeMarker() {
    return "升级"_gbk;
}

} // namespace sonavo::update
