// The step from this program to the downloaded version: the open-new-version button, the
// desktop launcher that points at the new file, and its start (StartNewVersion in
// update/update_download.h).
#pragma once

#include <string>

#include "toolkit/toolkit.h"

namespace sonavo::update {

ControlRef OpenNewVersionButton();
// The button's marker: a click starts the new version only while it is written.
void MarkOpenNewVersionButton(Toolkit& tk);

// The desktop launcher of this program, pointed at the stored update file (GBK).
void PlaceNewVersionLauncher(const std::string& gbkFilePath);

} // namespace sonavo::update
