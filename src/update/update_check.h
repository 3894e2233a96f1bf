// Once per start: what the update server offers. The answer is typed; asking the user and
// showing it is the display's (toolkit/update_display.h).
#pragma once

#include <string>

#include "version.h" // kSoftwareName and kCurrentVersion, fixed at build time (UTF-8)

namespace sonavo::update {

// The update index as the server gives it (GBK; empty members where it gives none, all of
// them when it could not be read).
struct UpdateIndex {
    std::string version;
    std::string notes;
    std::string fileName;
    std::string address;

    // Another version is on offer: only "the same or not", so that a lower version on the
    // server is offered too and a withdrawn release can be rolled back.
    bool OffersAnotherVersion() const;
};

// Reads the update index from the tool server.
UpdateIndex ReadUpdateIndex();

// A run directory that the location warning is shown for: in or below a temporary folder
// (/tmp, /var/tmp, $TMPDIR), which the system empties, or the user's desktop folder.
bool IsDiscouragedRunDirectory(const std::string& gbkRunDirectory);

} // namespace sonavo::update
