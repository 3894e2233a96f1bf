// An open download cannot be renamed or opened for writing by our own code: the writer
// holds an advisory lock (flock) that every check here honours.
#pragma once

#include <string_view>

#include "os/file_descriptor.h"

namespace sonavo::os {

// An open file that holds an exclusive advisory lock on itself. The lock belongs to the open
// file and goes when the file is closed, never by itself: once closed, the descriptor number is
// never touched again (another thread may already have been given it for a file of its own).
class FileLock {
  public:
    FileLock() = default;
    // Takes the file and tries to lock it without waiting; locked() tells whether that worked.
    // The file is owned either way.
    explicit FileLock(FileDescriptor file);
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int fd() const { return file_.get(); }
    bool locked() const { return locked_ && file_.valid(); }
    // Why the lock was not taken: EWOULDBLOCK when another holds it, else what flock said
    // (ENOLCK, ...); 0 when locked.
    int error() const { return error_; }
    // Closes the file, which releases the lock; false when closing reported an error.
    bool close();

  private:
    FileDescriptor file_;
    bool locked_ = false;
    int error_ = 0;
};

// False when nothing exists at the path; true when it is held by a FileLock (in any process) or
// is anything but a regular file (a link, a folder, a device), which no writer here takes.
bool IsFileLocked(std::string_view gbkPath);

// Renames (RenameIntoPlace, os/rename_into_place.h) unless the source is locked; true when the
// rename happened.
bool RenameUnlessLocked(std::string_view oldGbkPath, std::string_view newGbkPath);
// Removes the regular file at the name unless a FileLock holds it: a download that has let its
// file go never removes one that another download has made there since. True when removed.
bool RemoveUnlessLocked(std::string_view gbkPath);

} // namespace sonavo::os
