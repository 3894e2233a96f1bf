// The control values of a window kept in data/setsoft.ini under the run directory:
// edit boxes under section "编辑框", check boxes under "选择框", keyed by control name.
#pragma once

#include <string>

#include "toolkit/toolkit.h"

namespace sonavo {

// Run directory + "/data/setsoft.ini"; creates the data folder when missing.
std::string SettingsFilePath();

struct SaveOutcome {
    int count = 0;     // controls of the type on the window, saved or excluded
    bool ok = true;    // every write succeeded
    std::string error; // reason of the first failure (GBK)
};

// settingsPath empty: SettingsFilePath(). excluded: names separated by "|".
SaveOutcome SaveEditBoxes(Toolkit& tk, const std::string& window, const std::string& settingsPath = {},
                          const std::string& excluded = {});
SaveOutcome SaveCheckBoxes(Toolkit& tk, const std::string& window, const std::string& settingsPath = {},
                           const std::string& excluded = {});
int LoadEditBoxes(Toolkit& tk, const std::string& window, const std::string& settingsPath = {});
int LoadCheckBoxes(Toolkit& tk, const std::string& window, const std::string& settingsPath = {});

SaveOutcome SaveSettings(Toolkit& tk); // main window, both types
void LoadSettings(Toolkit& tk);

} // namespace sonavo
