// Once per start: ask the update server for another version and offer it.
#pragma once

#include <cstdint>
#include <string>

#include "toolkit/toolkit.h"

namespace sonavo::update {

void CheckForUpdate(Toolkit& tk);
void StartUpdateDownload(Toolkit& tk, const std::string& address, const std::string& fileName);
void UpdateProgress(Toolkit& tk, int task, int event, std::int64_t total, std::int64_t done);
// Click handler of the open-new-version button (window thread).
void StartNewVersion(Toolkit& tk);

} // namespace sonavo::update
