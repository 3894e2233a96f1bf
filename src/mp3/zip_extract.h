// Unpacking a zip archive into a folder through minizip, without ever writing outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonavo::mp3 {

struct ExtractOutcome {
    bool opened = false; // the archive could be read as a zip file
    int written = 0;     // files and folders created
    int refused = 0;     // entries not written: unsafe names, links, bad data
};

// The entry name as a relative path below the target folder, with '\' taken as '/' and empty
// and "." components dropped; nullopt for names that would leave the folder (absolute, "..")
// or name nothing. Directory entries keep no trailing '/'.
std::optional<std::string> SafeEntryPath(std::string_view entryName);

// Writes every entry under targetFolder (GBK) with its relative path. Each file is written to a
// temporary name and renamed once its checksum matched, so a bad entry never replaces a file.
// Symbolic-link entries are not written. Files get 0755 when the archive marks them executable,
// else 0644.
ExtractOutcome ExtractZip(const std::string& gbkArchive, const std::string& gbkTargetFolder);

} // namespace sonavo::mp3
