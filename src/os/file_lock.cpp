#include "os/file_lock.h"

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
    locked_ = file_.valid() && ::flock(file_.get(), LOCK_EX | LOCK_NB) == 0;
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

} // namespace sonavo::os
