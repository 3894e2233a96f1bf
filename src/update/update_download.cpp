// Placeholder so the programs link while the update download is written.
#include "update/update_download.h"

namespace sonavo::update {
std::string UpdateFailedText() { return {}; }
void WriteUpdateStatus(Toolkit&, const std::string&) {}
std::string ProgressText(std::int64_t, std::int64_t) { return {}; }
bool IsSafeUpdateFileName(const std::string&) { return false; }
void StartUpdateDownload(Toolkit&, const std::string&, const std::string&) {}
void UpdateProgress(Toolkit&, int, int, std::int64_t, std::int64_t) {}
void StartNewVersion(Toolkit&) {}
std::string UpdateFilePath() { return {}; }
std::string UpdateAddress() { return {}; }
UpdateOutcome CurrentUpdateOutcome() { return UpdateOutcome::None; }
UpdateOutcome WaitForUpdateDownload(std::chrono::milliseconds) { return UpdateOutcome::None; }
} // namespace sonavo::update
