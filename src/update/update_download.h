// The download of an accepted version into the run directory, its check, the desktop
// launcher and the start of the new program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "toolkit/toolkit.h"

namespace sonavo::update {

// Smallest update file taken for a program; anything shorter is an error page or a cut file.
inline constexpr std::int64_t kSmallestUpdateFile = 80;

// GBK texts of the update status line.
std::string UpdateFailedText();

// Writes the update status line and shows it (it stays hidden until something is written).
void WriteUpdateStatus(Toolkit& tk, const std::string& gbkText);

// "已下载：…kb/…kb\r\n进度：…%" (GBK) for total > 0.
std::string ProgressText(std::int64_t total, std::int64_t done);

// The file name from the update index must name a file right in the run directory.
bool IsSafeUpdateFileName(const std::string& gbkFileName);

// address and fileName as the update index gives them (GBK). Called on the update check's
// thread; the download goes on after it returns. Its reports reach UpdateProgress on a thread
// of the update's own, a few times a second, so the downloader never waits for the window.
void StartUpdateDownload(Toolkit& tk, const std::string& address, const std::string& fileName);

// Shows one report of the downloader; uses only total and done (a total of 0 is a failed
// download). At 100 % it runs the completion steps.
void UpdateProgress(Toolkit& tk, int task, int event, std::int64_t total, std::int64_t done);

// Click handler of the open-new-version button (window thread): waits until the download has
// let go of the file, checks its signature, starts it and ends this program.
void StartNewVersion(Toolkit& tk);

enum class UpdateOutcome {
    None,    // no download was started in this run
    Running, // downloading, or its end not yet handled
    Stored,  // stored whole, signature verified, launcher placed (or tried)
    Failed,  // refused, not started, failed, too small or not authentic
};

// The process-wide update file path (GBK; empty before StartUpdateDownload and when the index's
// file name was refused) and download address. The download is written to the path + ".part"
// and takes the path's name once it has passed its checks.
std::string UpdateFilePath();
std::string UpdateAddress();
UpdateOutcome CurrentUpdateOutcome();
// Waits until the download has ended and its end has been handled (or the time-out passed);
// the outcome of that moment. A download whose end was handled has no thread left running.
UpdateOutcome WaitForUpdateDownload(std::chrono::milliseconds timeout);

} // namespace sonavo::update
