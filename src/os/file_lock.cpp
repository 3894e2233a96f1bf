#include "os/file_lock.h"

#include <cstdio>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "os/files.h"
#include "text/encoding.h"

namespace sonavo::os {

namespace {

std::string Native(std::string_view gbkPath) {
    return text::ToFsPath(gbkPath).string();
}

} // namespace

FileLock::FileLock(FileDescriptor file) : file_(std::move(file)) {
    locked_ = file_.valid() && ::flock(file_.get(), LOCK_EX | LOCK_NB) == 0;
}

bool FileLock::close() {
    locked_ = false;
    return file_.close();
}

bool IsFileLocked(std::string_view gbkPath) {
    if (!PathExists(gbkPath)) return false;
    // O_NONBLOCK: a FIFO without a reader must not hang the check.
    const int fd = ::open(Native(gbkPath).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    // flock locks belong to the open file description, so a fresh open sees locks held
    // through other descriptors of this process as well as those of other processes.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd); // closing drops our probe lock
    return locked;
}

bool RenameUnlessLocked(std::string_view oldGbkPath, std::string_view newGbkPath) {
    if (oldGbkPath.empty() || newGbkPath.empty()) return false;
    const std::string from = Native(oldGbkPath);
    const int fd = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Hold the lock across the rename so no writer can take the file in between.
    bool renamed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        renamed = std::rename(from.c_str(), Native(newGbkPath).c_str()) == 0;
    }
    ::close(fd);
    return renamed;
}

} // namespace sonavo::os
