// Once per start: ask the update server for another version and offer it.
#pragma once

#include <string>

#include "toolkit/toolkit.h"
#include "update/update_download.h"
#include "version.h" // kSoftwareName and kCurrentVersion, fixed at build time (UTF-8)

namespace sonavo::update {

// The routine of its own worker thread: writes the version line, reads the update index and,
// when another version is offered and accepted, starts its download.
void CheckForUpdate(Toolkit& tk);

// A run directory that the location warning is shown for: in or below a temporary folder
// (/tmp, /var/tmp, $TMPDIR), which the system empties, or the user's desktop folder.
bool IsDiscouragedRunDirectory(const std::string& gbkRunDirectory);

} // namespace sonavo::update
