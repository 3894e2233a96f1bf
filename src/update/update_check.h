// Once per start: ask the update server for another version and offer it.
#pragma once

#include "toolkit/toolkit.h"
#include "update/update_download.h"

namespace sonavo::update {

// The product's name and version, fixed at build time (UTF-8; the same values as the window's caption).
inline constexpr const char* kSoftwareName = "Sonavo下载助手";
inline constexpr const char* kCurrentVersion = "1.9";

// The routine of its own worker thread: writes the version line, reads the update index and,
// when another version is offered and accepted, starts its download.
void CheckForUpdate(Toolkit& tk);

} // namespace sonavo::update
