/*
 * Links the MP3 step to the window: the two check boxes become conversion options, and each
 * installation report becomes the caption of the MP3 check box. Options carry a callback that
 * leads back into InstallEncoderInWindow, so an installation started by a conversion reports the
 * same way as one started directly.
 */
#include "toolkit/mp3_window.h"

#include <cstdint>
#include <string>

#include "text/encoding.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::jobs {

using namespace text::literals;

namespace {

// The caption of 选择框_mp3 for the report (GBK).
std::string CaptionFor(const mp3::InstallProgress& progress) {
    using Stage = mp3::InstallProgress::Stage;
    // Each stage but Received returns a fixed caption; Received goes on to the figures below.
    switch (progress.stage) {
    case Stage::AlreadyInstalled:
        return "音频输出为mp3格式"_gbk;
    case Stage::Downloading:
        return "正在下载安装组件，请稍后"_gbk;
    case Stage::Received:
        break;
    case Stage::Installed:
        return "音频输出为mp3格式（组件正常）"_gbk;
    case Stage::DownloadFailed:
        return "组件下载失败，请重试"_gbk;
    case Stage::NotAuthentic:
        return "组件校验失败，请重试"_gbk;
    case Stage::UnpackFailed:
        return "组件安装失败，请重试"_gbk;
    }
    if (progress.total <= 0) return "组件下载失败，请重试"_gbk;
    // Dividing as double keeps the fraction, and the cast then drops the decimals: 2 of 3 shows
    // 66%.
    const auto percent = static_cast<std::int64_t>(static_cast<double>(progress.done) /
                                                   static_cast<double>(progress.total) * 100.0);
    return "已下载："_gbk + std::to_string(progress.done) + "/" + std::to_string(progress.total) +
           "  进度："_gbk + std::to_string(percent) + "%";
}

} // namespace

mp3::Mp3Options ReadMp3Options(Toolkit& tk) {
    mp3::Mp3Options options;
    options.convert = tk.ReadChecked(MainControl(names::kMp3Box));
    options.keepM4a = tk.ReadChecked(MainControl(names::kKeepM4aBox));
    // Holds a reference to the toolkit and runs with the default stall limit.
    options.installEncoder = [&tk] { return InstallEncoderInWindow(tk); };
    return options;
}

void ShowInstallProgress(Toolkit& tk, const mp3::InstallProgress& progress) {
    tk.WriteText(MainControl(names::kMp3Box), CaptionFor(progress));
}

Status InstallEncoderInWindow(Toolkit& tk, std::chrono::milliseconds stallLimit) {
    return mp3::InstallEncoder(
        [&tk](const mp3::InstallProgress& progress) { ShowInstallProgress(tk, progress); }, stallLimit);
}

} // namespace sonavo::jobs
