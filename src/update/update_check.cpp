// placeholder until the update check is written
#include "update/update_check.h"

namespace sonavo::update {
void CheckForUpdate(Toolkit&) {}
void StartUpdateDownload(Toolkit&, const std::string&, const std::string&) {}
void UpdateProgress(Toolkit&, int, int, std::int64_t, std::int64_t) {}
void StartNewVersion(Toolkit&) {}
} // namespace sonavo::update
