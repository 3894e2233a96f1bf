#include "os/file_lock.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/rename_into_place.h"
#include "text/encoding.h"

namespace sonavo::os {

using text::NativePath;

FileLock::FileLock(FileDescriptor file) : file_(std::move(file)) {
    if (!file_.valid()) {
        error_ = EBADF;
        return;
    }
    while (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return;
    }
    locked_ = true;
}

bool FileLock::close() {
    locked_ = false;
    return file_.close();
}

bool IsFileLocked(std::string_view gbkPath) {
    const std::string native = NativePath(gbkPath);
    struct stat st;
    if (gbkPath.empty() || ::stat(native.c_str(), &st) != 0) return false;
    // Read-only is enough for flock, and never through a link. What our writers would refuse
    // (a link, a folder, a device) cannot be taken, so it counts as locked. O_NONBLOCK: a FIFO
    // must not hang the check.
    const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return true;
    }
    // flock locks belong to the open file description, so a fresh open sees locks held
    // through other descriptors of this process as well as those of other processes.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd); // closing drops our probe lock
    return locked;
}

bool RenameUnlessLocked(std::string_view oldGbkPath, std::string_view newGbkPath) {
    if (oldGbkPath.empty() || newGbkPath.empty()) return false;
    const std::string from = NativePath(oldGbkPath);
    const FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The lock is held across the rename, so no writer can take the file in between; it goes
    // with the descriptor.
    return source.valid() && ::flock(source.get(), LOCK_EX | LOCK_NB) == 0 &&
           RenameIntoPlace(from, NativePath(newGbkPath));
}

bool RemoveUnlessLocked(std::string_view gbkPath) {
    if (gbkPath.empty()) return false;
    const std::string native = NativePath(gbkPath);
    const FileDescriptor file(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    struct stat named;
    // Held across the unlink, and the name checked to lead to the file held: no writer of ours
    // can put a file of its own there in between.
    return file.valid() && ::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
           ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && ::lstat(native.c_str(), &named) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino && ::unlink(native.c_str()) == 0;
}

} // namespace sonavo::os
