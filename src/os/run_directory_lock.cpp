#include "os/run_directory_lock.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "os/files.h"
#include "text/encoding.h"
#include "text/text_helpers.h"

namespace sonavo::os {

std::string RunDirectoryLockPath(const std::string& gbkRunDirectory) {
    return gbkRunDirectory + "/data/job.lock";
}

RunDirectoryLock RunDirectoryLock::Take(const std::string& gbkRunDirectory) {
    RunDirectoryLock lock;
    auto failed = [&lock](std::string gbkPath, int error) {
        lock.problem_ = RunDirectoryLockProblem{std::move(gbkPath), error};
        return std::move(lock);
    };
    const std::string data = gbkRunDirectory + "/data";
    const std::string nativeData = text::NativePath(data);
    text::CreateDirectoryPath(data);
    // Only a folder of its own: through a link the lock file would land outside the run directory.
    const FileDescriptor folder(::open(nativeData.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        const int openError = errno;
        struct stat st;
        if (::lstat(nativeData.c_str(), &st) == 0) return failed(data, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
        // Nothing there: the folder could not be made, and making it again says why.
        if (::mkdir(nativeData.c_str(), 0777) != 0) return failed(data, errno);
        return failed(data, openError);
    }
    // A link or a fifo at the name is replaced by a file of our own; an old file is reused as it
    // is, since its lock, if any, went with the job that held it. A folder there stays.
    const std::string path = RunDirectoryLockPath(gbkRunDirectory);
    Result<FileDescriptor> file = OpenOwnFile(path);
    if (!file) return failed(path, file.failure().code);
    // The file opened is the one in the folder looked at above, not one that a link put in the
    // data folder's place since then leads to.
    struct stat opened, named;
    if (::fstat(file->get(), &opened) != 0) return failed(path, errno);
    if (::fstatat(folder.get(), "job.lock", &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return failed(data, ELOOP);
    // flock locks belong to the open file description: a second open in this process conflicts
    // as one in another process does.
    int locked;
    do {
        locked = ::flock(file->get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        lock.file_ = std::move(file).value();
        return lock;
    }
    if (errno == EWOULDBLOCK) {
        lock.heldElsewhere_ = true;
        return lock;
    }
    return failed(path, errno);
}

} // namespace sonavo::os
