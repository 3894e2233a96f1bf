// The update as the tests drive it: one display at a time on the toolkit a test gives, as the
// main window holds one. A new check or download replaces the display before it (its download
// stopped and joined); the other calls reach the current one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "toolkit/toolkit.h"
#include "toolkit/update_display.h"
#include "update/update_download.h"
#include "update/update_texts.h"

namespace sonavo::update {

// UpdateDisplay::Check on a new display for tk.
void CheckForUpdate(Toolkit& tk);
// UpdateDisplay::StartDownload on a new display for tk.
void StartUpdateDownload(Toolkit& tk, const std::string& address, const std::string& fileName);
// One report of the figures on tk's status line (a total of 0 is a failed download).
void UpdateProgress(Toolkit& tk, int task, int event, std::int64_t total, std::int64_t done);
// Of the current display: its end, its update file, the click of its button (on tk).
UpdateOutcome WaitForUpdateDownload(std::chrono::milliseconds timeout);
std::string UpdateFilePath();
void StartNewVersion(Toolkit& tk);

} // namespace sonavo::update
