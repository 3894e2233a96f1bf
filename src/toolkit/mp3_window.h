// The MP3 step's side of the window: its options as the check boxes read now, and the encoder
// installation's reports as the captions of 选择框_mp3.
#pragma once

#include <chrono>

#include "mp3/encoder_installer.h"
#include "mp3/mp3_conversion.h"
#include "os/result.h"
#include "toolkit/toolkit.h"

namespace sonavo::jobs {

// 选择框_mp3 and 选择框_保留m4a; an installation the conversion starts reports into the window.
// The toolkit must outlive any installation started from these options.
mp3::Mp3Options ReadMp3Options(Toolkit& tk);

// Writes the caption of 选择框_mp3 for the report: "已下载：done/total  进度：N%" for figures
// (a report with total 0 shows "组件下载失败，请重试").
void ShowInstallProgress(Toolkit& tk, const mp3::InstallProgress& progress);

// The routine of the installer's worker thread as the window starts it: mp3::InstallEncoder
// with its reports in the caption.
Status InstallEncoderInWindow(Toolkit& tk, std::chrono::milliseconds stallLimit = mp3::kDownloadStallLimit);

} // namespace sonavo::jobs
