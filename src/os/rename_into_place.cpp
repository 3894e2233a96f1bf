/*
 * Moves a finished file to its final name and flushes the folder that holds it, telling a
 * process-wide observer the folder just before each flush.
 */
#include "os/rename_into_place.h"

#include <atomic>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_descriptor.h"

namespace sonavo::os {

namespace {

std::atomic<FolderSyncObserver> folderSyncObserver{nullptr};

} // namespace

bool RenameIntoPlace(const std::string& nativeFrom, const std::string& nativeTo, FolderSync sync) {
    struct stat existing {};
    // Looked up before the rename, since afterwards the name exists either way; lstat, so that a
    // dangling link also counts as something replaced.
    const bool replacing = ::lstat(nativeTo.c_str(), &existing) == 0;
    if (std::rename(nativeFrom.c_str(), nativeTo.c_str()) != 0) return false;
    if (replacing || sync == FolderSync::Always) SyncFolderOf(nativeTo);
    return true;
}

void SyncFolderOf(const std::string& nativePath) {
    const auto slash = nativePath.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d".
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : nativePath.substr(0, slash));
    if (const FolderSyncObserver observer = folderSyncObserver.load()) observer(folder);
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
}

void SetFolderSyncObserver(FolderSyncObserver observer) {
    folderSyncObserver.store(observer);
}

} // namespace sonavo::os
