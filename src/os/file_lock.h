// An open download cannot be renamed or opened for writing by our own code: the writer
// holds an advisory lock (flock) that every check here honours.
#pragma once

#include <string_view>

namespace sonavo::os {

// Holds an exclusive advisory lock on an open file descriptor until destroyed.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd); // locks fd (fd stays owned by the caller)
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    bool locked() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

// False when nothing exists at the path; true when it is held by a FileLock (in any process)
// or cannot be opened for writing.
bool IsFileLocked(std::string_view gbkPath);

// Renames unless the source is locked; true when the rename happened.
bool RenameUnlessLocked(std::string_view oldGbkPath, std::string_view newGbkPath);

} // namespace sonavo::os
