// The one way a finished file takes its final name: rename(2), which puts it there in one step
// and replaces whatever stood at the name (a symbolic link included, never what the link leads
// to), then an fsync of the folder, so that the replacement is still there after a power cut.
// Paths here are native file system paths (UTF-8), not GBK.
#pragma once

#include <string>

namespace sonavo::os {

// When the folder is synced after the rename.
enum class FolderSync {
    WhenReplacing, // when something stood at the new name; a new name is not waited for
    Always,        // the new name, too, is on disk when the call returns
};

// Renames `from` to `to` in the same file system; false with rename's errno. A file that
// replaces a stored one must have its data on disk (fsync) before this call, or a power cut
// could leave the new name with a cut file.
bool RenameIntoPlace(const std::string& nativeFrom, const std::string& nativeTo,
                     FolderSync sync = FolderSync::WhenReplacing);

// fsync of the folder that holds the path: makes a rename or removal there durable. Best effort:
// a failure here no longer endangers the data.
void SyncFolderOf(const std::string& nativePath);

// For tests: called with the folder's path at each folder sync; nullptr for none.
using FolderSyncObserver = void (*)(const std::string& nativeFolder);
void SetFolderSyncObserver(FolderSyncObserver observer);

} // namespace sonavo::os
