#include "os/run_directory_lock.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>

#include "os/files.h"
#include "text/encoding.h"
#include "text/text_helpers.h"

namespace sonavo::os {

std::string RunDirectoryLockPath(const std::string& gbkRunDirectory) {
    return gbkRunDirectory + "/data/job.lock";
}

RunDirectoryLock RunDirectoryLock::Take(const std::string& gbkRunDirectory) {
    RunDirectoryLock lock;
    const std::string data = gbkRunDirectory + "/data";
    text::CreateDirectoryPath(data);
    // Only a folder of its own: through a link the lock file would land outside the run directory.
    const FileDescriptor folder(
        ::open(text::NativePath(data).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return lock;
    // A link or a fifo at the name is replaced by a file of our own; an old file is reused as it
    // is, since its lock, if any, went with the job that held it.
    Result<FileDescriptor> file = OpenOwnFile(RunDirectoryLockPath(gbkRunDirectory));
    if (!file) return lock;
    // flock locks belong to the open file description: a second open in this process conflicts
    // as one in another process does.
    int locked;
    do {
        locked = ::flock(file->get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0)
        lock.file_ = std::move(file).value();
    else
        lock.heldElsewhere_ = errno == EWOULDBLOCK;
    return lock;
}

} // namespace sonavo::os
