// The texts the update shows the user (GBK). Where and when they appear is the display's
// business (toolkit/update_display.h); these are only their words.
#pragma once

#include <cstdint>
#include <string>

namespace sonavo::update {

// "版本v" and this program's version: the version line.
std::string VersionLineText();
// The question of the offer box, its title, and what the status line says while it is open.
std::string OfferQuestion(const std::string& version, const std::string& notes);
std::string OfferTitle();
std::string OfferStatusText(const std::string& notes);
// A run directory that the system empties, or the desktop.
std::string LocationWarningText();

std::string StartedText();  // "开始更新"
std::string FinishedText(); // "更新结束": only for a stored and verified file
std::string UpdateFailedText();
// "已下载：…kb/…kb\r\n进度：…%" for total > 0.
std::string ProgressText(std::int64_t total, std::int64_t done);

// The open-new-version button: its caption, and the marker that lets its click start the file.
std::string OpenButtonCaption(const std::string& fileName);
std::string UpgradeMarker();

} // namespace sonavo::update
